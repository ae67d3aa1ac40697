"""What the module, its classes and functions show to introspection."""

import pytest

import conftest
from commands import DOCS, GOOD_ARGS, LOCALS, NAMES, PARAMS, RULES, SENDS, TEMPLATES


@pytest.fixture(scope="module")
def facts(kx):
    return kx.call("introspect")


@pytest.mark.parametrize("name", NAMES)
def test_function_attributes(facts, name):
    f = facts["functions"][name]
    params = ("self",) + PARAMS[name]
    assert {k: f[k] for k in ("name", "qualname", "module", "doc", "defaults", "kwdefaults")} == {
        "name": ("ok", name),
        "qualname": ("ok", f"korvax.{name}"),
        "module": ("ok", "KORVAX"),
        "doc": ("ok", DOCS[name]),
        "defaults": ("ok", None),
        "kwdefaults": ("ok", None),
    }
    assert f["globals_is_module_dict"]
    assert f["class_attr_is_dict_entry"]
    assert f["bound_func_is_class_attr"] and f["bound_self_is_handle"]
    counts = (f["co_argcount"], f["co_posonlyargcount"], f["co_kwonlyargcount"])
    assert counts == (len(params), 0, 0)
    assert f["co_varnames"] == params + LOCALS[name]
    assert (f["co_name"], f["co_qualname"]) == (name, f"korvax.{name}")
    assert f["signature"] == f"({', '.join(params)})"
    assert f["bound_signature"] == f"({', '.join(params[1:])})"


def test_worked_examples(facts):
    fs = facts["functions"]
    assert fs["S_Mouse"]["signature"] == "(self, x, y)"
    assert fs["S_Mouse"]["bound_signature"] == "(x, y)"
    assert fs["VIDPID"]["co_varnames"] == ("self", "vid", "pid", "message")
    assert fs["LeftClick2"]["co_varnames"] == ("self", "message", "message2")
    assert fs["__init__"]["co_varnames"] == ("self", "IP", "ID", "PORT")
    assert fs["__init__"]["qualname"] == ("ok", "korvax.__init__")
    assert {n: f["doc"][1] for n, f in fs.items() if f["doc"][1] is not None} == {
        "Middleclick": "中间单击", "Middledown": "中间按下", "Middleup": "中间抬起",
        "VIDPID": "修改VID/PID", "HUIFUSYS": "恢复默认", "CHONGQI": "重启设备",
    }


def test_handle_class(facts):
    keys = facts["class_dict_keys"]
    # The 23 functions in definition order; besides them only what type() adds.
    assert [k for k in keys if k in NAMES] == NAMES
    assert set(keys) - set(NAMES) == {"__module__", "__dict__", "__weakref__", "__doc__"}
    assert facts["class"] == {
        "name": "korvax", "qualname": "korvax", "module": "KORVAX", "doc": None,
        "bases_are_object": True, "metaclass_is_type": True,
    }


def test_config_class(kx, facts):
    conftest.skip_if_foreign(kx.call("foreign"))
    assert facts["cfg"] == {
        # The discovery's names in the order it binds them (the worker's import
        # was fed a valid announcement), between what type() adds.
        "dict_keys": ["__module__", "sock", "server_address", "data", "address", "message",
                      "cid", "lan", "KXIP", "ID", "UUID", "__dict__", "__weakref__", "__doc__"],
        "name": "korvaxcfg", "qualname": "korvaxcfg", "module": "KORVAX", "doc": None,
        "bases_are_object": True, "metaclass_is_type": True,
    }


def test_module_namespace(facts):
    m = facts["module"]
    own = ["json", "socket", "korvaxcfg", "korvax", "__test__"]
    assert [k for k in m["keys"] if k in own] == own
    assert set(m["keys"]) == set(own) | {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__builtins__",
    }
    assert m == dict(
        m, json_is_json=True, socket_is_socket=True, builtins_is_module=True,
        test=("dict", {}), name="KORVAX", doc=None, package="",
        file_is_origin=True, loader_is_spec_loader=True, in_sys_modules=True,
    )


def test_running_a_code_object_does_the_command(kx):
    # Some interpreter paths run a function's code instead of its vectorcall:
    # the code itself does the command, with the module's globals whatever
    # the function's, and a bad self ends in the interpreter's own error.
    got = kx.run("""
        import types
        result = {}
        for name in NAMES:
            code = getattr(korvax, name).__code__
            rec.sent.clear()
            fn = types.FunctionType(code, {})
            if name == "__init__":
                made = object.__new__(korvax)
                done = fn(made, "127.0.0.1", "C")
                made.sock.close()
                sent = (made.IP, made.UUID, made.broadcast_addr)
            else:
                done = fn(h, *GOOD[name])
                sent = [d for d, _ in rec.sent]
            try:
                fn(None, *GOOD[name])
                bad = "returned"
            except AttributeError as e:
                bad = "AttributeError"
            result[name] = (done, sent, bad)
    """, NAMES=NAMES, GOOD=GOOD_ARGS)
    assert got.pop("__init__") == (None, ("127.0.0.1", "C", ("127.0.0.1", 59180)),
                                   "AttributeError")
    for name, (done, sent, bad) in got.items():
        args = GOOD_ARGS[name]
        text = TEMPLATES[name].format(*(args if RULES[name] != "asis" else map(str, args)))
        assert (done, sent, bad) == (None, [text.encode()] * SENDS[name], "AttributeError"), name


def test_code_objects_name_no_source_file(kx):
    # No path a user's directory could hold: inspect finds no source (and
    # says so with OSError), and no tool shows another file's lines.
    got = kx.run("""
        import inspect, linecache
        result = {}
        for name in NAMES:
            f = getattr(korvax, name)
            try:
                inspect.getsource(f)
                source = "found"
            except OSError:
                source = "OSError"
            code = f.__code__
            result[name] = (code.co_filename, source,
                            linecache.getline(code.co_filename, code.co_firstlineno))
    """, NAMES=NAMES)
    assert got == {name: ("<KORVAX>", "OSError", "") for name in NAMES}


def test_functions_weakref_pickle_and_copy_like_python_functions(kx):
    got = kx.run("""
        import copy, gc, pickle, weakref
        result = {}
        for name in NAMES:
            f = getattr(korvax, name)
            bound = getattr(h, name)
            wm = weakref.WeakMethod(bound)
            holder = {"f": f, "n": [f]}
            result[name] = (
                weakref.ref(f)() is f,
                wm() == bound,
                all(pickle.loads(pickle.dumps(f, p)) is f
                    for p in range(pickle.HIGHEST_PROTOCOL + 1)),
                copy.copy(f) is f and copy.deepcopy(f) is f,
                copy.deepcopy(holder)["n"][0] is f,
            )
        # A weak reference dies with its handle, as with any method.
        tmp = korvax("127.0.0.1", "W")
        tmp.sock.close()
        wm = weakref.WeakMethod(tmp.S_Mouse)
        del tmp
        gc.collect()
        result["dead"] = wm() is None
    """, NAMES=NAMES)
    assert got.pop("dead") is True
    assert got == {name: (True,) * 5 for name in NAMES}


def test_code_objects_declare_the_stack_they_use(kx):
    # The interpreter trusts co_stacksize when it makes a frame for a code
    # object: it must hold the deepest point of the body.
    got = kx.run("""
        import dis
        result = {}
        for name in NAMES:
            code = getattr(korvax, name).__code__
            depth = peak = 0
            for ins in dis.get_instructions(code):
                depth += dis.stack_effect(ins.opcode, ins.arg if ins.opcode >= dis.HAVE_ARGUMENT
                                          else None, jump=False)
                peak = max(peak, depth)
            result[name] = (peak, code.co_stacksize)
    """, NAMES=NAMES)
    assert all(peak >= 1 and peak <= size for peak, size in got.values()), got
