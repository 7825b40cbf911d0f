#!/bin/bash
# Distributed-run scaling: builds a survey of NX x NY x NZ cells (uniform 50 m
# cells, flat ground) with an ND x ND grid of surface data 1 m above it, runs
# vxmatrx and vxrecov with 1 rank x 2 threads and with 2 ranks x 1 thread,
# and reports the wall time, each rank's peak memory (/usr/bin/time -v) and
# whether both give the same matrix rows.
#
#   bench/scaling.sh [NX NY NZ ND] [workdir]
#   defaults: 128 128 64 100  (1,048,576 cells x 10,000 data)
#   ONE_ONLY=1 runs only the 1 rank x 2 threads case (the one-machine
#   figures of a large survey, e.g. 128 128 64 316 for about 100,000 data).
#
# Needs a release build in build/ and mpirun.  The machine is shared: quote
# medians of several runs and say how loaded it was.
set -euo pipefail
NX=${1:-128}; NY=${2:-128}; NZ=${3:-64}; ND=${4:-100}
WD=${5:-$(mktemp -d /tmp/vx_scaling.XXXXXX)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=$ROOT/build/bin
export OMPI_MCA_btl=self,vader OMPI_MCA_plm=isolated OMPI_MCA_btl_vader_single_copy_mechanism=none
MPIRUN="mpirun --oversubscribe"
[ "$(id -u)" = 0 ] && MPIRUN="$MPIRUN --allow-run-as-root"
mkdir -p "$WD"; cd "$WD"

/usr/bin/python3 - "$NX" "$NY" "$NZ" "$ND" <<'PY'
import sys
nx, ny, nz, nd = map(int, sys.argv[1:])
h = 50.0
def rows(n, w):
    v = [f"{w:11.3f}"] * n
    return "\n".join(" ".join(v[i:i + 8]) for i in range(0, n, 8)) + "\n"
with open("mesh.txt", "w") as f:
    f.write(f"{nx} {ny} {nz}\n0.0 0.0 0.0\n" + rows(nx, h) + rows(ny, h) + rows(nz, h))
xs = [(i + 0.5) * nx * h / nd for i in range(nd)]
# The data of a 400 m cube of 0.3 g/cm3 whose centre is 500 m below the
# middle of the mesh, taken as a point mass (gz in mGal, positive down), with
# sd 2 % + 0.005 mGal: a target the inversion needs several iterations for.
xc, yc, zc = nx * h / 2, ny * h / 2, -500.0
gm = 6.674e-11 * 300.0 * 400.0**3 * 1e5
with open("obs.grv", "w") as f:
    f.write(f"{nd * nd}\n")
    for y in xs:
        for x in xs:
            dz = 1.0 - zc
            gz = gm * dz / ((x - xc)**2 + (y - yc)**2 + dz**2)**1.5
            f.write(f"{x:12.3f} {y:12.3f} {1.0:10.3f} {gz:12.5e} {0.02 * gz + 0.005:12.5e}\n")
open("vxmatrx.inp", "w").write("mesh.txt\nobs.grv\nnull\nVALUE 1.0\ndaub2\n1 0.05\n0\n")
open("vxrecov.inp", "w").write("1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE -1.0\n"
                               "VALUE 1.0\nnull\nSMOOTH_MOD\nnull\n")
PY

run() {  # label, command...
  local label=$1; shift
  local t0=$(date +%s.%N)
  "$@" > "$label.out" 2> "$label.err" || { echo "$label failed"; tail "$label.out" "$label.err"; exit 1; }
  local t1=$(date +%s.%N)
  local mem=$(grep "Maximum resident" "$label.err" | awk '{printf "%s%.0f", sep, $NF/1024; sep=" "}')
  printf "%-18s %8.1f s   peak MB per rank: %s\n" "$label" "$(echo "$t1 - $t0" | bc)" "$mem"
}
TIME="/usr/bin/time -v"
echo "case: ${NX}x${NY}x${NZ} cells, $((ND * ND)) data, in $WD"
mkdir -p one two; cp mesh.txt obs.grv vxmatrx.inp vxrecov.inp one/; cp mesh.txt obs.grv vxmatrx.inp vxrecov.inp two/
(cd one && run vxmatrx_1x2 $TIME "$B/vxmatrx" vxmatrx.inp 2 && run vxrecov_1x2 $TIME "$B/vxrecov" vxrecov.inp 2)
if [ "${ONE_ONLY:-0}" = 1 ]; then
  echo "one: $(grep -v '^!' one/vxrecov.out | grep -v '^ *$' | tail -1 | awk '{print "iterations", $1, "misfit", $3}')"
  ls -l one/vxrecov.mtx | awk '{printf "matrix file: %.0f MB\n", $5 / 1e6}'
  exit 0
fi
(cd two && run vxmatrx_2x1 $MPIRUN -np 2 -x OMP_NUM_THREADS=1 $TIME "$B/vxmatrx" vxmatrx.inp &&
          run vxrecov_2x1 $MPIRUN -np 2 -x OMP_NUM_THREADS=1 $TIME "$B/vxrecov" vxrecov.inp)
cmp -s <(head -c -$((8 * NX * NY * NZ + 8 + 8 + 4 + 24 * ND * ND + 8)) one/vxrecov.mtx) \
       <(head -c -$((8 * NX * NY * NZ + 8 + 8 + 4 + 24 * ND * ND + 8)) two/vxrecov.mtx) &&
  echo "matrix rows: identical" || echo "matrix rows: DIFFER"
for d in one two; do echo "$d: $(grep -v '^!' $d/vxrecov.out | grep -v '^ *$' | tail -1 | awk '{print "iterations", $1, "misfit", $3}')"; done
