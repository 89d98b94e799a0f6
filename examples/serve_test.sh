#!/usr/bin/env bash
# The demo served: `sound_events --serve` runs its recording again and again at the audio's own
# rate while a studio serves it, its page answers with the token and refuses without, and a
# signal ends it as Ctrl-C does (status 130). No desktop: the URL is printed. Then, with the
# default port taken, it says so and serves on a free one; and on a desktop the browser is handed
# a private page that leads on to the URL, so the token never shows on a command line.
#
#   serve_test.sh SOUND_EVENTS OUT_DIR
set -euo pipefail
demo=$1
out=$2
mkdir -p "$out"

demo_pid=""
holder_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null || true
  [ -n "$holder_pid" ] && kill -KILL "$holder_pid" 2>/dev/null || true
}
trap cleanup EXIT

env -u DISPLAY -u WAYLAND_DISPLAY "$demo" --serve 127.0.0.1:0 --out "$out" \
  >"$out/serve.txt" 2>"$out/serve.err" &
demo_pid=$!

# Waits (at most $2 seconds) until file $1 holds a line matching $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -qsE "$3" "$1"; do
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

# The default port held by someone else (this script, or whoever holds it already).
python3 -c '
import socket, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", 8765))
    s.listen()
except OSError:
    pass
print("held", flush=True)
time.sleep(120)
' </dev/null >"$out/holder.txt" 2>&1 &
holder_pid=$!
wait_for_holder=$((SECONDS + 20))
until grep -q held "$out/holder.txt"; do
  [ $SECONDS -lt $wait_for_holder ] || { echo "the port holder did not start" >&2; exit 1; }
  sleep 0.1
done
# The redirections truncate in the background child: without this the waits below could read
# the previous run's lines first.
rm -f "$out/serve.txt" "$out/serve.err"
env -u DISPLAY -u WAYLAND_DISPLAY "$demo" --serve --out "$out" \
  >"$out/serve.txt" 2>"$out/serve.err" &
demo_pid=$!
wait_for "$out/serve.err" 20 "$url_line"
grep -qF "sound_events: zelk studio: cannot listen on 127.0.0.1:8765" "$out/serve.err" &&
  grep -qF "; serving on a free port instead" "$out/serve.err" ||
  { echo "the taken default port was not said:" >&2; cat "$out/serve.err" >&2; exit 1; }
if grep -qE 'http://127\.0\.0\.1:8765/' "$out/serve.err"; then
  echo "served on the taken port:" >&2
  cat "$out/serve.err" >&2
  exit 1
fi
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
[ "$status" -eq 130 ] || { echo "the demo ended with status $status, not 130" >&2; exit 1; }
# A desktop: the browser is handed a private page that leads on to the URL, never the token on
# its command line (which every user of the machine may read).
fake_bin="$out/fake-bin"
mkdir -p "$fake_bin"
rm -f "$out/xdg-open.txt"
cat >"$fake_bin/xdg-open" <<EOS
#!/bin/sh
{ echo "args: \$*"; cat "\$1"; stat -c '%a' "\$(dirname "\$1")"; } >"$out/xdg-open.txt"
EOS
chmod +x "$fake_bin/xdg-open"
rm -f "$out/serve.txt" "$out/serve.err"
DISPLAY=:99 PATH="$fake_bin:$PATH" "$demo" --serve 127.0.0.1:0 --out "$out" \
  >"$out/serve.txt" 2>"$out/serve.err" &
demo_pid=$!
wait_for "$out/serve.err" 20 "$url_line"
url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}' "$out/serve.err" | head -1)
deadline=$((SECONDS + 20))
until [ -s "$out/xdg-open.txt" ] && [ "$(wc -l <"$out/xdg-open.txt")" -ge 3 ]; do
  [ $SECONDS -lt $deadline ] || { echo "xdg-open was not called" >&2; exit 1; }
  sleep 0.1
done
page=$(sed -n 's/^args: //p' "$out/xdg-open.txt")
if sed -n 1p "$out/xdg-open.txt" | grep -q token; then
  echo "the token is on xdg-open's command line" >&2
  exit 1
fi
grep -qF "url=$url\"" "$out/xdg-open.txt" || { echo "the page does not lead to $url" >&2; exit 1; }
[ "$(sed -n 3p "$out/xdg-open.txt")" = 700 ] || { echo "the page's directory is not private" >&2; exit 1; }
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
[ "$status" -eq 130 ] || { echo "the demo ended with status $status, not 130" >&2; exit 1; }
[ ! -e "$page" ] || { echo "the page $page outlived the demo" >&2; exit 1; }

echo "the served demo ran its recording twice in real time and ended on the signal"
