#!/usr/bin/env bash
# Remakes every input file of the bundled survey example from its fixed seed:
#   mesh.txt        padded tensor mesh, 30 x 30 x 15 cells
#   topo.dat        smooth hill (air cells in the flanking columns)
#   obs.loc         400 surface data 1 m above the ground + 5 borehole data
#   true_model.den  two blocks, +0.25 and -0.15 g/cm3 (air cells -100)
#   true_data.grv   gz of the true model computed by vxfield (mGal)
#   obs.grv         true_data + seeded Gaussian noise, sd = 2% |gz| + 0.01 mGal
#   weights.txt     distance weighting from vxweight
#   vxmatrx.inp     sensitivity input file (7 lines)
#   vxrecov.inp     inversion control file (12 lines)
# Usage: make_survey.sh [folder]
#   In the source tree: builds vxsurvey, vxfield and vxweight (VX_BUILD_DIR=<dir>
#   to use another build) and writes into this script's folder, or [folder].
#   Installed (share/doc/vorlex/examples/survey): runs the installed programs
#   (those on PATH, else those of the prefix the script was installed under)
#   and writes into [folder], by default the current folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tools=(vxsurvey vxfield vxweight)
if [ -n "${VX_BUILD_DIR:-}" ]; then
  cmake --build "$VX_BUILD_DIR" -j2 --target "${tools[@]}" >/dev/null
  bin=$VX_BUILD_DIR/bin
  out=${1:-$here}
elif [ -f "$root/CMakeLists.txt" ] && [ -f "$root/tools/vxsurvey_main.cpp" ]; then
  build=$root/build
  [ -f "$build/CMakeCache.txt" ] || (cd "$root" && cmake --preset release >/dev/null)
  (cd "$root" && cmake --build --preset release --target "${tools[@]}" >/dev/null)
  bin=$build/bin
  out=${1:-$here}
else
  # <prefix>/share/doc/vorlex/examples/survey -> <prefix>/bin
  prefix_bin=$(cd "$here/../../../../.." && pwd)/bin
  if command -v vxsurvey >/dev/null 2>&1; then
    bin=$(dirname "$(command -v vxsurvey)")
  elif [ -x "$prefix_bin/vxsurvey" ]; then
    bin=$prefix_bin
  else
    echo " ERROR: vxsurvey not found on PATH nor in $prefix_bin" >&2
    exit 1
  fi
  out=${1:-.}
fi
mkdir -p "$out"
cd "$out"
"$bin/vxsurvey" make
"$bin/vxfield" mesh.txt obs.loc true_model.den topo.dat >/dev/null
mv vxfield.grv true_data.grv
"$bin/vxsurvey" noise true_data.grv obs.grv
"$bin/vxweight" mesh.txt obs.loc topo.dat distance out=weights.txt >/dev/null
rm -f vxfield.log vxweight.log
echo " example inputs remade in $(pwd)"
