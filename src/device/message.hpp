// A command text while it is being rendered, and its bytes. Fixed pieces,
// digits and ASCII text go straight into an inline buffer as they come;
// a value that is not ASCII (or too long for the buffer) is kept as a str
// where it stands. The bytes are made only when the send path asks, after
// `sock` and its `sendto` have been looked up, so failures keep their order.
#pragma once

#include <Python.h>

#include <cstring>

#include "common/deprecated.hpp"
#include "common/ref.hpp"
#include "device/command.hpp"
#include "device/state.hpp"

namespace korvax {

// A bytes object caches its hash; a refilled one must compute it again.
KORVAX_DEPRECATED_BEGIN
inline void forget_hash(PyObject* bytes) { reinterpret_cast<PyBytesObject*>(bytes)->ob_shash = -1; }
KORVAX_DEPRECATED_END

// The spare datagram, taken to be filled in place (null: in use, or none
// yet). Only ever filled while nothing but the slot held it.
inline PyObject* take_spare() {
#ifdef Py_GIL_DISABLED
    return nullptr;  // without the GIL nothing says a reference count of 1 stays 1
#else
    PyObject* bytes = device_state.spare_bytes;
    device_state.spare_bytes = nullptr;
    return bytes;
#endif
}

// A taken spare back once sent: kept for the next command if nothing else
// holds it (a sink may keep its datagram) and the slot is still empty (a
// nested command may have filled it).
inline void keep_spare(Owned bytes) {
    if (!device_state.spare_bytes && Py_REFCNT(bytes.get()) == 1) {
        device_state.spare_bytes = bytes.release();
    }
}

class Message {
public:
    // The buffer is the process's spare one, or a new one while another
    // command is using that (a command nested in a send): it is never on
    // the C stack, so nested sends keep small frames. False (MemoryError
    // set) when no buffer could be had.
    Message() : buffer_(device_state.spare_buffer) {
        if (buffer_) {
            device_state.spare_buffer = nullptr;
        } else {
            buffer_ = new_buffer();
        }
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();
    explicit operator bool() const { return buffer_ != nullptr; }

    // A fixed piece, from its zero-padded copy: always fits.
    template <size_t N>
    void append_piece(const char (&padded)[N], size_t length) {
        static_assert(N <= kOvershoot);
        std::memcpy(buffer_ + length_, padded, sizeof padded);
        length_ += static_cast<Py_ssize_t>(length);
    }
    char* digits_room() { return buffer_ + length_; }  // room for one 64-bit integer in decimal
    void digits_written(const char* end) { length_ = end - buffer_; }
    void append_str(PyObject* s);  // borrowed; copied or kept (with a new reference)

    // The UTF-8 bytes of the text, strict. All-ASCII text is copied into
    // its bytes; any other is built as a str and encoded by the interpreter's
    // codec, which raises its own UnicodeEncodeError (lone surrogates).
    [[nodiscard]] Owned encode() const;

    // Gives this message's datagram back once it is sent: if nothing else
    // holds it, it is kept for the next command to fill in place.
    void recycle(Owned data) const;

private:
    // A str that follows the first `at` bytes of the buffer.
    struct Kept {
        Py_ssize_t at;
        PyObject* str;  // strong
    };
    // Fixed pieces and digits of the longest command take under 200 bytes;
    // ASCII values are copied only while this much room stays free for them.
    // (A padded piece may write this far past the end of the text.)
    static constexpr size_t kOvershoot = 32;
    static constexpr Py_ssize_t kReserve = 320;

public:
    static constexpr Py_ssize_t kCapacity = 832;

private:
    [[nodiscard]] Owned encode_text() const;

    static char* new_buffer();

    char* buffer_;
    Py_ssize_t length_ = 0;
    Kept kept_[kMaxParams];
    int nkept_ = 0;
};

}  // namespace korvax
