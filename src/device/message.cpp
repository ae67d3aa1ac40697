#include "device/message.hpp"

#include <algorithm>
#include <cstring>

#include "device/state.hpp"

namespace korvax {

namespace {

// An uninitialised bytes object of `size` bytes. Up to kSpareCapacity it is
// the spare one refilled, or a new one with room for that much, so it can
// become the spare after its send.
Owned new_bytes(Py_ssize_t size) {
    if (size > kSpareCapacity) return Owned{PyBytes_FromStringAndSize(nullptr, size)};
    PyObject* bytes = take_spare();
    if (bytes) {
        forget_hash(bytes);
    } else {
        bytes = PyBytes_FromStringAndSize(nullptr, kSpareCapacity);
        if (!bytes) return Owned{};
    }
    Py_SET_SIZE(bytes, size);
    PyBytes_AS_STRING(bytes)[size] = '\0';
    return Owned{bytes};
}

}  // namespace

void Message::recycle(Owned data) const {
#ifndef Py_GIL_DISABLED
    // Only bytes made by new_bytes have the spare's room: never those the
    // codec made for a text that is not ASCII.
    if (Py_SIZE(data.get()) > kSpareCapacity) return;
    for (int i = 0; i < nkept_; ++i) {
        if (!PyUnicode_IS_ASCII(kept_[i].str)) return;
    }
    keep_spare(std::move(data));
#endif
}

char* Message::new_buffer() {
    auto* buffer = static_cast<char*>(PyMem_Malloc(kCapacity));
    if (!buffer) PyErr_NoMemory();
    return buffer;
}

Message::~Message() {
    for (int i = 0; i < nkept_; ++i) Py_DECREF(kept_[i].str);
    if (!buffer_) return;
    // Releasing a kept str may have run a finaliser that sent again: the
    // slot is looked at only afterwards.
    if (!device_state.spare_buffer) {
        device_state.spare_buffer = buffer_;
    } else {
        PyMem_Free(buffer_);
    }
}

void Message::append_str(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s) && length_ + n <= kCapacity - kReserve) {
        std::memcpy(buffer_ + length_, PyUnicode_DATA(s), static_cast<size_t>(n));
        length_ += n;
        return;
    }
    kept_[nkept_++] = {length_, Py_NewRef(s)};
}

Owned Message::encode() const {
    if (nkept_ == 0) {
        Owned bytes = new_bytes(length_);
        if (bytes)
            std::memcpy(PyBytes_AS_STRING(bytes.get()), buffer_, static_cast<size_t>(length_));
        return bytes;
    }
    Py_ssize_t total = length_;
    bool ascii = true;
    for (int i = 0; i < nkept_; ++i) {
        total += PyUnicode_GET_LENGTH(kept_[i].str);
        ascii = ascii && PyUnicode_IS_ASCII(kept_[i].str);
    }
    if (!ascii) return encode_text();
    Owned bytes = new_bytes(total);
    if (!bytes) return bytes;
    char* out = PyBytes_AS_STRING(bytes.get());
    Py_ssize_t from = 0;
    for (int i = 0; i <= nkept_; ++i) {
        Py_ssize_t upto = i < nkept_ ? kept_[i].at : length_;
        std::memcpy(out, buffer_ + from, static_cast<size_t>(upto - from));
        out += upto - from;
        from = upto;
        if (i == nkept_) break;
        Py_ssize_t n = PyUnicode_GET_LENGTH(kept_[i].str);
        std::memcpy(out, PyUnicode_DATA(kept_[i].str), static_cast<size_t>(n));
        out += n;
    }
    return bytes;
}

Owned Message::encode_text() const {
    Py_ssize_t total = length_;
    Py_UCS4 maxchar = 127;
    for (int i = 0; i < nkept_; ++i) {
        total += PyUnicode_GET_LENGTH(kept_[i].str);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(kept_[i].str));
    }
    Owned text{PyUnicode_New(total, maxchar)};
    if (!text) return text;
    const int kind = PyUnicode_KIND(text.get());
    void* data = PyUnicode_DATA(text.get());
    Py_ssize_t pos = 0, from = 0;
    for (int i = 0; i <= nkept_; ++i) {
        Py_ssize_t upto = i < nkept_ ? kept_[i].at : length_;
        for (; from < upto; ++from) {
            PyUnicode_WRITE(kind, data, pos++, static_cast<unsigned char>(buffer_[from]));
        }
        if (i == nkept_) break;
        Py_ssize_t n = PyUnicode_GET_LENGTH(kept_[i].str);
        if (PyUnicode_CopyCharacters(text.get(), pos, kept_[i].str, 0, n) < 0) return Owned{};
        pos += n;
    }
    return Owned{PyUnicode_AsEncodedString(text.get(), nullptr, nullptr)};
}

}  // namespace korvax
