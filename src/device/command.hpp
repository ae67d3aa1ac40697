// One row per function of class `korvax`: everything that differs between
// commands is data here, and one generic entry point does the work for all.
#pragma once

#include <span>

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

}  // namespace korvax
