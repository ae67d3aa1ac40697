// Lines that show text received from the network are made safe for a
// terminal before they are printed: anyone on the LAN can send the
// announcement, and raw escape sequences would let them drive the user's
// terminal. The stored values are never changed, only what is printed.
#pragma once

#include <Python.h>

#include "common/ref.hpp"

namespace korvax {

// `line` with every C0 control, DEL and C1 control (U+0000-U+001F, U+007F,
// U+0080-U+009F) written as \xNN, and every lone surrogate (U+D800-U+DFFF),
// bidirectional control (U+061C, U+200E/200F, U+202A-U+202E, U+2066-U+2069),
// zero-width or invisible format character (U+200B-U+200D, U+2060-U+206F,
// U+FEFF) and line or paragraph separator (U+2028/2029) as \uNNNN;
// printable text, Chinese included, stays as it is. Returns `line` itself
// when there is nothing to replace.
Owned printable(Owned line);

}  // namespace korvax
