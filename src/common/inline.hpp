// Inlining the compiler must do: a hot function with more than one caller,
// each of which should get its own copy, as a single caller would.
#pragma once

#if defined(_MSC_VER)
#define KORVAX_ALWAYS_INLINE __forceinline
#else
#define KORVAX_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// A rare path kept out of its caller, whose common path then stays as the
// compiler lays it out alone.
#if defined(_MSC_VER)
#define KORVAX_NOINLINE __declspec(noinline)
#else
#define KORVAX_NOINLINE __attribute__((noinline))
#endif
