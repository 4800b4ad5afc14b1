#!/usr/bin/env bash
# Each per-target object must keep everything but its own kernels to itself:
# an inline function it defined with external linkage would be merged by the
# linker with the same function compiled for another instruction set, and one
# target's copy would then run on every path.
#
# Usage: isa_symbols.sh NM ISA=OBJECT...
set -euo pipefail
nm_tool=$1
shift
passed=0
failed=0
for arg in "$@"; do
  isa=${arg%%=*}
  obj=${arg#*=}
  own="trelvane::isa_${isa}::"
  # Defined symbols other objects can bind to (global and weak); AddressSanitizer's
  # per-global markers follow the globals they mark.
  defined=$("$nm_tool" -C --defined-only --extern-only "$obj" | cut -d' ' -f3- | grep -v '^__odr_asan' || true)
  foreign=$(grep -v -F "$own" <<<"$defined" | grep -v '^$' || true)
  if [ -n "$foreign" ]; then
    echo "FAIL $isa: $(wc -l <<<"$foreign") symbol(s) outside ${own} in $obj:"
    head -n 20 <<<"$foreign" | sed 's/^/    /'
    failed=$((failed + 1))
  elif ! grep -q -x -F "${own}kernels" <<<"$defined"; then
    echo "FAIL $isa: ${own}kernels not defined in $obj"
    failed=$((failed + 1))
  else
    echo "ok   $isa: $(wc -l <<<"$defined") symbol(s), all in ${own}"
    passed=$((passed + 1))
  fi
done
echo "isa_symbols: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
