"""Argument values that travel from the test process to the child worker.

Everything here pickles by reference (module-level classes), so the child
rebuilds the same kind of object. Nothing in this module imports KORVAX.
"""


# Conversions of Tracker objects, in call order. Lives in the child process;
# child helpers clear it before a call and hand it back afterwards.
CALLS = []


class Boom(Exception):
    """Raised on purpose by the conversion hooks below."""


class EqError(Exception):
    """Raised by a keyword name whose comparison fails."""


class SendError(Exception):
    """Raised by a recording sock told to fail."""


class _Handle:
    """Placeholder for "the handle under test"; the child substitutes it."""

    def __reduce__(self):
        return "HANDLE"

    def __repr__(self):
        return "HANDLE"


HANDLE = _Handle()


class Fresh:
    """A keyword name the child turns into an equal, non-identical str."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Fresh({self.name!r})"


class Name(str):
    """A str subclass used as a keyword name."""


class RaisingEqName(str):
    """A keyword name whose comparison with anything raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise EqError(f"compare {str(self)!r}")

    __ne__ = __eq__


class Mapping:
    """A non-dict mapping, for **kwargs."""

    def __init__(self, items):
        self.items = list(items)

    def keys(self):
        return [k for k, _ in self.items]

    def __getitem__(self, key):
        for k, v in self.items:
            if k == key:
                return v
        raise KeyError(key)

    def __repr__(self):
        return f"Mapping({self.items!r})"


def _result(value):
    if isinstance(value, BaseException):
        raise value
    return value


class _Hook:
    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return f"{type(self).__name__}({self.result!r})"


class WithInt(_Hook):
    def __int__(self):
        return _result(self.result)


class WithIndex(_Hook):
    def __index__(self):
        return _result(self.result)


class WithStr(_Hook):
    def __str__(self):
        return _result(self.result)


class WithFormat(_Hook):
    def __format__(self, spec):
        return _result(self.result)


class StrAndFormat:
    """__str__ and __format__ disagree: tells the text and as-is rules apart."""

    def __init__(self, s, f):
        self.s, self.f = s, f

    def __str__(self):
        return self.s

    def __format__(self, spec):
        return self.f

    def __repr__(self):
        return f"StrAndFormat({self.s!r}, {self.f!r})"


class Tracker:
    """Records every conversion in CALLS; fails all of them when bad."""

    def __init__(self, tag, bad=False):
        self.tag, self.bad = tag, bad

    def _hit(self, kind, value):
        CALLS.append((kind, self.tag))
        if self.bad:
            raise Boom(self.tag)
        return value

    def __int__(self):
        return self._hit("int", 7)

    def __index__(self):
        return self._hit("index", 7)

    def __str__(self):
        return self._hit("str", f"<{self.tag}>")

    def __format__(self, spec):
        return self._hit("format", f"[{self.tag}]")

    def __repr__(self):
        return f"Tracker({self.tag!r}, bad={self.bad})"


class IntSub(int):
    def __str__(self):
        return "IntSub-str"

    __repr__ = __str__


class FloatSub(float):
    def __str__(self):
        return "FloatSub-str"

    def __format__(self, spec):
        return "FloatSub-format"


class StrSub(str):
    def __format__(self, spec):
        return "StrSub-format"


class Unformattable:
    """Every conversion raises."""

    def __int__(self):
        raise Boom("int")

    def __index__(self):
        raise Boom("index")

    def __str__(self):
        raise Boom("str")

    def __format__(self, spec):
        raise Boom("format")

    def __repr__(self):
        return "Unformattable()"
