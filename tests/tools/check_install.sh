#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the installed layout
# as a user meets it:
# - every relative link of the installed Markdown pages (README.md, docs/,
#   examples/) names a file that is installed;
# - the installed examples/survey/make_survey.sh runs with the installed
#   programs (none on PATH) and remakes the bundled survey's files in a
#   folder of the user's choice.
# Usage: check_install.sh <build-dir> <source-dir>
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
doc=$prefix/share/doc/vorlex
fail=0

[ -f "$doc/README.md" ] || { echo "README.md not installed in $doc"; exit 1; }
while IFS= read -r page; do
  dir=$(dirname "$page")
  # ](target) or ](target#anchor), web links excepted.
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:* | '#'* | '') continue ;; esac
    path=${target%%#*}
    if [ ! -e "$dir/$path" ]; then
      echo "broken link in ${page#"$doc"/}: $target"
      fail=1
    fi
  done < <(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//')
done < <(find "$doc" -name '*.md')

script=$doc/examples/survey/make_survey.sh
[ -x "$script" ] || { echo "make_survey.sh not installed executable"; exit 1; }
out=$tmp/survey
if ! PATH=/usr/bin:/bin "$script" "$out" >"$tmp/make_survey.console" 2>&1; then
  echo "installed make_survey.sh failed:"
  cat "$tmp/make_survey.console"
  exit 1
fi
# The files of vxsurvey make byte for byte; those computed by vxfield and
# vxweight (whose last digits may follow the build type) line for line.
for f in mesh.txt topo.dat obs.loc true_model.den vxmatrx.inp vxrecov.inp; do
  if ! cmp -s "$out/$f" "$src/examples/survey/$f"; then
    echo "make_survey.sh: $f differs from examples/survey/$f"
    fail=1
  fi
done
for f in true_data.grv obs.grv weights.txt; do
  if [ ! -f "$out/$f" ] || [ "$(wc -l <"$out/$f")" != "$(wc -l <"$src/examples/survey/$f")" ]; then
    echo "make_survey.sh: $f missing or not as long as examples/survey/$f"
    fail=1
  fi
done
exit $fail
