"""Checks on the built extension itself."""
import re
import shutil
import subprocess

import pytest

import Trelvane

FUSED = re.compile(r"\bv(fmadd|fmsub|fnmadd|fnmsub|fmaddsub|fmsubadd)\w*", re.I)


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump not installed")
def test_no_fused_multiply_add_in_module():
    # A fused multiply-add rounds once where the arithmetic rounds twice, which
    # would change the last bits of the results on CPUs that have it.
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", Trelvane.__file__],
                         check=True, capture_output=True, text=True).stdout
    fused = sorted({m.group(0).lower() for m in FUSED.finditer(out)})
    assert fused == []
    # The check means something only if the wide paths are in the binary.
    assert "zmm" in out and "ymm" in out
