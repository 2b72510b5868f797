#!/usr/bin/env bash
# Nothing of ours may listen beyond loopback: not a test's daemon, broker or
# server, and not a broker's system service that an install started.
#   listeners.sh record FILE   note the listeners beyond loopback (before the tests)
#   listeners.sh check FILE    fail, naming each listener beyond loopback that is ours
set -euo pipefail
mode=${1:?usage: listeners.sh record|check FILE}
file=${2:?usage: listeners.sh record|check FILE}

# Ours wherever they come from: the daemon, roverctl, the test programs, the brokers
# (ejabberd runs in beam.smp, beside Erlang's port mapper).
ours='^(roverd|roverctl|e2e_tests|unit_.*|.*_bench|fuzz_.*|mosquitto|beam\.smp|epmd)$'
# Programs the tests also start, which the machine may run of its own: ours when the
# listener is new since the tests began. (Any new one would also catch the desktop's
# own programs, which open and close sockets at any time.)
helpers='^(python3.*|openssl|socat|nc|ncat|chromium|chrome|chromedriver|qemu-.*|vde_switch)$'
# Where ss cannot name the process (another user's, without root): the brokers' own ports.
broker_ports=' 1883 8883 4369 5222 5269 5280 5443 '

# One line per listening TCP or bound UDP socket beyond loopback: "PROTO ADDR:PORT PROGRAM PID"
# (PROGRAM and PID "-" when ss cannot tell).
beyond_loopback() {
    ss -H -l -n -t -u -p | awk '{
        local = $5; port = local; sub(/.*:/, "", port)
        addr = substr(local, 1, length(local) - length(port) - 1)
        gsub(/[][]/, "", addr); sub(/%.*/, "", addr)
        if (addr ~ /^127\./ || addr == "::1" || addr ~ /^::ffff:127\./) next
        prog = "-"; pid = "-"
        if (match($0, /users:\(\("[^"]*",pid=[0-9]+/)) {
            split(substr($0, RSTART, RLENGTH), f, "\"")
            prog = f[2]; pid = f[3]; sub(/.*=/, "", pid)
        }
        print $1, addr ":" port, prog, pid
    }' | sort -u
}

if ! command -v ss >/dev/null; then
    echo "listeners: ss is missing (Debian package iproute2; ./dev test installs it)"
    [ "$mode" = record ] && exit 0 || exit 1
fi

case "$mode" in
    record)
        beyond_loopback | cut -d' ' -f1,2 >"$file"
        echo "listeners beyond loopback before the tests: $(wc -l <"$file")"
        ;;
    check)
        [ -f "$file" ] || : >"$file"
        bad=0
        while read -r proto where prog pid; do
            port=${where##*:}
            why=""
            if [[ $prog =~ $ours ]]; then
                why="one of ours"
            elif [[ $prog =~ $helpers ]] && ! grep -qxF "$proto $where" "$file"; then
                why="started since the tests began"
            elif [ "$prog" = - ] && [[ $broker_ports == *" $port "* ]]; then
                why="a broker's port"
            fi
            [ -n "$why" ] || continue
            echo "listens beyond loopback ($why): $proto $where, program $prog, pid $pid"
            bad=1
        done < <(beyond_loopback)
        [ $bad = 0 ] && echo "listeners: nothing of ours beyond loopback"
        exit $bad
        ;;
    *) echo "usage: listeners.sh record|check FILE" >&2; exit 2 ;;
esac
