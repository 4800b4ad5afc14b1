"""What the installed distribution carries next to the module."""
import os
import re
from importlib import metadata

import pytest

import Trelvane

LIBS = "Trelvane.libs"
RUNTIME = re.compile(r"^lib\w*omp[\w.-]*\.so")
# The licence under which LLVM's OpenMP runtime may be redistributed: the full
# Apache 2.0 terms and LLVM's exceptions to them.
LICENCE_PHRASES = [
    "Apache License",
    "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION",
    "LLVM Exceptions to the Apache 2.0 License",
]


@pytest.fixture(scope="module")
def record():
    """Paths the distribution lists (relative to site-packages, '/'-separated)."""
    try:
        dist = metadata.distribution("trelvane")
    except metadata.PackageNotFoundError:
        pytest.skip("Trelvane is not installed as a distribution")
    paths = {str(f).replace(os.sep, "/") for f in dist.files or []}
    module = os.path.basename(Trelvane.__file__)
    assert module in paths, f"the imported module {Trelvane.__file__} is not the distribution's"
    return paths


def test_vendored_runtime_carries_its_licence(record):
    libs = os.path.join(os.path.dirname(os.path.realpath(Trelvane.__file__)), LIBS)
    on_disk = sorted(os.listdir(libs)) if os.path.isdir(libs) else []
    # Everything vendored is recorded, so that uninstalling removes it.
    assert on_disk == sorted(p[len(LIBS) + 1:] for p in record if p.startswith(LIBS + "/"))
    if not any(RUNTIME.match(name) for name in on_disk):
        return  # built on the system's runtime (GNU libgomp): nothing to license here
    assert "LICENSE.libomp.txt" in on_disk
    with open(os.path.join(libs, "LICENSE.libomp.txt"), encoding="utf-8") as f:
        text = f.read()
    assert [p for p in LICENCE_PHRASES if p not in text] == []
