#!/usr/bin/env bash
# The detector split across two processes over DDS finds the events the program finds in the same
# recording: sound_events_decide.yaml, started first, reads the feature streams that
# sound_events_features.yaml writes, and the rows it prints, without their wall-clock time stamps,
# must be the program's. With SOUND_EVENTS_DDS the two processes are that program's two roles
# (--role decide, --role features) instead of zelk-launch and the network files.
#
#   dds_test.sh ZELK_LAUNCH SOUND_EVENTS PLUGIN_DIR NETWORK_DIR WAV OUT_DIR [SOUND_EVENTS_DDS]
#
# Cyclone stays on the loopback interface, in a domain of this test's own (from its pid), as in
# the DDS library's tests. Each process runs under `timeout`, and a failing one takes the other
# down with it, so the test never hangs.
set -euo pipefail
launch=$1
program=$2
plugins=$3
networks=$4
wav=$5
out=$6
cxx=${7:-}
mkdir -p "$out"

export CYCLONEDDS_URI='<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>'
export ZELK_PLUGIN_PATH=$plugins
# Under ThreadSanitizer, the reports from inside Cyclone are left out (see dds/tsan.supp); other
# builds ignore the variable.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")/.." && pwd)/dds/tsan.supp"
domain=$(($$ % 230))
domains=()
for node in level zcr flatness peak_hz; do
  domains+=(--set "$node.DOMAIN=$domain")
done

# shellcheck source=event_rows.sh
. "$(dirname "$0")/event_rows.sh"

"$program" --out "$out" "$wav" >"$out/program.txt"

decide_pid=
cleanup() {
  if [ -n "$decide_pid" ] && kill -0 "$decide_pid" 2>/dev/null; then
    kill "$decide_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ -n "$cxx" ]; then
  decide=("$cxx" --role decide --domain "$domain")
  features=("$cxx" --role features --domain "$domain" "$wav")
else
  decide=("$launch" "$networks/sound_events_decide.yaml" "${domains[@]}")
  features=("$launch" "$networks/sound_events_features.yaml" --set "audio.FILE=$wav"
    "${domains[@]}")
fi

# Each side under a deadline of its own.
timeout -k 5 90 "${decide[@]}" >"$out/decide.txt" 2>"$out/decide-errors.txt" &
decide_pid=$!
if ! timeout -k 5 60 "${features[@]}" >"$out/features.txt" 2>&1; then
  echo "the features process failed:" >&2
  cat "$out/features.txt" >&2
  exit 1
fi
status=0
wait "$decide_pid" || status=$?
decide_pid=
if [ "$status" -ne 0 ]; then
  echo "the decision process failed (status $status):" >&2
  cat "$out/decide.txt" "$out/decide-errors.txt" >&2
  exit 1
fi

same_events "$out/program.txt" "$out/decide.txt" "the two processes over DDS"
