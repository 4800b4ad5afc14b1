"""What a run ran on: the CPU, the OpenMP runtime the module loaded, the
versions of Python, NumPy and the peers, the load on the machine."""
import datetime
import os
import platform

import numpy as np

import Trelvane
from threadpoolctl import threadpool_info


def _cpuinfo_value(is_key):
    """The text after the colon on the first line of /proc/cpuinfo for which
    is_key(line) holds; None where there is none."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if is_key(line):
                    return line.split(":", 1)[1]
    except OSError:
        pass
    return None


def cpu_model():
    model = _cpuinfo_value(lambda line: line.lower().startswith("model name"))
    return model.strip() if model is not None else (platform.processor() or platform.machine())


def cpu_flags():
    """The CPU's feature flags (x86-64 "flags", aarch64 "Features")."""
    flags = _cpuinfo_value(lambda line: line.startswith(("flags", "Features")))
    return set(flags.split()) if flags is not None else set()


def module_omp_info():
    """threadpoolctl's entry for the OpenMP runtime the module loaded."""
    mod_dir = os.path.dirname(os.path.abspath(Trelvane.__file__))
    omp = [i for i in threadpool_info() if i.get("user_api") == "openmp"]
    for i in omp:
        if os.path.abspath(i.get("filepath", "")).startswith(mod_dir):
            return i
    return omp[0] if omp else None


def collect_meta(jx, nb):
    """The run's metadata; jx and nb are the JAX and Numba peers, or None."""
    omp = module_omp_info()
    meta = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu_model": cpu_model(),
        "cpu_count": os.cpu_count(),
        "affinity_cpus": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "load_average_start": os.getloadavg() if hasattr(os, "getloadavg") else None,
        "python": platform.python_version(),
        "platform": platform.platform(),
        "numpy": np.__version__,
        "module_file": Trelvane.__file__,
        "module_openmp": omp,
        "module_threads": omp["num_threads"] if omp else None,
        "threadpools": threadpool_info(),
        "env": {k: os.environ.get(k) for k in
                ("OMP_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                 "OPENBLAS_NUM_THREADS", "XLA_FLAGS")},
    }
    if jx is not None:
        jax = jx["jax"]
        meta["jax"] = jax.__version__
        try:
            import jaxlib
            meta["jaxlib"] = jaxlib.__version__
        except (ImportError, AttributeError):
            meta["jaxlib"] = None
        meta["jax_devices"] = [str(d) for d in jax.devices()]
    else:
        meta["jax"] = None
    meta["numba"] = nb["numba"].__version__ if nb is not None else None
    return meta

