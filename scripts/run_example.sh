#!/usr/bin/env bash
# Runs the bundled survey example (examples/survey) from matrix to model:
#   vxmatrx -> vxrecov.mtx, vxrecov -> vxrecov_NNN.den/.pre, vxsynth with the
#   final model, vxvtk for the final and the true model, vxreport for the
#   HTML report of the run, then a summary.
# Builds every program of the suite first (incremental when the build exists),
# so that the user guide's next steps (vxfield, vxweight, vxsurvey, ...) work
# from the same build, and the Python module when the build has one.
#
# Usage: scripts/run_example.sh [--compact]
#   --compact  afterwards, runs the compact (sparse) stage in <run>/compact
#              with the smooth stage by METHOD hybrid, the model resolution
#              and the prior ensemble, and writes its report there (about
#              half a minute more)
# Environment: VX_BUILD_DIR  build directory (default build/, made with the
#                            release preset when missing)
#              VX_RUN_DIR    scratch directory (default <build>/example-run)
#              VX_THREADS    threads for vxmatrx and vxrecov (default 2)
set -euo pipefail
compact=0
for arg in "$@"; do
  case $arg in
    --compact) compact=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "ERROR: unknown option $arg (scripts/run_example.sh [--compact])" >&2
      exit 1
      ;;
  esac
done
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
step vxsynth vxrecov.mtx obs.grv "$last_den"
step vxvtk mesh.txt "$last_den" topo.dat name=density
step vxvtk mesh.txt true_model.den topo.dat name=density out=true_model.vtr
step vxreport . true=true_model.den
end=$(date +%s)

# ---- summary (from the files of the run) --------------------------------------
bash "$root/scripts/example_summary.sh" "$run" $((end - start))

# ---- the compact stage, its resolution and its prior ensemble (--compact) -------
if [ "$compact" = 1 ]; then
  mkdir -p compact
  # The matrix run's files too: the report takes the topography and the
  # depth of investigation from them.
  cp mesh.txt topo.dat obs.loc obs.grv true_model.den weights.txt vxmatrx.inp vxmatrx.log sensitivity.txt \
    vxrecov.mtx compact/
  # The twelve lines of the bundled control file, then the keyword lines.
  head -n 12 vxrecov.inp >compact/vxrecov.inp
  printf 'SPARSE 0 0 0 0\nMETHOD hybrid\nRESOLUTION\nENSEMBLE\n' >>compact/vxrecov.inp
  cd compact
  step vxrecov vxrecov.inp "$threads"
  step vxreport . true=true_model.den
  echo
  grep -E '^(Model resolution|Ensemble:|   Sparse model|WARNING)' vxrecov.console || true
  echo "  compact run           : $run/compact (vxrecov_resolution.den, vxrecov_ens_*.den, vxrecov_ensemble.txt)"
  echo "  its HTML report       : file://$run/compact/vxrecov_report.html"
  echo "                          (sections Resolution and Prior ensemble)"
fi
