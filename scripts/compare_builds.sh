#!/bin/bash
# compare_builds.sh SRC BIN_A BIN_B
#
# Runs the bundled examples with the programs of two builds (folders of
# executables) and compares every file they write, byte for byte: vxfield (gz,
# and components=gx,gz,gzz), vxmatrx on the survey with its own input, with
# diagnostics on, with NONE and with VX_EXACT_ROWS=1, then vxsynth on each
# matrix.  Elapsed times, dates and the program path in vxfield.log are masked.
# Under mpirun -np 2 too when /usr/bin/mpirun exists.  Then vxrecov on the
# survey (see recov_case).  Prints one line per file that is not identical.
# ONLY=recov runs the vxrecov cases alone.
set -u
SRC=$(realpath "$1"); A=$(realpath "$2"); B=$(realpath "$3"); W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
export OMPI_MCA_btl=self,vader OMPI_MCA_plm=isolated OMPI_MCA_btl_vader_single_copy_mechanism=none OMPI_MCA_rmaps_base_oversubscribe=1
run_case() { # name launcher-prefix
  local name=$1; shift; local pre="$*"
  for side in a b; do
    local bin=$A; [ $side = b ] && bin=$B
    local d=$W/$name/$side; mkdir -p $d
    cp $SRC/examples/field/* $d/ 2>/dev/null; mkdir -p $d/s; cp $SRC/examples/survey/* $d/s/
    (cd $d && $pre $bin/vxfield mesh.txt obs.loc model.den topo.dat > field.out 2>&1; echo "rc $?" >> field.out
     mkdir -p c; cp mesh.txt obs.loc model.den topo.dat c/; cd c
     $pre $bin/vxfield mesh.txt obs.loc model.den topo.dat components=gx,gz,gzz > fieldc.out 2>&1; echo "rc $?" >> fieldc.out)
    (cd $d/s && for v in default diag none exact; do
       mkdir -p $v; cp mesh.txt obs.grv obs.loc topo.dat weights.txt true_model.den $v/
       case $v in
         default) cp vxmatrx.inp $v/m.inp;;
         diag)    sed -e '7s/^0 /1 /' vxmatrx.inp > $v/m.inp;;
         none)    sed -e '5s/^daub2/NONE /' vxmatrx.inp > $v/m.inp;;
         exact)   cp vxmatrx.inp $v/m.inp;;
       esac
       (cd $v; if [ $v = exact ]; then export VX_EXACT_ROWS=1; fi
        $pre $bin/vxmatrx m.inp 2 > matrx.out 2>&1; echo "rc $?" >> matrx.out
        $pre $bin/vxsynth vxrecov.mtx obs.loc true_model.den > synth.out 2>&1; echo "rc $?" >> synth.out)
     done)
  done
  # mask times and dates
  for f in $(cd $W/$name/a && find . -type f | sort); do
    if [ ! -f $W/$name/b/$f ]; then echo "$name: $f missing in b"; continue; fi
    if cmp -s $W/$name/a/$f $W/$name/b/$f; then continue; fi
    if diff -q <(sed -E 's/cpu time:.*//; s/(started|ended) on: .*//; s|^/.*/vxfield |vxfield |' $W/$name/a/$f) <(sed -E 's/cpu time:.*//; s/(started|ended) on: .*//; s|^/.*/vxfield |vxfield |' $W/$name/b/$f) >/dev/null; then
      echo "$name: $f same after masking times"; else echo "$name: $f DIFFERS"; fi
  done
  (cd $W/$name/b && find . -type f | sort) > $W/lb; (cd $W/$name/a && find . -type f | sort) > $W/la
  diff $W/la $W/lb && echo "$name: same file lists ($(wc -l < $W/la) files)"
}
if [ "${ONLY:-}" != recov ]; then
  run_case serial env OMP_NUM_THREADS=2
  if [ -x /usr/bin/mpirun ]; then run_case mpi2 /usr/bin/mpirun --allow-run-as-root --oversubscribe -np 2 -x OMP_NUM_THREADS=1; fi
fi

# vxrecov on the survey's matrix (made by each build's own vxmatrx): the beta
# schedule (mode 1), a fixed beta (mode 2), METHOD hybrid, and the sparse
# stage after the schedule and after the hybrid solve, with a weighting file
# too.  Run stamps (times, dates) masked.
recov_case() { # name launcher-prefix
  local name=$1; shift; local pre="$*"
  for side in a b; do
    local bin=$A; [ $side = b ] && bin=$B
    local d=$W/$name/$side; mkdir -p $d; cp $SRC/examples/survey/* $d/
    (cd $d && $pre $bin/vxmatrx vxmatrx.inp 2 > matrx.out 2>&1
     for v in schedule mode2 hybrid sparse sparse_hybrid weighted; do
       mkdir -p $v; cp obs.grv vxrecov.mtx $v/
       case $v in
         schedule) cp vxrecov.inp $v/r.inp;;
         mode2) sed -e '1s/^1 /2 /' -e '2s/^1.0  0.02/0.5  0.02/' vxrecov.inp > $v/r.inp;;
         hybrid) (cat vxrecov.inp; echo "METHOD hybrid") > $v/r.inp;;
         sparse) (cat vxrecov.inp; echo "SPARSE 0 1 1 1 steps=6") > $v/r.inp;;
         sparse_hybrid) (cat vxrecov.inp; echo "METHOD hybrid"; echo "SPARSE 1 0 0 0 steps=4") > $v/r.inp;;
         weighted) sed -e '12s/^null /w3d.txt /' vxrecov.inp > $v/r.inp; echo "SPARSE 0 0 0 0 steps=3" >> $v/r.inp
           # a 3-D weighting file of the 30 x 30 x 15 mesh: cells, easting, northing, vertical pairs
           awk 'BEGIN { n = 13500 + 13050 + 13050 + 12600; for (i = 0; i < n; ++i) print 1 + (i % 7) * 0.25 }' > $v/w3d.txt;;
       esac
       (cd $v && $pre $bin/vxrecov r.inp > recov.out 2>&1; echo "rc $?" >> recov.out)
     done)
  done
  # (the log's peak memory too: the resident set of one run varies by a few hundred kB)
  local mask='s/cpu time:.*//; s/(started|ended) on: .*//; s/[0-9.]+ m?s(econds)?\b/T/g; s/run identifier: .*//; s/peak memory: .*//'
  for f in $(cd $W/$name/a && find . -type f | sort); do
    if [ ! -f $W/$name/b/$f ]; then echo "$name: $f missing in b"; continue; fi
    if cmp -s $W/$name/a/$f $W/$name/b/$f; then continue; fi
    if diff -q <(sed -E "$mask" $W/$name/a/$f) <(sed -E "$mask" $W/$name/b/$f) >/dev/null; then
      echo "$name: $f same after masking times"; else echo "$name: $f DIFFERS"; fi
  done
  (cd $W/$name/b && find . -type f | sort) > $W/lb; (cd $W/$name/a && find . -type f | sort) > $W/la
  diff $W/la $W/lb && echo "$name: same file lists ($(wc -l < $W/la) files)"
}
recov_case recov env OMP_NUM_THREADS=2
