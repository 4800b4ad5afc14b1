"""What the caller's process brings along: the OMP_NUM_THREADS it was started
with. Each case runs in a fresh interpreter, since the OpenMP runtime reads
its variables once per process."""
import hashlib
import json
import math
import os
import sys

import numpy as np
import pytest

import Trelvane
from runtime import env_with, run_process

TESTS = os.path.dirname(os.path.abspath(__file__))


def all_results(cases):
    """Both functions, both parities, for every (phases, matrices) case."""
    out = []
    for phi, W in cases:
        for parity in (0, 1):
            out.append(Trelvane.func_dorvel_A_map(phi, W, parity))
            out.extend(Trelvane.func_dorvel_gradA_map(phi, W, parity))
    return out


def digest(cases):
    h = hashlib.sha256()
    for a in all_results(cases):
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def thread_inputs():
    """Enough work for every call to run on several threads."""
    rng = np.random.default_rng(13)
    W = rng.normal(size=(2053, 2, 2)) + 1j * rng.normal(size=(2053, 2, 2))
    return [(rng.uniform(-math.pi, math.pi, 40), W)]


def small_inputs():
    rng = np.random.default_rng(14)
    return [(rng.uniform(-math.pi, math.pi, 3), rng.normal(size=(5, 2, 2)) + 0j)]


# --- OMP_NUM_THREADS -----------------------------------------------------------

# What the two runtimes make of each value (LLVM's libomp 14 and 21, GNU
# libgomp 12): the first group one of them warns about or misreads (LLVM's then
# mostly aborts, in its first query of the thread count), the second both read
# as the count given, without a word.
MALFORMED = [
    "8x", "abc", "-1", "2,x",      # LLVM: garbage count, mostly an abort
    "", " ",                       # LLVM: abort; libgomp: warning, its default
    "0", "00", "-0", "1,0",        # LLVM: "too small", 1; libgomp: warning
    "+4", "4\n", "4\v", "\n4",     # LLVM: garbage count; libgomp reads some of them
    "4,", ",4", "4,,2",            # libgomp: warning; LLVM reads 4, 8 (all cores), 4
    "1e2", "0x4", "4.0", "4 2",    # both warn; LLVM aborts
    "2147483648", "4294967297",    # past 2^31 - 1: LLVM reads 1 with a warning, or both read 1 unwarned
    "99999999999999999999",
    "65537", "2147483647",         # LLVM sizes its tables for the count at start: killed for memory
    "\u0664",                      # a digit outside ASCII
]
VALID = [("1", 1), ("3", 3), (" 4", 4), ("4 ", 4), ("\t2\t", 2), ("04", 4), ("3,2", 3),
         (" 2 , 1 ", 2), ("65536", 65536)]

_REFUSED_SCRIPT = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import test_runtime_env as t
import Trelvane

phi, W = [0.5, -0.25], [t.np.eye(2, dtype=complex)] * 3
errors = []
for f in (Trelvane.func_dorvel_A_map, Trelvane.func_dorvel_gradA_map):
    for attempt in range(2):  # refused as long as the value stays
        try:
            f(phi, W, 0)
            errors.append(None)
        except ValueError as e:
            errors.append(str(e))
os.environ["OMP_NUM_THREADS"] = "2"
print(json.dumps({"errors": errors, "digest": t.digest(t.thread_inputs())}))
"""

_ACCEPTED_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import test_runtime_env as t
from runtime import module_openmp

d = t.digest(t.thread_inputs() if int(sys.argv[2]) <= 64 else t.small_inputs())
print(json.dumps({"digest": d, "threads": module_openmp()["num_threads"]}))
"""


@pytest.fixture(scope="module")
def digests():
    return {"threads": digest(thread_inputs()), "small": digest(small_inputs())}


def runtime_warnings(stderr):
    return [line for line in stderr.splitlines() if line.startswith(("OMP:", "libgomp:"))]


@pytest.mark.parametrize("value", MALFORMED)
def test_malformed_thread_count_is_refused(value, digests):
    """A ValueError naming the variable and its value from every call, no
    abort; LLVM's runtime never reads the value (it would warn), and once the
    value is corrected the next call computes."""
    proc = run_process(_REFUSED_SCRIPT, TESTS, env=env_with(OMP_NUM_THREADS=value))
    assert proc.returncode == 0, proc.stderr
    assert not [w for w in runtime_warnings(proc.stderr) if w.startswith("OMP:")], proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    shown = repr(value) if value.isascii() else "'"
    for message in report["errors"]:
        assert message is not None, "a call went through"
        assert message.startswith("OMP_NUM_THREADS=" + shown), message
        assert "is not a thread count" in message, message
    assert report["digest"] == digests["threads"]


@pytest.mark.parametrize("value, count", VALID)
def test_valid_thread_count_is_read(value, count, digests):
    """Accepted values: both runtimes read them as the count given, without a
    warning, and the results are the bits of any other run."""
    proc = run_process(_ACCEPTED_SCRIPT, TESTS, str(count), env=env_with(OMP_NUM_THREADS=value))
    assert proc.returncode == 0, proc.stderr
    assert not runtime_warnings(proc.stderr), proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["threads"] == count
    assert report["digest"] == digests["threads" if count <= 64 else "small"]
