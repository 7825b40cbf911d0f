#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack, unpacks it into a
# scratch root with dpkg-deb and runs what it installed: vxfield on the
# field example and "import vorlex" from the unpacked dist-packages.
#
# Usage: check_package.sh <build-dir> <source-dir>
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlex-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The README's command of the field example, run as printed from the top of
# a tree laid out like the source (its examples/ and build/bin/ are links to
# the real ones): its outputs land in build/field-run, none in examples/.
top=$scratch/top
mkdir -p "$top/build"
ln -s "$src/examples" "$top/examples"
ln -s "$build/bin" "$top/build/bin"
before=$(ls -A "$src/examples/field")
cmd=$(awk '/^```sh$/ {code = 1; text = ""; next} /^```$/ {if (code && text ~ /examples\/field\/mesh.txt/) print text; code = 0; next}
           code {sub(/\\$/, ""); text = text $0}' "$src/README.md")
[ -n "$cmd" ] || { echo "no field example command in README.md"; exit 1; }
(cd "$top" && bash -c "$cmd" >/dev/null)
[ -f "$top/build/field-run/vxfield.grv" ] || { echo "the README's field command wrote no build/field-run/vxfield.grv"; exit 1; }
[ "$(ls -A "$src/examples/field")" = "$before" ] || { echo "the README's field command wrote into examples/field"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"
  exit 1
}
deb=$(ls "$scratch"/pkg/vorlex_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Depends
dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root

for prog in vxfield vxmatrx vxrecov vxsynth vxweight vxvtk vxsurvey vxreport; do
  [ -x "$root/usr/bin/$prog" ] || { echo "missing /usr/bin/$prog in the package"; exit 1; }
done
[ -f "$root/usr/share/doc/vorlex/docs/python.md" ] || { echo "missing docs in the package"; exit 1; }

# The examples are the tracked files of examples/, nothing a run left there.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  packaged=$(cd "$root/usr/share/doc/vorlex" && find examples -type f | sort)
  tracked=$(git -C "$src" ls-files examples | sort)
  [ "$packaged" = "$tracked" ] || {
    echo "the package's examples are not the tracked files of examples/:"
    diff <(echo "$tracked") <(echo "$packaged")
    exit 1
  }
  [ -x "$root/usr/share/doc/vorlex/examples/survey/make_survey.sh" ] || { echo "make_survey.sh lost its execute bit"; exit 1; }
fi

run=$scratch/run
mkdir -p "$run"
cp "$src"/examples/field/{mesh.txt,obs.loc,model.den,topo.dat} "$run"/
(cd "$run" && "$root/usr/bin/vxfield" mesh.txt obs.loc model.den topo.dat >console.txt)
[ "$(awk 'NR == 1 {print $1}' "$run/vxfield.grv")" = "74" ] || { echo "vxfield.grv has no 74 data"; exit 1; }

PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 - "$root" "$run" <<'PY'
import sys
import vorlex
root, run = sys.argv[1], sys.argv[2]
assert vorlex.__file__.startswith(root), vorlex.__file__
mesh = vorlex.read_mesh(run + "/mesh.txt")
loc, gz = vorlex.read_predicted(run + "/vxfield.grv")
gz_py = vorlex.forward(mesh, loc, vorlex.read_model(run + "/model.den", mesh), topography=run + "/topo.dat")
assert ["%14.6E" % v for v in gz_py] == ["%14.6E" % v for v in gz]
print("installed vorlex:", vorlex.__file__)
PY
echo "package OK"
