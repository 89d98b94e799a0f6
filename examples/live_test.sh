#!/usr/bin/env bash
# The demo live on a JACK server of its own: `play` plays the demo's synthetic recording into the
# listening detector, which must find the five events in it; then, with no server, the demo must
# say how to start one.
#
#   live_test.sh BUILD_DIR/examples WAV OUT_DIR
set -euo pipefail
bin=$1
wav=$2
out=$3

# A server name of this run's own, so parallel runs and a desktop's server never meet.
export JACK_DEFAULT_SERVER="zelk-live-test-$$"
server_pid=""
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

jackd --no-realtime -d dummy -r 16000 -p 160 >"$out/jackd.log" 2>&1 &
server_pid=$!
if ! jack_wait -w -t 20 >/dev/null 2>&1; then
  echo "the JACK server did not come up:" >&2
  cat "$out/jackd.log" >&2
  exit 1
fi

# The detector listens on nothing at first; the player connects to it once its port is there.
"$bin/sound_events" --live --port "" --seconds 9 --out "$out" >"$out/live.txt" 2>&1 &
demo_pid=$!
deadline=$((SECONDS + 20))
until jack_lsp 2>/dev/null | grep -qx 'sound_events:in_1'; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "the detector's port did not appear:" >&2
    cat "$out/live.txt" >&2
    exit 1
  fi
  sleep 0.1
done
"$bin/play" "$wav" sound_events:in_1
wait "$demo_pid"
demo_pid=""
cat "$out/live.txt"
grep -q '^5 events found' "$out/live.txt"

# Without a server the demo names the missing server and how to start one.
cleanup
server_pid=""
status=0
"$bin/sound_events" --live >"$out/none.txt" 2>&1 || status=$?
cat "$out/none.txt"
[ "$status" -eq 3 ]
grep -q "no JACK server 'zelk-live-test-$$' is running" "$out/none.txt"
grep -q 'jackd -d dummy -r 16000 -p 160' "$out/none.txt"
echo "live test passed"
