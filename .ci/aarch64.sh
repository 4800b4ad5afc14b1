#!/usr/bin/env bash
# The kernel on another CPU: cross-compiles the kernel and its C++ tests for
# aarch64 (without Python), runs them under qemu-user, checks that no fused
# multiply-add reached the binary, and checks that the results have the same
# bits as a native x86-64 build of the same sources (built here too, in the
# Debug configuration, with its own tests). Needs root for apt-get.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cross=aarch64-linux-gnu
sysroot=/usr/$cross
printf '\n=== %s\n' "kernel on aarch64 (cross-built, under qemu) against x86-64"

pkgs="g++-$cross binutils-$cross qemu-user libeigen3-dev"
command -v cmake >/dev/null || pkgs="$pkgs cmake"
if command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq $pkgs >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq $pkgs >/dev/null; }
fi
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)

# Both builds: kernel only, C++ tests, the system's Eigen, GNU libgomp.
common=(-DTRELVANE_KERNEL_ONLY=ON -DTRELVANE_TESTS=ON -DTRELVANE_USE_LIBOMP=OFF
        -DEIGEN3_INCLUDE_DIR=/usr/include/eigen3)

echo "--- native build (Debug)"
cmake -S "$repo" -B "$work/native" "${gen[@]}" "${common[@]}" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$work/native" >/dev/null
ctest --test-dir "$work/native" --output-on-failure

echo "--- $cross build (Release), tests under qemu"
cmake -S "$repo" -B "$work/cross" "${gen[@]}" "${common[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER="$cross-g++" -DCMAKE_NM="$(command -v $cross-nm)" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;$sysroot" >/dev/null
cmake --build "$work/cross" >/dev/null
file "$work/cross/kernel_tests" | grep -q 'ARM aarch64' || { echo "not an aarch64 binary" >&2; exit 1; }
ctest --test-dir "$work/cross" --output-on-failure

echo "--- fused multiply-add"
# One rounding where the arithmetic has two would change the last bits.
"$cross-objdump" -d --no-show-raw-insn "$work/cross/kernel_tests" >"$work/arm.dis"
objdump -d --no-show-raw-insn "$work/native/kernel_tests" >"$work/x86.dis"
fused=$(grep -E '\s(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\s' "$work/arm.dis" || true)
native_fused=$(grep -E '\sv(fmadd|fmsub|fnmadd|fnmsub)' "$work/x86.dis" || true)
if [ -n "$fused$native_fused" ]; then
  echo "fused multiply-add instructions found:" >&2
  printf '%s\n%s\n' "$fused" "$native_fused" | head -n 20 >&2
  exit 1
fi
# The check means something only if the kernels' vector arithmetic is there.
grep -qE '\sfmul\s+v[0-9]+\.2d' "$work/arm.dis" ||
  { echo "no 2-lane vector multiplication in the aarch64 kernels" >&2; exit 1; }
grep -q 'zmm' "$work/x86.dis" || { echo "no 512-bit arithmetic in the x86-64 kernels" >&2; exit 1; }
echo "none in either build"

echo "--- result bits: x86-64 against aarch64"
"$work/native/kernel_tests" --bits >"$work/x86.txt"
qemu-aarch64 -L "$sysroot" "$work/cross/kernel_tests" --bits >"$work/arm.txt"
grep -v '^phase-matrix' "$work/x86.txt" >"$work/x86-loops.txt"
grep -v '^phase-matrix' "$work/arm.txt" >"$work/arm-loops.txt"
[ -s "$work/x86-loops.txt" ] || { echo "no result bits printed" >&2; exit 1; }
if ! diff -u "$work/x86-loops.txt" "$work/arm-loops.txt" | head -n 40; then
  echo "the loops' results differ between x86-64 and aarch64" >&2
  exit 1
fi
echo "loops: $(wc -l <"$work/x86-loops.txt") lines of result bits identical"
# The phase matrices come from the C library's complex exponential, which each
# architecture's library may round differently: reported, not failed.
if diff -q <(grep '^phase-matrix' "$work/x86.txt") <(grep '^phase-matrix' "$work/arm.txt") >/dev/null; then
  echo "phase matrices: identical"
else
  echo "phase matrices: the C library's exponential rounds differently here:"
  diff <(grep '^phase-matrix' "$work/x86.txt") <(grep '^phase-matrix' "$work/arm.txt") || true
fi
echo "aarch64: passed"
