"""What the installed distribution carries next to the module."""
import hashlib
import os
import re
from importlib import metadata

import pytest

import Trelvane

LIBS = "Trelvane.libs"
RUNTIME = re.compile(r"^lib\w*omp[\w.-]*\.so")
# One phrase from each part of the licence under which LLVM distributes its
# OpenMP runtime: the Apache 2.0 terms, LLVM's exceptions to them, the note on
# software from third parties, and the legacy licences (University of
# Illinois/NCSA and MIT, dual, with Intel's grant) under which the runtime was
# contributed.
WHOLE_LICENCE = [
    "Apache License",
    "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION",
    "LLVM Exceptions to the Apache 2.0 License",
    "Software from third parties included in the LLVM Project",
    "Legacy LLVM License",
    "University of Illinois/NCSA Open Source License",
    "Neither the names of Intel Corporation OpenMP Runtime Team",
    "The above copyright notice and this permission notice shall be included in all copies",
    "Software Grant License Agreement",
]
LLVM_LICENCE = os.path.join(os.path.dirname(__file__), os.pardir, "third_party", "llvm-openmp")


def missing_parts(text):
    flat = " ".join(text.split())  # a copy may wrap its lines otherwise
    return [p for p in WHOLE_LICENCE if p not in flat]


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
        assert missing_parts(f.read()) == []


def test_repository_licence_is_llvms_file_as_recorded():
    """The build's fallback is LLVM's file byte for byte, as its source note records."""
    with open(os.path.join(LLVM_LICENCE, "SOURCE.md"), encoding="utf-8") as f:
        note = f.read()
    recorded = re.search(r"this file \| (\d+) bytes, SHA-256 `([0-9a-f]{64})`", note)
    assert recorded, "SOURCE.md records no size and checksum for LICENSE.TXT"
    with open(os.path.join(LLVM_LICENCE, "LICENSE.TXT"), "rb") as f:
        data = f.read()
    assert (len(data), hashlib.sha256(data).hexdigest()) == (int(recorded[1]), recorded[2])
    assert missing_parts(data.decode("ascii")) == []
