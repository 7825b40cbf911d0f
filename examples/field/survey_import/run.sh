#!/usr/bin/env bash
# The survey-import example from field data to a model, in a scratch folder:
#   make_data.py   stations.csv (longitude, latitude, elevation, Bouguer
#                  anomaly) and dem.tif (a terrain raster in degrees)
#   vximport stations   -> obs.grv, projected to UTM 33N with PROJ, sd from
#                          the floor + percent model, the meter 0.5 m up
#   vxmesh              -> mesh.txt, designed from the stations and the terrain
#   vximport terrain    -> topo.dat, the terrain at the mesh top
#   vxweight, vxmatrx, vxrecov, vxreport -> the model and its HTML report
# Usage: run.sh [folder]   (default: a new temporary folder; never this one)
# The programs: VX_BIN_DIR if set, else the build of this source tree
# (built when missing), else those on PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
progs=(vximport vxmesh vxweight vxmatrx vxrecov vxreport)
if [ -n "${VX_BIN_DIR:-}" ]; then
  bin=$VX_BIN_DIR
elif [ -f "$root/CMakeLists.txt" ] && [ -f "$root/tools/vximport_main.cpp" ]; then
  [ -f "$root/build/CMakeCache.txt" ] || (cd "$root" && cmake --preset release >/dev/null)
  (cd "$root" && cmake --build --preset release --target "${progs[@]}" >/dev/null)
  bin=$root/build/bin
else
  bin=$(dirname "$(command -v vximport)")
fi
out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vx-survey-import.XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$out" = "$here" ]; then
  echo " ERROR: run the example in another folder than its source" >&2
  exit 1
fi
cd "$out"
# Debian's python3 has numpy and GDAL's bindings (python3-numpy, python3-gdal).
py=${VX_PYTHON:-/usr/bin/python3}
[ -x "$py" ] || py=python3
"$py" "$here/make_data.py" .

# Stations: longitude and latitude to UTM zone 33N; sd = 0.02 mGal + 2 %.
"$bin/vximport" stations stations.csv obs.grv crs=utm=33N floor=0.02 rel=0.02 lift=0.5
# The mesh from the stations and the terrain (the raster is in degrees: crs=
# names the stations' CRS), then the terrain at the nodes of its top.
"$bin/vxmesh" obs.grv dem.tif crs=utm=33N accuracy=0.02
"$bin/vximport" terrain dem.tif mesh.txt topo.dat crs=utm=33N
"$bin/vxweight" mesh.txt obs.grv topo.dat distance > vxweight.out
cat > vxmatrx.inp <<'INP'
mesh.txt             ! mesh file (vxmesh)
obs.grv              ! data file (vximport stations)
topo.dat             ! topography (vximport terrain)
weights.txt          ! cell weights (vxweight distance)
daub2                ! wavelet
1  0.02              ! relative accuracy of each row
0                    ! no diagnostic files
INP
cat > vxrecov.inp <<'INP'
1                  ! mode 1: find beta that reaches the target misfit
1.0  0.02          ! chifact, tolc
obs.grv            ! observed data with standard deviations
vxrecov.mtx        ! matrix file written by vxmatrx
VALUE 0.0          ! initial model
VALUE 0.0          ! reference model
null               ! active cells: every cell below the ground
VALUE -1.0         ! lower bounds (g/cm3)
VALUE 1.0          ! upper bounds (g/cm3)
null               ! default alphas
SMOOTH_MOD
null               ! no 3-D weighting file
INP
"$bin/vxmatrx" vxmatrx.inp 2 > vxmatrx.out
"$bin/vxrecov" vxrecov.inp 2 > vxrecov.out.txt
"$bin/vxreport" . > vxreport.out
grep -E "Target misfit|plateaued|converged" vxrecov.log | tail -1 || true
echo " the run is in $out: open $out/vxrecov_report.html"
