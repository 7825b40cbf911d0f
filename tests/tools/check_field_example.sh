#!/usr/bin/env bash
# The survey-import example runs from its script with the programs of the
# build, in a scratch folder, to a model that reaches its target misfit, and
# leaves nothing in the source tree.  Skipped (status 77) when the machine
# lacks GDAL's Python bindings or the build lacks PROJ or GDAL.
# Usage: check_field_example.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 src=$2
if ! /usr/bin/python3 -c 'from osgeo import gdal' >/dev/null 2>&1; then
  echo "SKIP: GDAL's Python bindings (python3-gdal) are not installed"; exit 77
fi
if ! grep -q '^VX_PROJ:BOOL=ON' "$build/CMakeCache.txt" || ! grep -q '^VX_GDAL:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "SKIP: this build has no PROJ or no GDAL"; exit 77
fi
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
before=$(cd "$src/examples/field/survey_import" && ls -A | sort)
if ! VX_BIN_DIR=$build/bin "$src/examples/field/survey_import/run.sh" "$work/run" > "$work/console.txt" 2>&1; then
  cat "$work/console.txt"; echo "FAIL: run.sh ended with an error"; exit 1
fi
fail=0
grep -q "Target misfit reached." "$work/console.txt" || { echo "FAIL: the target misfit was not reached"; fail=1; }
for f in obs.grv mesh.txt topo.dat weights.txt vxrecov.mtx vxrecov_report.html; do
  [ -s "$work/run/$f" ] || { echo "FAIL: $f missing"; fail=1; }
done
grep -q "^! coordinates projected from EPSG:4326" "$work/run/obs.grv" || { echo "FAIL: no projection comment"; fail=1; }
after=$(cd "$src/examples/field/survey_import" && ls -A | sort)
[ "$before" = "$after" ] || { echo "FAIL: the run wrote into the source tree"; fail=1; }
[ $fail = 0 ] || cat "$work/console.txt"
exit $fail
