// Pointer commands: moves, the three buttons and the wheel. Every value goes
// through int() and is written in decimal.
#include "device/command.hpp"

namespace korvax {
namespace {

constexpr const char* kFile = "src/device/pointer.cpp";

// B_Mouse's "absmove" really has ", " before w and h: the box expects it.
// clang-format off
constexpr Command kRows[] = {
    {.name = "S_Mouse", .params = "x y", .locals = "message",
     .text = "KX-LNK=mouse:move,{x},{y}", .rule = Rule::Integer, .file = kFile, .line = __LINE__},
    {.name = "SR_Mouse", .params = "x y x2 y2", .locals = "message",
     .text = "KX-LNK=mouse:rmove,{x},{y},{x2},{y2}", .rule = Rule::Integer, .file = kFile,
     .line = __LINE__},
    {.name = "B_Mouse", .params = "x y w h", .locals = "message",
     .text = "KX-LNK=mouse:absmove,{x},{y}, {w}, {h}", .rule = Rule::Integer, .file = kFile,
     .line = __LINE__},
    {.name = "BR_Mouse", .params = "x y x2 y2 w h", .locals = "message",
     .text = "KX-LNK=mouse:bmove,{x},{y},{x2},{y2},{w},{h}", .rule = Rule::Integer,
     .file = kFile, .line = __LINE__},
    {.name = "LeftClick", .params = "", .locals = "message", .text = "KX-LNK=mouse:leftclick",
     .file = kFile, .line = __LINE__},
    {.name = "LeftClick2", .params = "", .locals = "message message2",
     .text = "KX-LNK=mouse:leftclick", .sends = 2, .file = kFile, .line = __LINE__},
    {.name = "LeftDown", .params = "", .locals = "message", .text = "KX-LNK=mouse:leftdown",
     .file = kFile, .line = __LINE__},
    {.name = "LeftUp", .params = "", .locals = "message", .text = "KX-LNK=mouse:leftup",
     .file = kFile, .line = __LINE__},
    {.name = "RightClick", .params = "", .locals = "message", .text = "KX-LNK=mouse:rightclick",
     .file = kFile, .line = __LINE__},
    {.name = "RightUp", .params = "", .locals = "message", .text = "KX-LNK=mouse:rightup",
     .file = kFile, .line = __LINE__},
    {.name = "Middleclick", .params = "", .locals = "message", .text = "KX-LNK=mouse:middleclick",
     .doc = "中间单击", .file = kFile, .line = __LINE__},
    {.name = "Middledown", .params = "", .locals = "message", .text = "KX-LNK=mouse:middledown",
     .doc = "中间按下", .file = kFile, .line = __LINE__},
    {.name = "Middleup", .params = "", .locals = "message", .text = "KX-LNK=mouse:middleup",
     .doc = "中间抬起", .file = kFile, .line = __LINE__},
    {.name = "Wheel", .params = "e", .locals = "message", .text = "KX-LNK=mouse:wheel,{e}",
     .rule = Rule::Integer, .file = kFile, .line = __LINE__},
};
// clang-format on
static_assert(rows_are(kRows, kPointerSlice));

}  // namespace

std::span<const Command> pointer_rows() { return kRows; }

}  // namespace korvax
