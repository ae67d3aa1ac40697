// Owned and borrowed references to Python objects.
//
// Rules of use:
//  1. A C API call that returns a NEW reference goes straight into an Owned
//     (`Owned r{PyObject_GetAttr(o, n)};`). The Owned decrefs it when it goes
//     out of scope, so an early `return` on an error path cannot leak.
//  2. A Borrowed is a plain pointer that does not own: function parameters,
//     items of an argument vector, results of PyDict_GetItemWithError and the
//     like. Never decref through it; it must not outlive its owner.
//  3. Ownership leaves an Owned only by `release()`, used exactly where the
//     API steals a reference or where we return a new reference to the caller.
//  4. A null Owned means "an exception is set" unless the code says otherwise;
//     test it with `!r` straight after the call that filled it.
//  5. Owned is move-only; copying a reference is an explicit `Owned::ref(p)`
//     (an incref), so every extra reference is visible at the line that makes it.
//  6. A destructor runs only when its scope ends normally. At finalisation the
//     interpreter ends a daemon thread that wants its lock back with
//     pthread_exit, whose unwinding (glibc) would run every destructor of our
//     frames with no thread state: a decref or PyMem_Free there crashes. The
//     module is built without C++ exceptions, so our frames have no cleanups
//     for it to run; what they hold is simply left to the dying process.
#pragma once

#include <Python.h>

#include <utility>

#include "common/inline.hpp"

// Windows ends such a thread without unwinding it.
#if defined(__cpp_exceptions) && !defined(_WIN32)
#error "build with -fno-exceptions: see rule 6 above"
#endif

namespace korvax {

class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr Borrowed(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit by design
    [[nodiscard]] constexpr PyObject* get() const noexcept { return p_; }
    constexpr operator PyObject*() const noexcept { return p_; }  // NOLINT
    constexpr explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

class Owned {
public:
    constexpr Owned() noexcept = default;
    // Takes over a new reference (or null with an exception set).
    constexpr explicit Owned(PyObject* stolen) noexcept : p_(stolen) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        Owned tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    // Inlined wherever an Owned ends: out of line (as Py_XDECREF, which the
    // headers do not force inline, may be) it is a call per release.
    KORVAX_ALWAYS_INLINE ~Owned() {
        if (p_) Py_DECREF(p_);
    }

    // A new strong reference to a borrowed object.
    static Owned ref(Borrowed b) noexcept { return Owned(Py_XNewRef(b.get())); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }  // NOLINT: reads as borrowed
    explicit operator bool() const noexcept { return p_ != nullptr; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject* stolen = nullptr) noexcept { Owned(stolen).swap(*this); }
    void swap(Owned& o) noexcept { std::swap(p_, o.p_); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace korvax
