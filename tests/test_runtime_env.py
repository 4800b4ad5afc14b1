"""What the caller's process brings along: the OMP_NUM_THREADS it was started
with, and the floating-point mode of the calling thread. Each case runs in a
fresh interpreter, since the OpenMP runtime reads its variables once per
process and a mode or trap left set would reach the other tests."""
import ctypes
import hashlib
import json
import math
import os
import platform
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
# libgomp 12): the first group one of them warns about or misreads (LLVM's
# mostly aborts then, in its first query of the thread count), the second both
# read as the count given, without a word.
MALFORMED = [
    "8x", "abc", "-1", "-0", "2,x",  # LLVM: garbage count, mostly an abort; libgomp: warning
    "", " ",                       # LLVM: abort; libgomp: warning, its default
    "0", "00", "1,0",              # LLVM: "too small", 1; libgomp: warning
    "+4", "4\n", "4\v", "\n4",     # LLVM: garbage count; libgomp reads the first two as 4
    "4,", ",4", "4,,2",            # libgomp: warning; LLVM reads 4, 8 (all cores), 4
    "1e2", "0x4", "4.0", "4 2",    # both warn; LLVM mostly aborts
    "2147483648", "4294967297",    # past 2^31 - 1: LLVM warns and takes 1, or both take 1 silently,
    "99999999999999999999",        # or LLVM aborts
    "65537", "2147483647",         # LLVM sizes its tables for the count as it starts: 2^31 - 1 kills it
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


# --- The floating-point mode ------------------------------------------------------

# <fenv.h> values of glibc, by architecture.
FENV = {
    "x86_64": {"upward": 0x800, "toward_zero": 0xC00, "traps": 0x01 | 0x04 | 0x08},
    "aarch64": {"upward": 0x400000, "toward_zero": 0xC00000, "traps": 0x01 | 0x02 | 0x04},
}.get(platform.machine())

ONE, TINY, SMALL = [1.0], [5e-324], [1e-20]  # in lists: Python folds constant expressions


class FloatEnv:
    """The calling thread's floating-point environment through the C library."""

    def __init__(self):
        self.libm = ctypes.CDLL("libm.so.6")

    def mxcsr(self):
        buf = ctypes.create_string_buffer(32)  # x86-64 fenv_t: MXCSR at offset 28
        assert self.libm.fegetenv(buf) == 0
        return int.from_bytes(buf.raw[28:32], "little"), buf

    def state(self):
        mxcsr = self.mxcsr()[0] & ~0x3F if platform.machine() == "x86_64" else None  # flags aside
        return [mxcsr, self.libm.fegetround(), self.libm.fegetexcept()]

    def set(self, mode):
        """Sets `mode`; False where it is not available. Returns whether the
        mode visibly took effect in Python's own arithmetic (or trap mask)."""
        if mode == "flush_to_zero":
            if platform.machine() != "x86_64":
                return None
            value, buf = self.mxcsr()
            buf.raw = buf.raw[:28] + (value | 0x8040).to_bytes(4, "little")  # FTZ | DAZ
            assert self.libm.fesetenv(buf) == 0
            return TINY[0] * ONE[0] == 0.0
        if mode in ("upward", "toward_zero"):
            assert self.libm.fesetround(FENV[mode]) == 0
            return ONE[0] + SMALL[0] > ONE[0] if mode == "upward" else ONE[0] - SMALL[0] < ONE[0]
        if self.libm.feenableexcept(FENV["traps"]) == -1:
            return None
        return self.libm.fegetexcept() == FENV["traps"]

    def reset(self, state):
        self.libm.fedisableexcept(0x3F if platform.machine() == "x86_64" else 0x1F)
        self.libm.fesetround(0)
        if state[0] is not None:
            value, buf = self.mxcsr()
            buf.raw = buf.raw[:28] + state[0].to_bytes(4, "little")
            assert self.libm.fesetenv(buf) == 0


def mode_inputs():
    """Subnormals all along: matrices scaled so that the products of 2n of
    them end near the bottom of the normal range, some above and some below;
    phases whose sines are subnormal (also in a list long enough for the
    phase matrices to be shared among threads); NaN and infinite inputs,
    which an unmasked trap would turn into SIGFPE."""
    rng = np.random.default_rng(15)
    cases = []
    for n_x, n_phi in [(2053, 40), (100, 600), (5, 3)]:
        W = rng.normal(size=(n_x, 2, 2)) + 1j * rng.normal(size=(n_x, 2, 2))
        W *= (10.0 ** (-(290.0 + np.arange(n_x) % 41) / (2 * n_phi)))[:, None, None]
        phi = rng.uniform(-math.pi, math.pi, n_phi)
        phi[::3] = 1e-310 * np.arange(1, len(phi[::3]) + 1)
        cases.append((phi, W))
    bad = cases[0][1].copy()
    bad[7, 0, 1], bad[100, 1, 1], bad[2000, 1, 0] = np.nan, np.inf, complex(0, -np.inf)
    cases.append((cases[0][0], bad))
    cases.append((np.array([0.5, np.inf, 0.25]), cases[2][1]))
    cases.append((np.array([np.nan] * 520), cases[1][1]))
    return cases


_MODE_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from threadpoolctl import threadpool_limits
import test_runtime_env as t
from reference import same_bits

mode = sys.argv[2]
env = t.FloatEnv()
cases = t.mode_inputs()
want = t.all_results(cases)  # default mode; the first parallel call starts the workers
report = {}
for label, limit in (("one thread", 1), ("all threads", None)):
    with threadpool_limits(limits=limit, user_api="openmp"):
        default = env.state()
        live = env.set(mode)
        if live is None:
            print(json.dumps(None))
            sys.exit()
        chosen = env.state()
        got = t.all_results(cases)
        after = env.state()
        env.reset(default)
    report[label] = {"live": live, "kept": after == chosen,
                     "different": [i for i, (g, w) in enumerate(zip(got, want)) if not same_bits(g, w)]}
print(json.dumps(report))
"""


@pytest.mark.skipif(FENV is None, reason="glibc's <fenv.h> values known for x86-64 and aarch64 only")
@pytest.mark.parametrize("mode", ["flush_to_zero", "upward", "toward_zero", "traps"])
def test_float_mode_changes_no_bit(mode):
    """Set in the calling thread after a first parallel call: flush-to-zero and
    denormals-are-zero, another rounding, or traps on invalid operations,
    division by zero and overflow. The results keep the default mode's bits on
    one thread and on all, no trap fires, and the caller's mode is as it was."""
    proc = run_process(_MODE_SCRIPT, TESTS, mode, env=env_with(OMP_NUM_THREADS=None))
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr}"
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    if report is None:
        pytest.skip(f"{mode} cannot be set on this machine")
    for label, r in report.items():
        assert r["live"], f"{label}: setting {mode} had no visible effect"
        assert r["kept"], f"{label}: the caller's mode changed"
        assert not r["different"], f"{label}: results {r['different']} differ from the default mode's"
