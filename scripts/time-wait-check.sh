#!/usr/bin/env bash
# Runs the tests that open sockets (CTest label "network") of a build folder
# on a loopback crowded with TIME_WAIT entries, as on a busy developer
# machine or CI runner: a helper started here makes short connections to a
# listener of its own and closes each from the client side, so that every
# entry holds an ephemeral port of 127.0.0.1. It keeps the crowd up while the
# tests run (an entry lasts 60 seconds) and is stopped when they end.
#
#   scripts/time-wait-check.sh <build-dir> [more ctest arguments]
#
# TIME_WAIT_SOCKETS sets the size of the crowd (10000). Exits with ctest's
# result, or 2 when the crowd could not be made.
set -euo pipefail

build_dir=${1:?usage: scripts/time-wait-check.sh <build-dir> [ctest arguments]}
shift
crowd=${TIME_WAIT_SOCKETS:-10000}
helper_seconds=1800  # the helper ends by itself after this, whatever happens here

ready_file=$(mktemp)
rm -f "$ready_file"
python3 - "$crowd" "$ready_file" "$helper_seconds" <<'PYTHON' &
import os
import socket
import sys
import threading
import time

crowd, ready_file, helper_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
stop_at = time.monotonic() + helper_seconds

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
port = listener.getsockname()[1]


def serve():
    while True:
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(5)
            try:
                connection.recv(1)  # the client's close: it closed first
            except OSError:
                pass


def connect_and_close():
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass


threading.Thread(target=serve, daemon=True).start()
for _ in range(crowd):
    connect_and_close()
time.sleep(0.5)  # the last closes reach TIME_WAIT

with open(ready_file + ".tmp", "w") as ready:
    ready.write(f"{port}\n")
os.rename(ready_file + ".tmp", ready_file)

# Entries expire after 60 s: renew a sixtieth of the crowd each second.
per_second = max(1, crowd // 60)
while time.monotonic() < stop_at:
    started = time.monotonic()
    for _ in range(per_second):
        connect_and_close()
    time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
PYTHON
helper_pid=$!

stop_helper() {
  kill "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  rm -f "$ready_file" "$ready_file.tmp"
}
trap stop_helper EXIT

for _ in $(seq 1200); do
  [[ -s $ready_file ]] && break
  kill -0 "$helper_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $ready_file ]]; then
  echo "time-wait-check: the TIME_WAIT helper did not get ready" >&2
  exit 2
fi

helper_port=$(<"$ready_file")
ours=$(ss -tan state time-wait "( dport = :$helper_port )" | tail -n +2 | wc -l)
echo "time-wait-check: $(ss -tan state time-wait | wc -l) lines from 'ss -tan state time-wait | wc -l'" \
  "($ours of them to the helper's listener 127.0.0.1:$helper_port)"
if (( ours < crowd * 9 / 10 )); then
  echo "time-wait-check: only $ours TIME_WAIT entries of $crowd" >&2
  exit 2
fi

status=0
ctest --test-dir "$build_dir" -L network -j 3 --output-on-failure "$@" || status=$?
echo "time-wait-check: $(ss -tan state time-wait | wc -l) lines from 'ss -tan state time-wait | wc -l' after the tests"
exit "$status"
