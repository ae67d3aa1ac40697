// Reading a field the interpreter marks deprecated (but still keeps, and
// still updates): the warning is silenced around that one read only.
#pragma once

#if defined(_MSC_VER)
#define KORVAX_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define KORVAX_DEPRECATED_END __pragma(warning(pop))
#else
#define KORVAX_DEPRECATED_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define KORVAX_DEPRECATED_END _Pragma("GCC diagnostic pop")
#endif
