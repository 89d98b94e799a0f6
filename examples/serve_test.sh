#!/usr/bin/env bash
# The demo served: `sound_events --serve` runs its recording again and again at the audio's own
# rate while a studio serves it, its page answers with the token and refuses without, and a
# signal ends it as Ctrl-C does (status 130). No desktop: the URL is printed.
#
#   serve_test.sh SOUND_EVENTS OUT_DIR
set -euo pipefail
demo=$1
out=$2
mkdir -p "$out"

demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null || true
}
trap cleanup EXIT

env -u DISPLAY -u WAYLAND_DISPLAY "$demo" --serve 127.0.0.1:0 --out "$out" \
  >"$out/serve.txt" 2>"$out/serve.err" &
demo_pid=$!

# Waits (at most $2 seconds) until file $1 holds a line matching $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -qE "$3" "$1"; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$demo_pid" 2>/dev/null; then
      echo "no line matching '$3' in $1:" >&2
      cat "$out/serve.txt" "$out/serve.err" >&2
      exit 1
    fi
    sleep 0.1
  done
}

url_line='zelk studio: http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$'
wait_for "$out/serve.err" 20 "$url_line"
url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}' "$out/serve.err" | head -1)
port=${url#http://127.0.0.1:}
port=${port%%/*}
token=${url#*token=}

# The status code of GET $1 on the studio's port.
status_of() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" "$port" >&3
  local line
  read -r -t 10 line <&3 || true
  exec 3<&-
  echo "$line" | cut -d' ' -f2
}
[ "$(status_of "/?token=$token")" = 200 ] || { echo "the token did not open the page" >&2; exit 1; }
[ "$(status_of /)" = 403 ] || { echo "no token: not refused" >&2; exit 1; }
grep -qF "open the page: $url" "$out/serve.txt" || { echo "the URL was not printed" >&2; exit 1; }

# Two whole runs, each paced at the recording's own rate (6 s).
wait_for "$out/serve.txt" 40 '^run 2: 5 events$'
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
if [ "$status" -ne 130 ]; then
  echo "the demo ended with status $status, not 130:" >&2
  cat "$out/serve.txt" "$out/serve.err" >&2
  exit 1
fi
echo "the served demo ran its recording twice in real time and ended on the signal"
