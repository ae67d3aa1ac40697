"""What the module, its classes and functions show to introspection."""

import pytest

from commands import DOCS, LOCALS, NAMES, PARAMS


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
    assert (f["co_name"], f["co_qualname"]) == (name, name)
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


def test_config_class(facts):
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
