"""The arithmetic ceiling: ceiling.cpp built for the width of the module's
instruction-set path, run on one thread and on all, giving the rate (GF/s) at
which the cores carry out separate multiplications and additions."""
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import tempfile

from machine import cpu_flags

HERE = os.path.dirname(os.path.abspath(__file__))

# Flags of the module's instruction-set paths, widest first: (width in bits,
# CPU flags it needs, compiler flags). The module picks the widest the CPU has.
X86_PATHS = (
    (512, {"avx512f", "avx512dq", "avx512vl", "avx512bw"},
     ["-march=x86-64", "-mavx512f", "-mavx512dq", "-mavx512vl", "-mavx512bw", "-mno-fma",
      "-mprefer-vector-width=512"]),
    (256, {"avx2"}, ["-march=x86-64", "-mavx2", "-mno-fma"]),
    (128, set(), ["-march=x86-64"]),
)
FMA_PATTERN = {"x86_64": r"\bvfn?m(add|sub)", "aarch64": r"\bf(n?m(add|sub)|ml[as])\b"}


def path_width():
    """(bits, compiler flags) of the path the module runs on this CPU."""
    if platform.machine() in ("x86_64", "AMD64"):
        flags = cpu_flags()
        for bits, needs, cflags in X86_PATHS:
            if needs <= flags:
                return bits, cflags
    return 128, []  # aarch64: NEON, the compiler's default


class Ceiling:
    """ceiling.cpp, built for the module's vector width in a temporary folder."""

    def __init__(self, threads, target_s):
        self.threads = threads
        self.bits, cflags = path_width()
        self.error, self.exe, self.dir = None, None, None
        cxx = os.environ.get("CXX", "c++")
        arch = "x86_64" if platform.machine() in ("x86_64", "AMD64") else platform.machine()
        if shutil.which(cxx) is None or shutil.which("objdump") is None:
            self.error = f"needs {cxx} and objdump"
            return
        self.dir = tempfile.mkdtemp(prefix="trelvane-ceiling-")
        exe = os.path.join(self.dir, "ceiling")
        self.cmd = [cxx, "-O2", "-ffp-contract=off", "-fno-fast-math", "-fopenmp",
                    f"-DLANES={self.bits // 64}", *cflags, "-o", exe, os.path.join(HERE, "ceiling.cpp")]
        p = subprocess.run(self.cmd, capture_output=True, text=True)
        if p.returncode != 0:
            self.error = f"compile failed: {p.stderr.strip()[-300:]}"
            return
        dis = subprocess.run(["objdump", "-d", exe], capture_output=True, text=True).stdout
        fused = re.findall(FMA_PATTERN.get(arch, r"$^"), dis)
        if fused:
            self.error = f"the compiler fused {len(fused)} multiply-adds: not the module's arithmetic"
            return
        self.exe = exe
        # Steps for about target_s on one thread.
        try:
            probe = self.run(2_000_000, 1)
        except (subprocess.CalledProcessError, ValueError) as exc:
            self.error, self.exe = f"the loop did not run: {exc}", None
            return
        self.steps = max(100_000, int(2_000_000 * target_s / max(probe["seconds"], 1e-6)))

    def run(self, steps, threads):
        p = subprocess.run([self.exe, str(steps), str(threads)], capture_output=True, text=True,
                           check=True)
        return json.loads(p.stdout)

    def measure(self):
        """One run on one thread and one on all: their GF/s."""
        return {"1t": self.run(self.steps, 1)["gflops"],
                "all": self.run(self.steps, self.threads)["gflops"]}

    def remove(self):
        """Deletes the temporary folder of the build."""
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def summary(self, runs):
        """The ceiling's part of the report from the runs of measure(), one a round."""
        ceil = {"bits": self.bits, "compile": " ".join(self.cmd[:-3]), "steps": self.steps,
                "threads": self.threads, "rounds": runs,
                "gflops_1t": statistics.median(r["1t"] for r in runs),
                "gflops_all": statistics.median(r["all"] for r in runs)}
        ceil["speedup"] = ceil["gflops_all"] / ceil["gflops_1t"]
        return ceil
