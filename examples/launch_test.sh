#!/usr/bin/env bash
# The detector's network file run by zelk-launch finds the events the program finds in the same
# recording: the rows of both, without their wall-clock time stamps, must be the same.
#
#   launch_test.sh ZELK_LAUNCH SOUND_EVENTS PLUGIN_DIR NETWORK_FILE WAV OUT_DIR
set -euo pipefail
launch=$1
program=$2
plugins=$3
network=$4
wav=$5
out=$6
mkdir -p "$out"

# An event row: its number, then start, end, duration, level and frequency; the last column is
# the time stamp.
rows() { grep -E '^ +[0-9]+ +[0-9]+\.[0-9]{3} ' | awk '{ $NF = ""; print }'; }

"$program" --out "$out" "$wav" >"$out/program.txt"
ZELK_PLUGIN_PATH=$plugins "$launch" "$network" --set "audio.FILE=$wav" --metrics \
  >"$out/launch.txt"

rows <"$out/program.txt" >"$out/program-rows.txt"
rows <"$out/launch.txt" >"$out/launch-rows.txt"
count=$(wc -l <"$out/program-rows.txt")
if [ "$count" -eq 0 ]; then
  echo "the program found no events:" >&2
  cat "$out/program.txt" >&2
  exit 1
fi
if ! diff "$out/program-rows.txt" "$out/launch-rows.txt"; then
  echo "zelk-launch found other events than the program (above: < program, > zelk-launch)" >&2
  exit 1
fi
echo "zelk-launch found the program's $count events"
