"""``python -m korvax_kit discover [--timeout S] [--json]``: see korvax_kit.discovery."""

import sys

from .discovery import main_discover

COMMANDS = {"discover": main_discover}


def main(argv: list[str]) -> int:
    if not argv or argv[0] not in COMMANDS:
        print(f"usage: python -m korvax_kit {{{','.join(COMMANDS)}}} [options]", file=sys.stderr)
        return 2
    return COMMANDS[argv[0]](argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
