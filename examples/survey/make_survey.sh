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
# Usage: examples/survey/make_survey.sh   (VX_BUILD_DIR=<dir> to use another build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VX_BUILD_DIR:-$root/build}
tools=(vxsurvey vxfield vxweight)
if [ -z "${VX_BUILD_DIR:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || (cd "$root" && cmake --preset release >/dev/null)
  (cd "$root" && cmake --build --preset release --target "${tools[@]}" >/dev/null)
else
  cmake --build "$build" -j2 --target "${tools[@]}" >/dev/null
fi
bin=$build/bin
cd "$here"
"$bin/vxsurvey" make
"$bin/vxfield" mesh.txt obs.loc true_model.den topo.dat >/dev/null
mv vxfield.grv true_data.grv
"$bin/vxsurvey" noise true_data.grv obs.grv
"$bin/vxweight" mesh.txt obs.loc topo.dat distance out=weights.txt >/dev/null
rm -f vxfield.log vxweight.log
echo " example inputs remade in $here"
