#!/usr/bin/env bash
# Runs the bundled survey example (examples/survey) from matrix to model:
#   vxmatrx -> vxrecov.mtx, vxrecov -> vxrecov_NNN.den/.pre, vxsynth with the
#   final model, vxvtk for the final and the true model, vxreport for the
#   HTML report of the run, then a summary.
# Builds every program of the suite first (incremental when the build exists),
# so that the user guide's next steps (vxfield, vxweight, vxsurvey, ...) work
# from the same build, and the Python module when the build has one.
#
# Usage: scripts/run_example.sh
# Environment: VX_BUILD_DIR  build directory (default build/, made with the
#                            release preset when missing)
#              VX_RUN_DIR    scratch directory (default <build>/example-run)
#              VX_THREADS    threads for vxmatrx and vxrecov (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VX_BUILD_DIR:-$root/build}
threads=${VX_THREADS:-2}
progs=(vxfield vxmatrx vxrecov vxsynth vxweight vxvtk vxsurvey vxreport)

if [ -z "${VX_BUILD_DIR:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || (cd "$root" && cmake --preset release >/dev/null)
fi
if grep -q '^VX_PYTHON:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  progs+=(_vorlex)
fi
echo " building ${progs[*]} in $build ..."
if [ -z "${VX_BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --build --preset release --target "${progs[@]}" >/dev/null)
else
  cmake --build "$build" -j2 --target "${progs[@]}" >/dev/null
fi
bin=$build/bin

run=${VX_RUN_DIR:-$build/example-run}
rm -rf "$run"
mkdir -p "$run"
src=$root/examples/survey
cp "$src"/{mesh.txt,topo.dat,obs.loc,obs.grv,true_model.den,true_data.grv,weights.txt,vxmatrx.inp,vxrecov.inp} "$run"/
cd "$run"

# Runs one program with its console output in <name>.console; on failure
# shows the end of it and stops.
step() {
  local name=$1
  shift
  echo " running $name $* ..."
  if ! "$bin/$name" "$@" >"$name.console" 2>&1; then
    echo " $name failed; the end of $run/$name.console:"
    tail -n 15 "$name.console"
    exit 1
  fi
}

start=$(date +%s)
step vxmatrx vxmatrx.inp "$threads"
step vxrecov vxrecov.inp "$threads"
last_den=$(ls vxrecov_[0-9]*.den | sort | tail -n 1)
last_pre=${last_den%.den}.pre
step vxsynth vxrecov.mtx obs.grv "$last_den"
step vxvtk mesh.txt "$last_den" topo.dat name=density
step vxvtk mesh.txt true_model.den topo.dat name=density out=true_model.vtr
step vxreport . true=true_model.den
end=$(date +%s)

# ---- summary -------------------------------------------------------------------
iterations=$(ls vxrecov_[0-9]*.den | wc -l)
misfit=$(awk '!/^!/ && NF >= 10 {m = $3} END {print m}' vxrecov.out)
target=$(awk '/target data misfit/ {print $2}' vxrecov.out)
ratio=$(awk -F: '/Compression   ratio/ {gsub(/ /, "", $2); print $2}' vxmatrx.log)
comp_err=$(awk -F: '/achieved relative error/ {gsub(/ /, "", $2); print $2}' vxmatrx.log)
# vxsynth with the final model against the last predicted-data file of vxrecov.
synth_diff=$(awk 'FNR == 1 {f++; next} f == 1 {p[FNR] = $4; next} f == 2 {d = $4 - p[FNR]; if (d < 0) d = -d; if (d > m) m = d} END {printf "%.2e", m}' "$last_pre" vxsynth.grv)
ndata=$(awk '!/^!/ {print $1; exit}' obs.grv)

cat <<EOF

 ================================================================
  VORLEX survey example finished in $((end - start)) s
 ================================================================
  data                  : $ndata (400 surface, 5 borehole)
  iterations            : $iterations
  final misfit          : $misfit (target $target = chifact 1 x $ndata data)
  compression ratio     : $ratio (achieved relative error $comp_err)
  vxsynth vs $last_pre : largest difference $synth_diff mGal
  final model           : $run/$last_den
  predicted data        : $run/$last_pre (and vxsynth.grv)
  iteration summary     : $run/vxrecov.out
  HTML report           : $run/vxrecov_report.html
                          (open it in a browser: file://$run/vxrecov_report.html)
  ParaView files        : $run/${last_den%.den}.vtr (recovered)
                          $run/true_model.vtr (true model)
  Open them with:  paraview $run/${last_den%.den}.vtr $run/true_model.vtr
  (cell array "density" in g/cm3, elevation up, air cells hidden;
   use a Threshold or Clip filter to look inside)
 ================================================================
EOF
