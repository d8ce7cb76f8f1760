#!/usr/bin/env bash
# Runs the guide's two hosts against each other over loopback: the server in
# the background, the client to its end, then SIGTERM for the server. Checks
# what each printed and that both exit 0.
#   run_hosts.sh SERVER_HOST CLIENT_HOST
set -euo pipefail
server=$1
client=$2
work=$(mktemp -d /tmp/zephcom-guide.XXXXXX)
spid=""
finish() {
  if [ -n "$spid" ] && kill -0 "$spid" 2>/dev/null; then kill -KILL "$spid"; wait "$spid" || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "guide: $*" >&2
  echo "--- server output" >&2; cat "$work/server.out" >&2 || true
  echo "--- client output" >&2; cat "$work/client.out" >&2 || true
  exit 1
}
# Waits (at most 20 s) until file holds line; tail follows the file as it grows.
wait_line() {
  timeout 20 grep -q -m1 -F -- "$2" <(tail -n +1 -f "$1") || fail "no line '$2' in $(basename "$1")"
}

mkdir -p "$work/root"
export ORVO=$work/root
export ZEPHCOM_TIME_SCALE=50   # the 3-second close wait, 50 times shorter
# A free port from below the kernel's range of local ports for outgoing
# connections: a port of that range (bind 0) may be taken by a connect
# elsewhere on a busy machine before the server listens on it.
port=$(python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
ports = random.sample(range(20000, low), 100) if low > 20100 else []
for port in ports + [0]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(s.getsockname()[1])
    break
PY
)
: > "$work/client.out"
: > "$work/server.out"   # exists before the background job opens it, for tail

"$server" "$port" > "$work/server.out" 2>&1 &
spid=$!
wait_line "$work/server.out" "server: listening on port $port"

timeout 30 "$client" "$port" > "$work/client.out" 2>&1 || fail "client_host exited $?"
for line in "client: connected to receiver 1" "client: answer ack:ping" \
            "client: broadcast answer ack:everyone" "client: server said welcome"; do
  grep -q -F -- "$line" "$work/client.out" || fail "no line '$line' from the client"
done

wait_line "$work/server.out" "server: client 200 disconnected"
kill -TERM "$spid"
rc=0
wait "$spid" || rc=$?
spid=""
[ "$rc" -eq 0 ] || fail "server_host exited $rc"
for line in "server: client 200 connected" "server: 200 says hello" "server: stopping"; do
  grep -q -F -- "$line" "$work/server.out" || fail "no line '$line' from the server"
done
echo "guide: both hosts ran as the guide says"
