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

# shellcheck source=event_rows.sh
. "$(dirname "$0")/event_rows.sh"

"$program" --out "$out" "$wav" >"$out/program.txt"
ZELK_PLUGIN_PATH=$plugins "$launch" "$network" --set "audio.FILE=$wav" --metrics \
  >"$out/launch.txt"

same_events "$out/program.txt" "$out/launch.txt" zelk-launch
