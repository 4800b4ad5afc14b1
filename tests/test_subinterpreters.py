"""Interpreters other than the main one: whatever path CPython takes to it,
using the module there ends in ImportError (or, for a call that does not
match the signature, the TypeError the main interpreter gives too), without
a hang, and the main interpreter computes as before afterwards."""
import importlib.util
import json
import sys
import textwrap

import numpy as np
import pytest

from reference import REFERENCE
from runtime import run_script

# The private module that makes subinterpreters, renamed in CPython 3.13.
HAVE_SUBINTERPRETERS = any(importlib.util.find_spec(m) for m in ["_interpreters", "_xxsubinterpreters"])

# What each case runs after `import Trelvane` (the import alone for "import").
CALLS = {
    "import": "",
    "call": "Trelvane.func_dorvel_gradA_map([0.5], [[[1, 0], [0, 1]]], 0)",
    "refused argument": "Trelvane.func_dorvel_A_map([0.5], 'refused', 0)",
    "too few arguments": "Trelvane.func_dorvel_A_map([0.5])",
    "too many arguments": "Trelvane.func_dorvel_A_map([0.5], [[[1, 0], [0, 1]]], 0, 1)",
    "no arguments": "Trelvane.func_dorvel_gradA_map()",
    "unknown keyword": "Trelvane.func_dorvel_A_map([0.5], [[[1, 0], [0, 1]]], parity=0)",
}
WRONG_COUNT = ["too few arguments", "too many arguments", "no arguments", "unknown keyword"]

# Each case in two subinterpreters, the second made after the first has gone;
# then the same calls in the main interpreter. Outcomes as "ran" or
# "ExceptionType: message".
_SCRIPT = textwrap.dedent("""
    import faulthandler, json, re, sys
    faulthandler.enable()  # a crash then says where it happened
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters

    kind, order, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    if order == "main-first":
        import Trelvane

    def create():
        if interpreters.__name__ == "_interpreters":
            return interpreters.create(kind)
        if sys.version_info >= (3, 12):
            return interpreters.create(isolated=kind == "isolated")
        return interpreters.create()  # shares the main interpreter's state

    def in_subinterpreter(code):
        i = create()
        try:
            failed = interpreters.run_string(i, code)  # 3.13: returns what was raised
            if failed is None:
                return "ran"
            return "%s: %s" % (failed.type.__name__, failed.msg)
        except getattr(interpreters, "RunFailedError", ()) as e:  # before: raises it
            m = re.match(r"<class '(?:\\w+\\.)*(\\w+)'>: (.*)", str(e), re.S)
            return "%s: %s" % m.groups() if m else str(e)
        finally:
            interpreters.destroy(i)

    def in_main(code):
        try:
            exec(code, {"Trelvane": Trelvane})
            return "ran"
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)

    sub = {case: [in_subinterpreter("import Trelvane\\n" + code) for _ in range(2)]
           for case, code in calls.items()}
    import Trelvane
    import numpy as np
    main = {case: in_main(code) for case, code in calls.items()}
    value = Trelvane.func_dorvel_gradA_map([0.5, 0.25], np.eye(2)[None], 1)[1].tolist()
    print(json.dumps({"sub": sub, "main": main, "value": value}))
""")

OWN_REFUSAL = "ImportError: Trelvane can only be used from the main interpreter"
CPYTHON_REFUSAL = "ImportError: module Trelvane does not support loading in subinterpreters"


@pytest.mark.skipif(not HAVE_SUBINTERPRETERS, reason="this Python cannot create subinterpreters")
@pytest.mark.parametrize("order", ["main-first", "fresh"])
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_subinterpreters_refused_without_hanging(kind, order):
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("interpreters with their own state came with CPython 3.12")
    report = run_script(_SCRIPT, kind, order, json.dumps(CALLS))
    sub, main = report["sub"], report["main"]
    for case, (first, second) in sub.items():
        assert first == second, f"{case}: a later subinterpreter fares otherwise"
    imported = sub["import"][0]
    # Refused at the import (by the module, or by CPython in an interpreter
    # with state of its own, which takes no module that keeps global state),
    # or imported as a copy of the main interpreter's module, whose calls
    # refuse this interpreter.
    assert imported.startswith((OWN_REFUSAL, CPYTHON_REFUSAL)) or imported == "ran", imported
    refusal = OWN_REFUSAL if imported == "ran" else imported
    for case in ["call", "refused argument"]:
        assert sub[case][0].startswith(refusal), (case, sub[case][0])
    # A call that matches no signature is turned away before its arguments
    # are read: the same TypeError as in the main interpreter.
    for case in WRONG_COUNT:
        assert main[case].startswith("TypeError: ") and "incompatible function arguments" in main[case]
        assert sub[case][0] == (main[case] if imported == "ran" else imported), case
    assert main["call"] == "ran"
    assert report["value"] == REFERENCE["func_dorvel_gradA_map"]([0.5, 0.25], [np.eye(2)], 1)[1].tolist()
