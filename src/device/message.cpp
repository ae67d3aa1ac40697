#include "device/message.hpp"

#include <algorithm>
#include <cstring>

namespace korvax {

Message::~Message() {
    for (int i = 0; i < nkept_; ++i) Py_DECREF(kept_[i].str);
}

char* Message::digits_room() { return buffer_ + length_; }

void Message::digits_written(const char* end) { length_ = end - buffer_; }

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
    if (nkept_ == 0) return Owned{PyBytes_FromStringAndSize(buffer_, length_)};
    Py_ssize_t total = length_;
    bool ascii = true;
    for (int i = 0; i < nkept_; ++i) {
        total += PyUnicode_GET_LENGTH(kept_[i].str);
        ascii = ascii && PyUnicode_IS_ASCII(kept_[i].str);
    }
    if (!ascii) return encode_text();
    Owned bytes{PyBytes_FromStringAndSize(nullptr, total)};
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
