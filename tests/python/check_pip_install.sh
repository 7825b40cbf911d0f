#!/usr/bin/env bash
# "pip install --no-build-isolation ." from the source tree, offline, into a
# fresh virtual environment of the given interpreter, then "import vorlex"
# and a small forward calculation from outside the source tree.  numpy comes
# from the system (--system-site-packages), or from VX_NUMPY_PATH (a folder
# added to PYTHONPATH; pip then installs without dependencies, offline).  The build uses
# ccache when it is there (the compile commands of the release build, so
# mostly cache hits).
#
# Usage: check_pip_install.sh <source-dir> [python]
set -euo pipefail
src=$1
python=${2:-/usr/bin/python3}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlex-pip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$python" -m venv --system-site-packages "$scratch/venv"
args=""
if command -v ccache >/dev/null; then
  args="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
deps=""
[ -n "${VX_NUMPY_PATH:-}" ] && deps="--no-deps"
# What git sees in the package's folders before the install (a work tree
# with edits in progress is not an error; what the install adds is).
tree_state() { [ -d "$src/.git" ] && git -C "$src" status --porcelain --ignored -- python pyproject.toml || true; }
before=$(tree_state)
start=$(date +%s)
PYTHONDONTWRITEBYTECODE=1 VX_CMAKE_ARGS="$args" VX_BUILD_JOBS=${VX_BUILD_JOBS:-2} "$scratch/venv/bin/pip" install --no-build-isolation \
  --no-index --no-cache-dir --disable-pip-version-check $deps "$src" >"$scratch/pip.log" 2>&1 || {
  cat "$scratch/pip.log"
  exit 1
}
echo "pip install: $(($(date +%s) - start)) s"
# The source tree is left as it was: nothing built in it.
after=$(tree_state)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  echo "the install left files in the source tree"
  exit 1
fi
cd "$scratch"
PYTHONPATH=${VX_NUMPY_PATH:-} "$scratch/venv/bin/python" - <<'PY'
import sys
import numpy as np
import vorlex
assert vorlex.__file__.startswith(sys.prefix), vorlex.__file__
mesh = vorlex.Mesh(origin=(0, 0, 0), dx=np.full(3, 10.0), dy=np.full(3, 10.0), dz=np.full(3, 10.0))
gz = vorlex.forward(mesh, [[15.0, 15.0, 1.0]], 0.1, threads=1)
assert gz.shape == (1,) and gz[0] > 0
print("import vorlex:", vorlex.__file__, "gz", gz[0])
PY
