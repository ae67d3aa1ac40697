#include "module/discovery.hpp"

#include <initializer_list>

#include "common/call.hpp"
#include "common/constants.hpp"
#include "common/globals.hpp"
#include "common/ref.hpp"
#include "common/udp.hpp"
#include "module/printable.hpp"
#include "module/program.hpp"
#include "module/state.hpp"

namespace korvax {

namespace {

// While a handler runs, the exception it caught is the one being handled, as
// in Python: sys.exception() sees it, and an exception raised meanwhile gets
// it as __context__.
class Handling {
public:
    explicit Handling(PyObject* caught) : outer_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught);
    }
    ~Handling() { PyErr_SetHandledException(outer_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Owned outer_;
};

// `except cls:` for an exception already caught: 1 if it matches, 0 if not,
// -1 with the interpreter's TypeError when cls is no exception class.
int matches(PyObject* caught, PyObject* cls) {
    bool valid = PyExceptionClass_Check(cls);
    if (PyTuple_Check(cls)) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i));
        }
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    return PyErr_GivenExceptionMatches(caught, cls);
}

// obj.name(*args): the attribute is read before the arguments are used, as
// Python evaluates a method call.
Owned call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Owned method{PyObject_GetAttr(obj, name)};
    if (!method) return method;
    return call(method, args);
}

Owned call_method(PyObject* obj, PyObject* name, PyObject* args_tuple) {
    Owned method{PyObject_GetAttr(obj, name)};
    if (!method) return method;
    return Owned{PyObject_Call(method, args_tuple, nullptr)};
}

// `a, b = pair`, with the interpreter's errors for anything but two items.
int unpack_pair(PyObject* pair, Owned& first, Owned& second) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        first = Owned::ref(PyTuple_GET_ITEM(pair, 0));
        second = Owned::ref(PyTuple_GET_ITEM(pair, 1));
        return 0;
    }
    Owned it{PyObject_GetIter(pair)};
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(pair)->tp_name);
        }
        return -1;
    }
    Owned* slots[] = {&first, &second};
    for (int got = 0; got < 2; ++got) {
        slots[got]->reset(PyIter_Next(it));
        if (!*slots[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             got);
            }
            return -1;
        }
    }
    Owned extra{PyIter_Next(it)};
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// format(value, ''): a str stays as it is.
Owned as_is(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Owned::ref(value);
    return Owned{PyObject_Format(value, pool.empty_str)};
}

Owned concat(std::initializer_list<PyObject*> parts) {
    Owned joined = Owned::ref(pool.empty_str);
    for (PyObject* part : parts) {
        if (!part) return Owned{};
        joined.reset(PyUnicode_Concat(joined, part));
        if (!joined) return joined;
    }
    return joined;
}

int print_args(PyObject* args_tuple) {
    Owned result{PyObject_Call(state.print, args_tuple, nullptr)};
    return result ? 0 : -1;
}

// A line that shows network text: control characters escaped first.
int print_network_line(Owned line) {
    Owned safe = printable(std::move(line));
    if (!safe) return -1;
    Owned result = call(state.print, {safe.get()});
    return result ? 0 : -1;
}

class Discovery {
public:
    Discovery(PyObject* ns, PyObject* globals, std::source_location& where)
        : ns_(ns), globals_(globals), where_(where) {}

    int run_unheard() {
        if (open() < 0) return -1;
        return close();
    }

    int run() {
        if (open() < 0 || listen() < 0) return -1;
        if (receive() == 0) return close();
        // The socket is closed on the way out of a failure too; an exception
        // raised by close() replaces the passing one (which becomes its context).
        Owned passing{PyErr_GetRaisedException()};
        {
            Handling handling(passing);
            if (close() < 0) return -1;
        }
        PyErr_SetRaisedException(passing.release());
        return -1;
    }

private:
    // socket.AF_INET and the like: the module global is read at each use.
    Owned global_attr(PyObject* module_name, PyObject* attr) {
        return korvax::global_attr(globals_, module_name, attr);
    }

    // `except module.attr:` for the exception being handled: the class is
    // read at this moment. 1 or 0, or -1 with `where` at the failure.
    int caught_is(PyObject* caught, PyObject* module_name, PyObject* attr) {
        Owned cls = global_attr(module_name, attr);
        int m = cls ? matches(caught, cls) : -1;
        return m < 0 ? failed_at(where_) : m;
    }

    int store(PyObject* name, PyObject* value) { return PyDict_SetItem(ns_, name, value); }

    // Not guarded (open and listen): a failure here fails the import, and
    // the socket is left to be released with the namespace.
    int open() {
        const auto& n = pool.id;
        sock_ = udp_socket(globals_);
        if (!sock_ || store(n.sock, sock_) < 0) return failed_at(where_);
        if (allow_broadcast(sock_.get(), globals_) < 0) return failed_at(where_);

        if (store(n.server_address, pool.args.server_address) < 0) return failed_at(where_);
        return 0;
    }

    int listen() {
        const auto& n = pool.id;
        if (!call_method(sock_, n.bind, {pool.args.server_address})) return failed_at(where_);

        if (print_args(pool.args.line_init) < 0) return failed_at(where_);
        if (print_args(pool.args.line_wait) < 0) return failed_at(where_);
        if (!call_method(sock_, n.settimeout, {pool.num.ten})) return failed_at(where_);
        return 0;
    }

    // The outer guarded section and its handlers.
    int receive() {
        if (outer_section() == 0) return 0;
        return outer_handlers();
    }

    // One receive, then reading what came.
    int outer_section() {
        const auto& n = pool.id;
        Owned received = call_method(sock_, n.recvfrom, {pool.num.recv_size});
        if (!received) return failed_at(where_);
        Owned data, address;
        if (unpack_pair(received, data, address) < 0) return failed_at(where_);
        if (store(n.data, data) < 0 || store(n.address, address) < 0) return failed_at(where_);
        if (read(data) == 0) return 0;
        return unparsable(data, address);
    }

    // The inner guarded section: the announcement as JSON, then its values.
    int read(PyObject* data) {
        const auto& n = pool.id;
        Owned loads = global_attr(n.json, n.loads);
        if (!loads) return failed_at(where_);
        Owned text = call_method(data, n.decode, pool.args.utf_8);
        if (!text) return failed_at(where_);
        Owned message = call(loads, {text});
        if (!message || store(n.message, message) < 0) return failed_at(where_);

        Owned cid = call_method(message, n.get, pool.args.get_cid);
        if (!cid || store(n.cid, cid) < 0) return failed_at(where_);
        Owned lan = call_method(message, n.get, pool.args.get_lan);
        if (!lan || store(n.lan, lan) < 0 || store(n.KXIP, lan) < 0) return failed_at(where_);
        // A cid that is not a str raises TypeError here, as `+` does.
        Owned id{PyNumber_Add(pool.text.device_id_prefix, cid)};
        if (!id || store(n.ID, id) < 0 || store(n.UUID, id) < 0) return failed_at(where_);

        if (print_network_line(concat({pool.text.line_ip, as_is(lan).get()})) < 0) {
            return failed_at(where_);
        }
        if (print_network_line(concat({pool.text.line_id, as_is(id).get()})) < 0) {
            return failed_at(where_);
        }
        return 0;
    }

    // The inner handler, for json.JSONDecodeError only. Called with the
    // inner section's exception raised; returns 0 once it has handled it,
    // -1 with the same or a new exception raised for the outer handlers.
    int unparsable(PyObject* data, PyObject* address) {
        const auto& n = pool.id;
        Owned caught{PyErr_GetRaisedException()};
        {
            Handling handling(caught);
            int m = caught_is(caught, n.json, n.JSONDecodeError);
            if (m < 0) return -1;
            if (m > 0) {
                Owned where_from = as_is(address);
                if (!where_from) return failed_at(where_);
                PyObject* decode_args[] = {data, pool.text.utf_8, pool.id.ignore};
                Owned text{PyObject_VectorcallMethod(n.decode, decode_args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     pool.args.errors_kw)};
                if (!text) return failed_at(where_);
                Owned line = concat({pool.text.line_unparsable, where_from.get(),
                                     pool.text.line_unparsable_data, as_is(text).get()});
                if (print_network_line(std::move(line)) < 0) return failed_at(where_);
                return 0;
            }
        }
        PyErr_SetRaisedException(caught.release());
        return -1;
    }

    // The outer handlers, with the outer section's exception raised: a
    // time-out, then any Exception, each reported by one line. Anything else
    // (KeyboardInterrupt) passes on.
    int outer_handlers() {
        const auto& n = pool.id;
        Owned caught{PyErr_GetRaisedException()};
        {
            Handling handling(caught);
            int m = caught_is(caught, n.socket, n.timeout);
            if (m < 0) return -1;
            if (m > 0) {
                return print_args(pool.args.line_timeout) < 0 ? failed_at(where_) : 0;
            }
            if (PyErr_GivenExceptionMatches(caught, PyExc_Exception)) {
                return read_error(caught);
            }
        }
        PyErr_SetRaisedException(caught.release());
        return -1;
    }

    // `except Exception as e`: `e` is bound while the line is printed and is
    // gone afterwards, also when the print fails.
    int read_error(PyObject* caught) {
        if (store(pool.id.e, caught) < 0) return failed_at(where_);
        int printed = print_args(pool.args.line_read_error);
        if (printed < 0) failed_at(where_);
        Owned pending{printed < 0 ? PyErr_GetRaisedException() : nullptr};
        if (PyDict_DelItem(ns_, pool.id.e) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return failed_at(where_);
            PyErr_Clear();
        }
        if (pending) {
            PyErr_SetRaisedException(pending.release());
            return -1;
        }
        return 0;
    }

    int close() {
        Owned closed = call_method(sock_, pool.id.close, {});
        return closed ? 0 : failed_at(where_);
    }

    PyObject* ns_;
    PyObject* globals_;
    std::source_location& where_;
    Owned sock_;
};

}  // namespace

int run_discovery(PyObject* ns, PyObject* globals, std::source_location& where, bool unheard) {
    Discovery discovery(ns, globals, where);
    return unheard ? discovery.run_unheard() : discovery.run();
}

}  // namespace korvax
