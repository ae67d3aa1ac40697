// A command text held as its fixed pieces and rendered values. It becomes the
// datagram's bytes only when the send path encodes it, after `sock` and its
// `sendto` have been looked up, so failures keep their order.
#pragma once

#include <Python.h>

#include "common/ref.hpp"
#include "device/render.hpp"
#include "module/constants.hpp"

namespace korvax {

class Message {
public:
    Message(const FunctionConsts& fc, const Rendered* values) : fc_(fc), values_(values) {}

    // The UTF-8 bytes of the text, strict. An all-ASCII text is written
    // straight into its bytes; any other is built as a str and encoded by the
    // interpreter's codec, which raises its own UnicodeEncodeError.
    [[nodiscard]] Owned encode() const;

private:
    Owned build_str(Py_ssize_t length, Py_UCS4 maxchar) const;

    const FunctionConsts& fc_;
    const Rendered* values_;
};

}  // namespace korvax
