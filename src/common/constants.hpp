// The constant pool: every string, integer and argument tuple the module
// uses, made once per process at import and never released, so neither the
// discovery nor a command creates a constant object at run time. The
// functions' own constants are the command table's (device/table.hpp).
#pragma once

#include <Python.h>

#include <string_view>

namespace korvax {

// Identifiers: interned, hashed at creation. The C++ name is the text.
// clang-format off
#define KORVAX_IDENTIFIERS(X)                                                               \
    X(KORVAX) X(__builtins__) X(__module__) X(__qualname__) X(__doc__) X(__test__) X(__spec__)          \
    X(_initializing) X(name) X(loader) X(origin) X(parent) X(submodule_search_locations)    \
    X(__loader__) X(__file__) X(__package__) X(__path__) X(print) X(json) X(socket)         \
    X(korvaxcfg) X(korvax) X(self) X(AF_INET) X(SOCK_DGRAM) X(SOL_SOCKET) X(SO_BROADCAST)   \
    X(setsockopt) X(bind) X(settimeout) X(recvfrom) X(close) X(timeout) X(loads)            \
    X(JSONDecodeError) X(decode) X(get) X(errors) X(ignore) X(sock) X(server_address)       \
    X(data) X(address) X(message) X(cid) X(lan) X(LAN) X(KXIP) X(ID) X(UUID) X(e) X(IP)     \
    X(sendto) X(broadcast_addr)
// clang-format on

// Texts: ordinary strings decoded from UTF-8, hashed at creation.
// clang-format off
#define KORVAX_TEXTS(X)                                                     \
    X(utf_8, "utf-8")                                                       \
    X(device_id_prefix, "KXDV7R2M450")                                      \
    X(not_available, "N/A")                                                 \
    X(line_init, "设备初始化...")                                           \
    X(line_wait, "请您耐心等待5到10秒...")                                  \
    X(line_ip, "设备IP地址: ")                                              \
    X(line_id, "设备ID编码: ")                                              \
    X(line_unparsable, "无法解析来自 ")                                     \
    X(line_unparsable_data, " 的数据: ")                                    \
    X(line_timeout, "错误: 设备信息获取失败，请检查网络连接或接口.")        \
    X(line_read_error, "设备读取错误.")                                     \
    X(any_host, "")
// clang-format on

#define KORVAX_INTEGERS(X) \
    X(one, 1) X(ten, 10) X(recv_size, 4096) X(announce_port, 59188) X(command_port, 59180)

struct Pool {
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    struct {
#define KORVAX_FIELD(n) PyObject* n = nullptr;
        KORVAX_IDENTIFIERS(KORVAX_FIELD)
#undef KORVAX_FIELD
    } id;
    struct {
#define KORVAX_FIELD(n, text) PyObject* n = nullptr;
        KORVAX_TEXTS(KORVAX_FIELD)
#undef KORVAX_FIELD
    } text;
    struct {
#define KORVAX_FIELD(n, value) PyObject* n = nullptr;
        KORVAX_INTEGERS(KORVAX_FIELD)
#undef KORVAX_FIELD
    } num;
    // Argument tuples of the discovery's calls.
    struct {
        PyObject* server_address = nullptr;  // ("", 59188)
        PyObject* line_init = nullptr;
        PyObject* line_wait = nullptr;
        PyObject* get_cid = nullptr;  // ("cid", "N/A")
        PyObject* get_lan = nullptr;  // ("LAN", "N/A")
        PyObject* utf_8 = nullptr;
        PyObject* errors_kw = nullptr;  // ("errors",), keyword names of decode(..., errors=)
        PyObject* line_timeout = nullptr;
        PyObject* line_read_error = nullptr;
    } args;
    // The builtins module, the fallback of module-global look-ups (strong;
    // set by every exec step, which may be a retry).
    PyObject* builtins = nullptr;
};

// The process's pool: made at import, never released.
extern Pool pool;

// Items are made where missing, so a retry after a failed import (memory
// exhausted part-way) completes the pool instead of making it twice.
int make_basic_constants();   // empty objects, strings, integers
int make_object_constants();  // argument tuples

// A str made where the slot is empty, hashed right away so dict stores and
// attribute look-ups never hash it again: interned (an identifier) or not.
int make_identifier(PyObject*& slot, std::string_view s);
int make_text(PyObject*& slot, std::string_view s);

}  // namespace korvax
