// Keyboard commands. The key or text goes through str(), so 4, "4" and a
// key-code object all reach the box as their text; commas are not escaped.
#include "device/command.hpp"

namespace korvax {
namespace {

constexpr const char* kFile = "src/device/keyboard.cpp";

// clang-format off
constexpr Command kRows[] = {
    {.name = "KeyPress", .params = "e", .locals = "message", .text = "KX-LNK=key:press,{e}",
     .rule = Rule::Text, .file = kFile, .line = __LINE__},
    {.name = "KeyDown", .params = "e", .locals = "message", .text = "KX-LNK=key:down,{e}",
     .rule = Rule::Text, .file = kFile, .line = __LINE__},
    {.name = "KeyUp", .params = "e", .locals = "message", .text = "KX-LNK=key:up,{e}",
     .rule = Rule::Text, .file = kFile, .line = __LINE__},
    {.name = "KeyCode", .params = "e", .locals = "message", .text = "KX-LNK=key:string,{e}",
     .rule = Rule::Text, .file = kFile, .line = __LINE__},
    {.name = "KeyRel", .params = "", .locals = "message", .text = "KX-LNK=key:release,0",
     .file = kFile, .line = __LINE__},
};
// clang-format on
static_assert(rows_are(kRows, kKeyboardSlice));

}  // namespace

std::span<const Command> keyboard_rows() { return kRows; }

}  // namespace korvax
