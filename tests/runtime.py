"""The OpenMP runtime the module loaded, the threads of this process, and
scripts run in a fresh interpreter."""
import json
import os
import subprocess
import sys

from threadpoolctl import threadpool_info

import Trelvane

HANG_GUARD = 120  # seconds; only there so that a hang fails instead of blocking the run


def run_process(script, *args, env=None, cwd=None):
    """Runs `script` in a fresh interpreter; returns the finished process, its
    output and errors as text, whatever its exit status."""
    return subprocess.run([sys.executable, "-c", script, *args], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=HANG_GUARD)


def run_script(script, *args, env=None, cwd=None):
    """Runs `script` in a fresh interpreter, which must succeed; returns the
    JSON object of its last line of output."""
    proc = run_process(script, *args, env=env, cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def env_with(**variables):
    """This process's environment with `variables` set (None: removed)."""
    env = dict(os.environ)
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def thread_count():
    return len(os.listdir("/proc/self/task"))


def module_openmp():
    """threadpoolctl's entry for the OpenMP runtime this module loaded: the copy
    vendored in Trelvane.libs/ next to the module, or else GNU libgomp."""
    libs = os.path.join(os.path.dirname(os.path.realpath(Trelvane.__file__)), "Trelvane.libs")
    entries = [i for i in threadpool_info() if i["user_api"] == "openmp"]
    if os.path.isdir(libs):
        mine = [i for i in entries
                if os.path.dirname(os.path.realpath(i["filepath"])) == os.path.realpath(libs)]
        # The vendored copy is LLVM's, whose pool survives fork.
        assert all(i["prefix"] == "libomp" for i in mine), mine
    else:
        mine = [i for i in entries if i["prefix"] == "libgomp"]
    assert len(mine) == 1, f"module's OpenMP runtime not found among {entries}"
    return mine[0]
