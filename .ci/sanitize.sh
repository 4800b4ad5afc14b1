#!/usr/bin/env bash
# Builds the module with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# the whole test suite against that build. Any sanitizer report, in the test
# process or in a process it starts, fails the script.
#
# Usage: .ci/sanitize.sh [python]      (default: python3)
source "$(dirname "$0")/venv.sh"

echo "sanitizer build with $("$py" --version 2>&1) in $work"
"$vpy" -m pip install -q numpy pytest hypothesis mpmath threadpoolctl
# RelWithDebInfo: reports then name files and lines.
"$vpy" -m pip install -q "$repo" \
  --config-settings=cmake.define.TRELVANE_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=build-dir="$work/build"

so=$(installed_module)
echo "module: $so"
cd "$work/run"

# The build must really be instrumented: linked against both runtimes and
# calling into them.
deps=$(ldd "$so")
asan_lib=$(awk '/libasan\.so/ {print $3}' <<<"$deps")
ubsan_lib=$(awk '/libubsan\.so/ {print $3}' <<<"$deps")
cxx_lib=$(awk '/libstdc\+\+\.so/ {print $3}' <<<"$deps")
if [ -z "$asan_lib" ] || [ -z "$ubsan_lib" ] || [ -z "$cxx_lib" ]; then
  echo "the build is not linked against libasan, libubsan and libstdc++:" >&2
  echo "$deps" >&2
  exit 1
fi
undefined=$(nm -D --undefined-only "$so")
for sym in __asan_report_load8 __ubsan_handle_; do
  if ! grep -q "$sym" <<<"$undefined"; then
    echo "the build has no calls to $sym*: not instrumented" >&2
    exit 1
  fi
done
echo "runtimes: $asan_lib $ubsan_lib"

reports="$work/reports"
mkdir -p "$reports"
# ASan must come first among the loaded libraries, and the interpreter does not
# link libstdc++, whose __cxa_throw ASan intercepts: preload both.
# Leak detection is off: the interpreter's own allocations that live until exit
# would all be reported. Python objects go through malloc, so that ASan also
# watches the memory of the arrays and lists the module handles.
export LD_PRELOAD="$asan_lib:$cxx_lib"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export PYTHONMALLOC=malloc
export TRELVANE_SANITIZER=1
# The default, smaller fuzz profile: the full one runs in the plain test runs.
unset HYPOTHESIS_PROFILE

set +e
"$vpy" -m pytest -q -rs -p no:cacheprovider "$repo/tests"
status=$?
set -e
unset LD_PRELOAD

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "=== sanitizer report $f"
    cat "$f"
  done
  echo "sanitizer reports: $(wc -l <<<"$found")" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "pytest under the sanitizers failed with status $status" >&2
  exit "$status"
fi
echo "sanitizers: no reports"
