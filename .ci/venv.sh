# Sourced by the CI scripts that build the module into a throw-away virtual
# environment: sets $repo and $work (removed on exit), makes $vpy, the
# environment's python, from the interpreter given as $1 (default python3).
set -euo pipefail
py=${1:-python3}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

"$py" -m venv "$work/venv"
vpy="$work/venv/bin/python"
"$vpy" -m pip install -q --upgrade pip

# Prints the path of the installed module without importing it (an
# instrumented build cannot be loaded before its runtime is preloaded), run
# outside the source tree, and fails if it resolves into the source tree.
installed_module() {
  mkdir -p "$work/run"
  local so
  so=$(cd "$work/run" && "$vpy" -c 'import importlib.util; print(importlib.util.find_spec("Trelvane").origin)')
  case "$so" in
    "$repo"/*) echo "the module resolves to the source tree, not to the build under test" >&2; return 1 ;;
  esac
  echo "$so"
}
