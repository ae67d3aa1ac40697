// Inlining the compiler must do: a hot function with more than one caller,
// each of which should get its own copy, as a single caller would.
#pragma once

#if defined(_MSC_VER)
#define KORVAX_ALWAYS_INLINE __forceinline
#else
#define KORVAX_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
