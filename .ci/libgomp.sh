#!/usr/bin/env bash
# Builds the module against GNU libgomp, the runtime the build falls back to
# where LLVM's libomp is not found (forced here with TRELVANE_USE_LIBOMP=OFF),
# checks that the module really loads libgomp and no copy of libomp, and runs
# the whole test suite against that build. The fork tests must run, not skip:
# they are what differs most between the two runtimes.
#
# Usage: .ci/libgomp.sh [python]      (default: python3)
source "$(dirname "$0")/venv.sh"

echo "libgomp build with $("$py" --version 2>&1) in $work"
(cd "$repo" && "$vpy" -m pip install -q ".[test]" \
  --config-settings=cmake.define.TRELVANE_USE_LIBOMP=OFF \
  --config-settings=build-dir="$work/build")

so=$(installed_module)
echo "module: $so"
cd "$work/run"

deps=$(ldd "$so")
echo "$deps"
if ! grep -q 'libgomp\.so' <<<"$deps"; then
  echo "the build does not link GNU libgomp" >&2
  exit 1
fi
if grep -Eq 'lib(i?omp5?|omp-[0-9.]+)\.so' <<<"$deps"; then
  echo "the build links LLVM's libomp although it was built for GNU libgomp" >&2
  exit 1
fi
if [ -e "$(dirname "$so")/Trelvane.libs" ]; then
  echo "a libgomp build must vendor no runtime, but Trelvane.libs/ exists" >&2
  exit 1
fi

junit="$work/junit.xml"
"$vpy" -m pytest -q -rs -p no:cacheprovider --junitxml="$junit" "$repo/tests"

# Every fork test must have run and passed under this build.
"$vpy" - "$junit" <<'EOF'
import sys
import xml.etree.ElementTree as ET

cases = [c for c in ET.parse(sys.argv[1]).iter("testcase") if "fork" in c.get("name", "")]
if not cases:
    sys.exit("no fork tests were collected")
not_run = [c.get("name") for c in cases
           if any(e.tag in ("skipped", "failure", "error") for e in c)]
if not_run:
    sys.exit("fork tests that did not run and pass: %s" % ", ".join(not_run))
print("fork tests run under libgomp:", ", ".join(c.get("name") for c in cases))
EOF
echo "libgomp build: passed"
