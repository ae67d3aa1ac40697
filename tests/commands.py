"""The handle's 23 functions as data, shared by the tests and the child.

Each row: name, parameters after self, further locals, docstring, rendering
rule of the values ("int", "asis", "text" or None) and the command text with
"{}" where the rendered values go (None for the constructor).
"""

FUNCTIONS = [
    ("__init__", ("IP", "ID"), ("PORT",), None, None, None),
    ("S_Mouse", ("x", "y"), ("message",), None, "int", "KX-LNK=mouse:move,{},{}"),
    ("SR_Mouse", ("x", "y", "x2", "y2"), ("message",), None, "int",
     "KX-LNK=mouse:rmove,{},{},{},{}"),
    ("B_Mouse", ("x", "y", "w", "h"), ("message",), None, "int",
     "KX-LNK=mouse:absmove,{},{}, {}, {}"),
    ("BR_Mouse", ("x", "y", "x2", "y2", "w", "h"), ("message",), None, "int",
     "KX-LNK=mouse:bmove,{},{},{},{},{},{}"),
    ("LeftClick", (), ("message",), None, None, "KX-LNK=mouse:leftclick"),
    ("LeftClick2", (), ("message", "message2"), None, None, "KX-LNK=mouse:leftclick"),
    ("LeftDown", (), ("message",), None, None, "KX-LNK=mouse:leftdown"),
    ("LeftUp", (), ("message",), None, None, "KX-LNK=mouse:leftup"),
    ("RightClick", (), ("message",), None, None, "KX-LNK=mouse:rightclick"),
    ("RightUp", (), ("message",), None, None, "KX-LNK=mouse:rightup"),
    ("Middleclick", (), ("message",), "中间单击", None, "KX-LNK=mouse:middleclick"),
    ("Middledown", (), ("message",), "中间按下", None, "KX-LNK=mouse:middledown"),
    ("Middleup", (), ("message",), "中间抬起", None, "KX-LNK=mouse:middleup"),
    ("Wheel", ("e",), ("message",), None, "int", "KX-LNK=mouse:wheel,{}"),
    ("KeyPress", ("e",), ("message",), None, "text", "KX-LNK=key:press,{}"),
    ("KeyDown", ("e",), ("message",), None, "text", "KX-LNK=key:down,{}"),
    ("KeyUp", ("e",), ("message",), None, "text", "KX-LNK=key:up,{}"),
    ("KeyCode", ("e",), ("message",), None, "text", "KX-LNK=key:string,{}"),
    ("KeyRel", (), ("message",), None, None, "KX-LNK=key:release,0"),
    ("VIDPID", ("vid", "pid"), ("message",), "修改VID/PID", "asis",
     "KX-LNK=vidpid:set,{},{}"),
    ("HUIFUSYS", ("vid", "pid"), ("message",), "恢复默认", None, "KX-LNK=factory"),
    ("CHONGQI", (), ("message",), "重启设备", None, "KX-LNK=system:reboot"),
]

NAMES = [row[0] for row in FUNCTIONS]
COMMANDS = NAMES[1:]
PARAMS = {row[0]: row[1] for row in FUNCTIONS}
LOCALS = {row[0]: row[2] for row in FUNCTIONS}
DOCS = {row[0]: row[3] for row in FUNCTIONS}
RULES = {row[0]: row[4] for row in FUNCTIONS}
TEMPLATES = {row[0]: row[5] for row in FUNCTIONS}
SENDS = {name: 2 if name == "LeftClick2" else 1 for name in COMMANDS}



def counted(name, n, given):
    """The TypeError message of a call of `name` (n parameters) with `given` positionals."""
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


# Arguments every command accepts, for tests that only need "a good call".
GOOD_ARGS = {
    name: tuple(range(1, len(params) + 1)) for name, params in PARAMS.items()
}
GOOD_ARGS["__init__"] = ("127.0.0.1", "X")
