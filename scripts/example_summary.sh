#!/usr/bin/env bash
# The summary that scripts/run_example.sh prints at the end of the survey
# example, from the files of the run directory alone:
#   vxmatrx.log    data counts, compression ratio and achieved error
#   vxrecov.out    the last iteration, its misfit and the target
#   vxrecov_NNN.pre (the last) and vxsynth.grv: the largest difference of
#                  the predicted data, datum by datum
#
# Usage: scripts/example_summary.sh RUN_DIR [SECONDS]
#   SECONDS: the run time to print (left out when not given)
set -euo pipefail
run=${1:?usage: example_summary.sh RUN_DIR [SECONDS]}
seconds=${2:-}
cd "$run"
run=$(pwd)

last_den=$(ls vxrecov_[0-9]*.den | sort | tail -n 1)
last_pre=${last_den%.den}.pre

# A datum line of a data file holds at least four numbers; comment lines
# ("!"), the count line ("N  !! # of data", or a run identifier before it)
# and component lines are not data.  Data are matched by their position
# among the data lines, never by line number.
data_awk='
function isnum(s) { return s ~ /^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$/ }
FILENAME != file { file = FILENAME; f++; n = 0 }
/^[ \t]*!/ { next }
NF >= 4 && isnum($1) && isnum($2) && isnum($3) && isnum($4) { n++; count[f] = n; value[f, n] = $4 }
'
# Largest |vxsynth - last predicted| in the data, "n/a (...)" when the files
# do not hold the same number of data.
synth_diff=$(awk "$data_awk"'
END {
  if (count[1] != count[2] || count[1] == 0) { printf "n/a (%d and %d data)", count[1], count[2]; exit }
  m = 0
  for (q = 1; q <= count[1]; q++) { d = value[2, q] - value[1, q]; if (d < 0) d = -d; if (d > m) m = d }
  printf "%.2e", m
}' "$last_pre" vxsynth.grv)
ndata=$(awk "$data_awk"' END { print count[1] + 0 }' "$last_pre")

# Iteration lines of vxrecov.out: not comments, 11 numbers (a comment may follow).
last_row=$(awk '!/^[ \t]*!/ && NF >= 11 {row = $0} END {print row}' vxrecov.out)
iterations=$(echo "$last_row" | awk '{print $1}')
misfit=$(echo "$last_row" | awk '{print $3}')
target=$(awk '/!! target data misfit/ {for (q = 1; q <= NF; q++) if ($q != "!") {print $q; exit}}' vxrecov.out)
chifact=$(awk '/!! mode, chifact/ {n = 0; for (q = 1; q <= NF; q++) if ($q != "!" && ++n == 2) {print $q + 0; exit}}' vxrecov.out)
fact() { awk -F: -v label="$1" '$1 ~ label {v = $2; gsub(/^ +| +$/, "", v); print v; exit}' vxmatrx.log; }
ratio=$(fact 'Compression +ratio')
comp_err=$(fact 'achieved relative error')
surface=$(fact '# of surface +data')
borehole=$(fact '# of borehole data')

echo
echo " ================================================================"
if [ -n "$seconds" ]; then
  echo "  VORLEX survey example finished in $seconds s"
else
  echo "  VORLEX survey example"
fi
cat <<EOF
 ================================================================
  data                  : $ndata (${surface:-?} surface, ${borehole:-?} borehole)
  iterations            : $iterations
  final misfit          : $misfit (target ${target:-none} = chifact ${chifact:-?} x $ndata data)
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
