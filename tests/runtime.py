"""The OpenMP runtime the module loaded, and the threads of this process."""
import os

from threadpoolctl import threadpool_info

import Trelvane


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
