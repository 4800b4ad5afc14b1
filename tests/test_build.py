"""Checks on the built extension itself."""
import platform
import re
import shutil
import subprocess

import pytest

import Trelvane

# Fused multiply-add instructions by architecture, and what must be in the
# binary for their absence to mean something (the wide paths on x86-64).
FUSED = {
    "x86_64": (re.compile(r"\bv(fmadd|fmsub|fnmadd|fnmsub|fmaddsub|fmsubadd)\w*", re.I), ("zmm", "ymm")),
    "aarch64": (re.compile(r"\b(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\b", re.I), ()),
}


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump not installed")
@pytest.mark.skipif(platform.machine() not in FUSED, reason="no instruction list for this CPU")
def test_no_fused_multiply_add_in_module():
    # A fused multiply-add rounds once where the arithmetic rounds twice, which
    # would change the last bits of the results on CPUs that have it.
    fused_re, required = FUSED[platform.machine()]
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", Trelvane.__file__],
                         check=True, capture_output=True, text=True).stdout
    fused = sorted({m.group(0).lower() for m in fused_re.finditer(out)})
    assert fused == []
    for register in required:
        assert register in out
