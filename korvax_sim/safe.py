"""Show untrusted datagrams in logs without letting them drive the terminal."""

from collections.abc import Buffer

# C0 controls, DEL and C1 controls: a sender could move the cursor, clear
# the screen or set the window title with them.
_CONTROLS = [*range(0x00, 0x20), 0x7F, *range(0x80, 0xA0)]
# Lone surrogates (a stdout with surrogateescape writes U+DC80-U+DC9F as raw
# C1 bytes), bidirectional controls, zero-width and invisible format
# characters, the line and paragraph separators and the byte order mark: they
# reorder or hide what a log shows. Then the characters that show as nothing
# or as blank while being something else: the soft hyphen, the Mongolian
# vowel separator, the interlinear annotation marks, the Hangul filler and
# the tag characters (which hide a text inside another). The same set as the
# import's lines.
_FORMATS = [0x061C, *range(0x200B, 0x2010), *range(0x2028, 0x202F), *range(0x2060, 0x2070),
            *range(0xD800, 0xE000), 0xFEFF]
_BLANKS = [0x00AD, 0x180E, 0x3164, *range(0xFFF9, 0xFFFC), *range(0xE0000, 0xE0080)]
# Each as a Python string literal writes it: \xNN, \uNNNN or \UNNNNNNNN.
_CLEAN = {c: f"\\x{c:02x}" if c <= 0xFF else f"\\u{c:04x}" if c <= 0xFFFF else f"\\U{c:08x}"
          for c in (*_CONTROLS, *_FORMATS, *_BLANKS)}
# Inside quotes the backslash and the quote are escaped too, so the shown
# text reads back unambiguously ("\x1b" typed versus an ESC received).
_QUOTED = {**_CLEAN, ord("\\"): "\\\\", ord("'"): "\\'"}

BYTES_SHOWN = 200


def clean(text: str) -> str:
    """text with every control character written as \\xNN and every lone
    surrogate or bidirectional/invisible format character as \\uNNNN."""
    return text.translate(_CLEAN)


def quote(text: str) -> str:
    """text in single quotes, controls, backslash and quote escaped."""
    return "'" + text.translate(_QUOTED) + "'"


def show_bytes(data: Buffer, limit: int = BYTES_SHOWN) -> str:
    """bytes as escaped text (b'...'), cut after `limit` bytes with the length."""
    data = bytes(data)
    if len(data) <= limit:
        return repr(data)
    return f"{data[:limit]!r}... ({len(data)} bytes)"


def show_cut(data: bytes, limit: int, length: int | None = None) -> str:
    """show_bytes(full, limit) of a datagram of `length` bytes of which `data` is
    the start (at least `limit` bytes of it, or all), so that the rest need not be kept."""
    length = len(data) if length is None else length
    if length <= limit:
        return repr(data)
    return f"{data[:limit]!r}... ({length} bytes)"
