// One row per function of class `korvax`: everything that differs between
// commands is data here, and one generic entry point does the work for all.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace korvax {

// How the values of a command become text.
enum class Rule : unsigned char {
    None,     // the command sends no values
    Integer,  // int(v), written in decimal
    AsIs,     // format(v, '')
    Text,     // str(v)
};

enum class Kind : unsigned char { Constructor, Command };

struct Command {
    const char* name;
    const char* params;  // after `self`, space separated
    const char* locals;  // further local names, for the introspection code object
    // The command text. "{p}" stands for the rendered value of parameter p; the
    // values must appear in parameter order. Parameters not named here are
    // bound but never looked at.
    const char* text = nullptr;
    Rule rule = Rule::None;
    int sends = 1;  // datagrams per call, each the same text
    const char* doc = nullptr;
    Kind kind = Kind::Command;
    const char* file = "";  // shown by code objects and traceback entries
    int line = 0;
};

// The families, each in its own file, in the class's definition order.
std::span<const Command> constructor_rows();
std::span<const Command> pointer_rows();
std::span<const Command> keyboard_rows();
std::span<const Command> admin_rows();

inline constexpr int kFunctionCount = 23;
inline constexpr int kMaxParams = 7;  // BR_Mouse: self and six values

// The class's functions in definition order. Each family file checks at
// compile time that its rows are exactly its slice of this list.
// clang-format off
inline constexpr std::string_view kDefinitionOrder[] = {
    "__init__",                                                          // constructor
    "S_Mouse", "SR_Mouse", "B_Mouse", "BR_Mouse", "LeftClick", "LeftClick2", "LeftDown",
    "LeftUp", "RightClick", "RightUp", "Middleclick", "Middledown", "Middleup", "Wheel",  // pointer
    "KeyPress", "KeyDown", "KeyUp", "KeyCode", "KeyRel",                 // keyboard
    "VIDPID", "HUIFUSYS", "CHONGQI",                                     // administration
};
// clang-format on
static_assert(std::size(kDefinitionOrder) == kFunctionCount);

struct Slice {
    std::size_t begin, end;
};
inline constexpr Slice kConstructorSlice{0, 1}, kPointerSlice{1, 15}, kKeyboardSlice{15, 20},
    kAdminSlice{20, 23};
static_assert(kConstructorSlice.end == kPointerSlice.begin &&
              kPointerSlice.end == kKeyboardSlice.begin &&
              kKeyboardSlice.end == kAdminSlice.begin && kAdminSlice.end == kFunctionCount);

// The rows are the slice, in order, and each has at most kMaxParams
// parameters, self included; a row that sends more than once sends a
// constant text (the send path relies on it).
template <std::size_t N>
constexpr bool rows_are(const Command (&rows)[N], Slice slice) {
    if (N != slice.end - slice.begin) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(rows[i].name) != kDefinitionOrder[slice.begin + i]) return false;
        if (rows[i].sends > 1 &&
            (!rows[i].text || std::string_view(rows[i].text).find('{') != std::string_view::npos)) {
            return false;
        }
        int params = 1;
        bool in_word = false;
        for (const char* c = rows[i].params; *c; ++c) {
            if (*c != ' ' && !in_word) ++params;
            in_word = *c != ' ';
        }
        if (params > kMaxParams) return false;
    }
    return true;
}

}  // namespace korvax
