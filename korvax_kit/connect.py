"""A KORVAX handle in any process: pool workers, parallel tests, scripts side by side.

Importing KORVAX binds UDP 59188 and waits for an announcement, so two
processes importing at once collide and each waits for a box. connect()
imports it the careful way (korvax_sim.handle.import_korvax: one import at a
time on the machine, the given box announced to itself meanwhile) and
returns ``korvax(ip, device_id)``, for a process that is not sent a handle
(a handle pickles: korvax_kit.pickling).
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from KORVAX import korvax

def connect(ip: str, device_id: str, *, verbose: bool = False) -> "korvax":
    """``korvax(ip, device_id)``, importing KORVAX first if this process has not.

    The import takes its turn with other processes doing the same and
    announces the box `ip`/`device_id` to itself, so it returns at once and
    korvaxcfg names that box. Its discovery lines are printed only if
    `verbose`.
    """
    if not isinstance(ip, str) or not isinstance(device_id, str):
        raise TypeError(f"connect() takes the box's IP and device ID as str, got "
                        f"{type(ip).__name__} and {type(device_id).__name__}")
    # Imported here: korvax_kit alone pulls in neither the module nor the box.
    from korvax_sim.handle import import_korvax
    from korvax_sim.ports import ID_PREFIX

    cid = device_id.removeprefix(ID_PREFIX)
    module = import_korvax(cid, lan=ip, quiet=not verbose)
    h: korvax = module.korvax(ip, device_id)
    return h
