// A command text while it is being rendered, and its bytes. Fixed pieces,
// digits and ASCII text go straight into an inline buffer as they come;
// a value that is not ASCII (or too long for the buffer) is kept as a str
// where it stands. The bytes are made only when the send path asks, after
// `sock` and its `sendto` have been looked up, so failures keep their order.
#pragma once

#include <Python.h>

#include <cstring>

#include "common/ref.hpp"
#include "device/command.hpp"
#include "device/state.hpp"

namespace korvax {

class Message {
public:
    // The buffer is the process's spare one, or a new one while another
    // command is using that (a command nested in a send): it is never on
    // the C stack, so nested sends keep small frames. False (MemoryError
    // set) when no buffer could be had.
    // A message that is `needed` only: a constant datagram renders nothing.
    explicit Message(bool needed) : buffer_(needed ? device_state.spare_buffer : nullptr) {
        if (buffer_) {
            device_state.spare_buffer = nullptr;
        } else if (needed) {
            buffer_ = new_buffer();
        }
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();
    [[nodiscard]] bool failed(bool needed) const { return needed && buffer_ == nullptr; }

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
