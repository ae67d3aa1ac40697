"""Argument binding under random calls, against a small model of the rules.

Each example is a batch of calls sent to the worker in one round trip; the
model below predicts every outcome: the payloads sent (or the handle made),
or the exception type, its message and whether the function added its own
traceback entry. Keyword names come in every shape: interned, equal but not
identical, str subclasses, names whose comparison or hash raises, and keys
that are not strings at all, through a dict and through another mapping.
"""

from hypothesis import given, settings
from hypothesis import strategies as st

import values
from child_stress import make_key
from commands import NAMES, PARAMS, RULES, SENDS, TEMPLATES, counted
from values import HANDLE

BATCH = 50

OTHER_NAMES = ["self", "z", "X", "Y", "ip", "E", "message", "message2", "PORT", "",
               "中文", "x_", "sock", "vid ", "ID\x00"]
# Keys that are no strings; b"vid" hashes like "vid", True equals 1, -1 and -2
# share a hash: the interpreter's merge of a mapping compares such keys.
OTHER_KEYS = [1, True, -1, -2, None, b"x", b"vid", (1,), 2.5, frozenset()]


def _count_error(name, n, given):
    return ("raised", "TypeError", counted(name, n, given), 1)


def _own(type_name, message):
    return ("raised", type_name, message, 1)   # with the function's entry


def _interpreter(type_name, message):
    return ("raised", type_name, message, 0)   # the call never reached it


def _merge(keys_values, style, funcstr):
    """What the interpreter hands over for **kwargs: a fresh dict filled from
    the mapping, duplicates refused; then only strings are let through.
    Returns ([(key, value, index of the keyword it came from)], None) or
    (None, outcome)."""
    items = [(make_key(spec), v) for spec, v in keys_values]
    if style == "dict":
        # The caller's own dict: equal keys collapse, the first key object stays.
        try:
            first, built = {}, {}
            for i, (k, v) in enumerate(items):
                first.setdefault(k, i)
                built[k] = v
        except Exception as exc:
            return None, ("build-failed", type(exc).__name__, str(exc))
        merged = [(k, v, first[k]) for k, v in built.items()]
    else:
        merged = []
        try:
            for i, (k, v) in enumerate(items):
                h = hash(k)
                for m, _, _ in merged:
                    if m is k or (hash(m) == h and m == k):
                        return None, _interpreter(
                            "TypeError",
                            f"{funcstr} got multiple values for keyword argument '{k}'")
                merged.append((k, v, i))
        except Exception as exc:
            return None, _interpreter(type(exc).__name__, str(exc))
    if any(not isinstance(k, str) for k, _, _ in merged):
        return None, _interpreter("TypeError", "keywords must be strings")
    return merged, None


def _bind(name, npos, keys, identical):
    """The binding rules proper. keys: the keyword names in the caller's
    order; identical[j]: keys[j] is the parameter's own string object.
    Returns (parameter -> keyword index, None) or (None, [outcomes])."""
    params = ("self",) + PARAMS[name]
    n = len(params)
    if not keys:
        return (None, [_count_error(name, n, npos)]) if npos != n else ({}, None)
    if npos > n:
        return None, [_count_error(name, n, npos)]
    taken = {}
    try:
        for i in range(npos, n):
            p = params[i]
            j = next((j for j, k in enumerate(keys) if identical[j] and k == p), None)
            if j is None:
                # Compared as strings, in the caller's order; may raise.
                j = next((j for j, k in enumerate(keys) if isinstance(k, str) and k == p), None)
            if j is None:
                return None, [_count_error(name, n, i)]
            taken[p] = j
        left = [j for j in range(len(keys)) if j not in taken.values()]
        if not left:
            return taken, None
        k = keys[left[0]]
        if not isinstance(k, str):
            # Only a caller below the interpreter's call syntax gets here.
            return None, [_own("TypeError", f"{name}() keywords must be strings")]
        # Sorting the name out compares it with the parameter names; whether
        # that runs a str subclass's own __eq__ here is left open.
        if any(str.__eq__(k, p) for p in params[:npos]):
            found = _own("TypeError", f"{name}() got multiple values for keyword argument '{k}'")
        else:
            found = _own("TypeError", f"{name}() got an unexpected keyword argument '{k}'")
        if isinstance(k, values.RaisingEqName):
            return None, [found, _own("EqError", f"compare {str(k)!r}")]
        return None, [found]
    except values.EqError as exc:
        return None, [_own("EqError", str(exc))]


def _result(via, name, bound):
    """What a bound call does: bound maps each parameter to its value."""
    if via == "ctor":
        ip = bound["IP"]
        return ("made", ip, bound["ID"], (ip, 59180), ["IP", "UUID", "broadcast_addr", "sock"])
    self = bound["self"]
    if self is not HANDLE:
        return _own("AttributeError", f"'{type(self).__name__}' object has no attribute 'sock'")
    pieces = [str(bound[p]) for p in PARAMS[name]] if RULES[name] else []
    return ("sent", [TEMPLATES[name].format(*pieces).encode()] * SENDS[name], None)


def model(case, identical):
    """Every outcome the rules allow for one case of bind_batch."""
    via, name, args, keywords, style = case
    funcstr = "KORVAX.korvax()" if via == "ctor" else f"KORVAX.korvax.{name}()"
    merged, early = _merge(keywords, style, funcstr)
    if early:
        return [early]
    keys = [k for k, _, _ in merged]
    flags = [identical[i] for _, _, i in merged]
    first = [] if via == "class" else [HANDLE if via == "handle" else "new"]
    positional = first + list(args)
    taken, outcomes = _bind(name, len(positional), keys, flags)
    if outcomes:
        return outcomes
    bound = dict(zip(("self",) + PARAMS[name], positional, strict=False))
    bound.update({p: merged[j][1] for p, j in taken.items()})
    return [_result(via, name, bound)]


# --- cases ----------------------------------------------------------------------

small_ints = st.integers(-10**6, 10**6)
KINDS = ["lit", "lit", "lit", "fresh", "fresh", "sub", "raise"]


@st.composite
def name_spec(draw, name):
    return (draw(st.sampled_from(KINDS)), name)


@st.composite
def keyword(draw, params):
    pick = draw(st.integers(0, 9))
    if pick < 5:
        spec = draw(name_spec(draw(st.sampled_from(params))))
    elif pick < 8:
        spec = draw(name_spec(draw(st.sampled_from(OTHER_NAMES))))
    elif pick < 9:
        spec = ("hash", draw(st.sampled_from(params + OTHER_NAMES)))
    else:
        spec = ("other", draw(st.sampled_from(OTHER_KEYS)))
    return spec


@st.composite
def call_case(draw):
    name = draw(st.sampled_from(NAMES))
    via = "ctor" if name == "__init__" else draw(st.sampled_from(["handle", "handle", "class"]))
    params = ("self",) + PARAMS[name]
    n = len(params)
    first = 0 if via == "class" else 1
    npos = draw(st.integers(first, n + 1))
    args = [draw(small_ints) for _ in range(npos - first)]
    if via == "class" and args:
        args[0] = draw(st.sampled_from([HANDLE] * 5 + [7]))
    # The rest by keyword in any order, then some damage.
    rest = draw(st.permutations(params[npos:])) if npos < n else []
    keywords = [(draw(name_spec(p)), HANDLE if p == "self" else draw(small_ints)) for p in rest]
    for _ in range(draw(st.integers(0, 3))):
        if keywords and draw(st.booleans()):
            del keywords[draw(st.integers(0, len(keywords) - 1))]
        else:
            spec = draw(keyword(list(params)))
            value = HANDLE if spec[1] == "self" else draw(small_ints)
            keywords.insert(draw(st.integers(0, len(keywords))), (spec, value))
    style = draw(st.sampled_from(["dict", "mapping"]))
    return (via, name, tuple(args), keywords, style)


def _check(kx, entry, model_of, cases):
    got = kx.call("stress", entry, cases)
    assert len(got) == len(cases)
    wrong = []
    for case, (outcome, identical) in zip(cases, got, strict=True):
        allowed = model_of(case, identical)
        if outcome not in allowed:
            wrong.append({"case": case, "got": outcome, "allowed": allowed})
    assert not wrong, wrong[:3]


@settings(max_examples=60)
@given(st.lists(call_case(), min_size=BATCH, max_size=BATCH))
def test_random_calls_match_the_model(kx, cases):
    _check(kx, "bind_batch", model, cases)


# --- below the call syntax -------------------------------------------------------

def vector_model(case, identical):
    """The same rules for a caller that hands keyword names over as they are
    (the C calling convention): no merge and no string test on the way."""
    name, args, keywords = case
    keys = [make_key(spec) for spec, _ in keywords]
    taken, outcomes = _bind(name, len(args), keys, identical)
    if outcomes:
        return outcomes
    bound = dict(zip(("self",) + PARAMS[name], args, strict=False))
    bound.update({p: keywords[j][1] for p, j in taken.items()})
    return [_result("class", name, bound)]


@st.composite
def vector_case(draw):
    name = draw(st.sampled_from(NAMES[1:]))
    params = ("self",) + PARAMS[name]
    npos = draw(st.integers(0, len(params)))
    args = [HANDLE] + [draw(small_ints) for _ in range(npos - 1)] if npos else []
    specs = [(draw(st.sampled_from(KINDS + ["hash"])), p) for p in params[npos:]]
    specs += draw(st.lists(st.one_of(
        st.tuples(st.sampled_from(KINDS + ["hash"]), st.sampled_from(OTHER_NAMES)),
        st.tuples(st.just("other"), st.sampled_from(OTHER_KEYS))), max_size=2))
    specs = draw(st.permutations(specs))
    # Names reach the function as given: keep them distinct, as callers must.
    unique, seen = [], set()
    for kind, key in specs:
        tag = (kind == "other", repr(key) if kind == "other" else key)
        if tag not in seen:
            seen.add(tag)
            unique.append((kind, key))
    keywords = [(spec, HANDLE if spec[1] == "self" else draw(small_ints)) for spec in unique]
    return (name, tuple(args), keywords)


@settings(max_examples=20)
@given(st.lists(vector_case(), min_size=BATCH, max_size=BATCH))
def test_keyword_names_handed_over_directly(kx, cases):
    # Names that are no strings get the function's own message; a name whose
    # hash raises binds, since names are compared, never hashed.
    _check(kx, "vectorcall_batch", vector_model, cases)
