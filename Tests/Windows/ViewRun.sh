#!/bin/bash
# olm-capture.exe view as a user runs it under Wine, spoken to over HTTP:
#   ViewRun.sh <launcher> <olm-capture.exe> <scratch folder> <case>
# serve          prints its address, serves the page and the API there (an
#                action included), and stops cleanly on Ctrl-C with 130;
# port-in-use    a second view on the first one's port is refused with 2;
# all-addresses  with --listen 0.0.0.0 prints a loopback address that
#                answers, and warns.
# Ctrl-C is SIGINT to the Wine process, which Wine hands to the program as
# a console Ctrl-C event.
set -u
run=$1 capture=$2 work=$3 case=$4
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

fail() {
  echo "FAIL ($case): $*"
  for file in out-*.txt err-*.txt; do [ -f "$file" ] && { echo "--- $file"; cat "$file"; }; done
  [ -n "${pids:-}" ] && kill -KILL $pids 2>/dev/null
  exit 1
}

# Starts a view with the given options as number n; its pid in pid_n.
pids=""
start() {
  local n=$1
  shift
  "$run" "$capture" view "$@" >"out-$n.txt" 2>"err-$n.txt" &
  eval "pid_$n=$!"
  pids="$pids $!"
}

# Waits (generously: Wine starts slowly on a busy machine) for view n to
# print its address; sets port.
wait_for_address() {
  local n=$1 pid
  eval "pid=\$pid_$n"
  for _ in $(seq 1 240); do
    port=$(sed -n 's#.*open http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "out-$n.txt" | head -1)
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "view $n ended before printing its address"
    sleep 0.5
  done
  fail "view $n printed no address"
}

# One request on a connection of its own; the answer in answer.
request() {
  answer=""
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
  printf '%s' "$1" >&3
  answer=$(timeout 30 cat <&3 | tr -d '\r')
  exec 3<&- 3>&-
}
get() {
  request "GET $1 HTTP/1.1"$'\r\n'"Host: 127.0.0.1"$'\r\n'"Connection: close"$'\r\n\r\n'
}
expect_answer() {
  case "$answer" in
  "HTTP/1.1 $1"*"$2"*) ;;
  *) fail "expected $1 with \"$2\", got: ${answer:0:400}" ;;
  esac
}

# Ctrl-C, then the clean stop's status.
interrupt() {
  local n=$1 pid status
  eval "pid=\$pid_$n"
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" = 130 ] || fail "view $n stopped with $status after Ctrl-C, not 130"
  grep -q "olm-capture view: stopped" "out-$n.txt" || fail "view $n did not stop cleanly"
}

case $case in
serve)
  start 1 --plugin nitgen --port 0
  wait_for_address 1
  get /
  expect_answer 200 "<title>olm-capture view</title>"
  get /api/state
  expect_answer 200 '"id":"nitgen"'
  request "POST /api/sim/attach?plugin=nitgen HTTP/1.1"$'\r\n'"Host: 127.0.0.1"$'\r\n'"X-Olm-View: 1"$'\r\n'"Content-Length: 0"$'\r\n'"Connection: close"$'\r\n\r\n'
  expect_answer 200 '"devices":[{'
  interrupt 1
  ;;
port-in-use)
  start 1 --plugin nitgen --port 0
  wait_for_address 1
  "$run" "$capture" view --plugin nitgen --port "$port" >out-2.txt 2>err-2.txt
  status=$?
  [ "$status" = 2 ] || fail "a second view on port $port exited with $status, not 2"
  grep -q "error: --port: port $port is in use on 127.0.0.1" err-2.txt || fail "the second view does not say the port is in use"
  get /api/state
  expect_answer 200 '"id":"nitgen"'
  interrupt 1
  ;;
all-addresses)
  start 1 --plugin nitgen --port 0 --listen 0.0.0.0
  wait_for_address 1
  get /api/state
  expect_answer 200 '"id":"nitgen"'
  grep -q "0\.0\.0\.0" out-1.txt && fail "the address printed is the wildcard one"
  grep -q "warning: listening on 0.0.0.0" err-1.txt || fail "no warning that other machines can drive the readers"
  interrupt 1
  ;;
*)
  fail "no such case"
  ;;
esac
echo "view $case: passed"
