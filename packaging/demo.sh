#!/usr/bin/env bash
# A dry run on this machine: two devices on the simulated board (a car, and a
# tank with a low battery), a local broker and configuration service, and
# roverctl's console in this terminal. q or Ctrl-C stops it all; the daemons
# bring their devices to rest before they exit.
# Usage: demo.sh ROVERD ROVERCTL RUN_DIR [roverd options for the car...]
set -euo pipefail
roverd=$1; roverctl=$2; run=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$run"
run=$(cd "$run" && pwd)
rm -f "$run"/*.reboot "$run/stop" "$run/config.port"
: > "$run/demo.log"

# The model codes the daemon drives, from its own catalogue ("0101|0102|...").
model_codes=$("$roverd" --list-models | cut -f1 | paste -sd'|')

# The ID a daemon runs under: the identity file's first 14 characters, or the
# fallback ID when they name no known model (the device then listens on
# app2dev/00000000000000).
effective_id() {
    local id
    id=$(head -n 1 "$1" 2>/dev/null | tr -d '\r' | head -c 14)
    if [[ $id =~ ^[A-Za-z0-9]{14}$ && ${id:2:4} =~ ^($model_codes)$ ]]; then
        echo "$id"
    else
        echo 00000000000000
    fi
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The standard port when it is free, so the examples in docs/protocol.md work
# as written; else the first free one from 18830 (the banner says so).
port=1883
if ! port_free $port; then
    port=18830
    while ! port_free $port; do port=$((port + 1)); done
fi
echo "$port" > "$run/broker.port"

cat > "$run/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
CONF
# As root, the broker drops to its own user (the log goes through our
# redirection, so that user needs no file of ours).
broker_note=""
if [ "$(id -u)" -eq 0 ]; then
    if id mosquitto >/dev/null 2>&1; then
        echo "user mosquitto" >> "$run/mosquitto.conf"
    else
        echo "user root" >> "$run/mosquitto.conf"
        broker_note=" (as root: there is no mosquitto user, so its log warns about root; harmless here)"
    fi
fi

# The configuration service's answer: the battery alarm's levels and the rest.
[ -s "$run/config.json" ] || cat > "$run/config.json" <<'JSON'
{"*": {"warn_voltage": 11.1, "err_voltage": 10.5, "enable_buzzer": true, "shot_speed": 0.7}}
JSON

# write_device NAME HOME IDENTITY TRACE VOLTAGE: the device's home and settings file.
write_device() {
    local name=$1 home=$2 identity=$3 trace=$4 voltage=$5 config=$run/$1.toml
    [ "$name" = car ] && config=$run/roverd.toml
    mkdir -p "$home/log" "$home/deviceback"  # an empty backup directory: no error line at start
    [ -s "$home/Deviceld.txt" ] || printf '%s' "$identity" > "$home/Deviceld.txt"
    [ -s "$home/version.conf" ] || printf 'demo-1.0\n' > "$home/version.conf"
    printf '45000\n' > "$home/thermal"
    cat > "$config" <<CONF
home = "$home"

[mqtt]
host = "127.0.0.1"
port = $port

[config_service]
base_url = "http://127.0.0.1:$config_port"

[gpio]
backend = "sim"
trace = "$trace"
trace_max_mb = 20

[sim]
bus_voltage = $voltage

[paths]
thermal = "$home/thermal"
xauthority = "$home/.Xauthority"

[commands]
reboot = "touch '$run/$name.reboot'"
close_browser = "echo '[demo] would close the browser'"
browser = "echo '[demo] would open the browser on %s'"
window_search = "echo 4242"
window_reload = "echo '[demo] would reload window %s'"

[timing]
identity_pause_ms = 1000
status_first_wait_ms = 3000
camera_wait_ms = 1000
mqtt_wait_ms = 1000
CONF
    chmod 600 "$config"
    echo "$config"
}

# supervise NAME CONFIG HOME [options]: runs the daemon; a reboot command
# restarts it (under the ID it then reads), the stop file ends it.
supervise() {
    local name=$1 config=$2 home=$3 pid status
    shift 3
    # Ctrl-C is for the console and the daemons; this loop ends by the stop file.
    trap '' INT
    while :; do
        "$roverd" --config "$config" "$@" >> "$run/$name.out" 2>&1 &
        pid=$!
        while kill -0 "$pid" 2>/dev/null && [ ! -e "$run/$name.reboot" ] && [ ! -e "$run/stop" ]; do sleep 0.2; done
        kill -TERM "$pid" 2>/dev/null || true
        status=0
        wait "$pid" || status=$?
        if [ -e "$run/$name.reboot" ] && [ ! -e "$run/stop" ]; then
            rm -f "$run/$name.reboot"
            echo "$(date +%T) $name: reboot, daemon restarted as $(effective_id "$home/Deviceld.txt")" >> "$run/demo.log"
            continue
        fi
        echo "$(date +%T) $name: daemon ended, status $status" >> "$run/demo.log"
        return
    done
}

pids=()
cleanup() {
    touch "$run/stop"
    # The supervisors stop their daemons (a safe stop each), then the rest goes.
    for p in "${supervisors[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -f "$run/stop"
    echo "demo stopped; logs, traces and settings are under $run"
}
supervisors=()
trap cleanup EXIT
trap 'exit 130' INT TERM

mosquitto -c "$run/mosquitto.conf" 2>> "$run/mosquitto.log" &
pids+=($!)
python3 "$here/demo_config.py" "$run/config.json" "$run/config.port" 2>> "$run/config.log" &
pids+=($!)
for _ in $(seq 50); do
    [ -s "$run/config.port" ] && ! port_free "$port" && break
    sleep 0.1
done
[ -s "$run/config.port" ] || { echo "demo: the configuration service did not start (see $run/config.log)" >&2; exit 1; }
config_port=$(cat "$run/config.port")

car_config=$(write_device car "$run/home" RC0101DEMO0001 "$run/trace.jsonl" 12.0)
tank_config=$(write_device tank "$run/tank" RC0202DEMO0002 "$run/tank-trace.jsonl" 10.2)
car_id=$(effective_id "$run/home/Deviceld.txt")
tank_id=$(effective_id "$run/tank/Deviceld.txt")
supervise car "$car_config" "$run/home" "$@" &
supervisors+=($!)
supervise tank "$tank_config" "$run/tank" &
supervisors+=($!)

# The console in a browser too, on loopback: 8080, or the first free port after it.
web_port=8080
while ! port_free $web_port; do web_port=$((web_port + 1)); done
"$roverctl" web -p "$port" --listen "127.0.0.1:$web_port" --trace "$car_id=$run/trace.jsonl" \
    --trace "$tank_id=$run/tank-trace.jsonl" > "$run/web.log" 2>&1 < /dev/null &
pids+=($!)

p_opt=""
[ "$port" != 1883 ] && p_opt=" -p $port"
{
    echo "roverd demo: broker 127.0.0.1:$port$broker_note, configuration service http://127.0.0.1:$config_port (answers from $run/config.json)"
    [ "$port" != 1883 ] && echo "  port 1883 is taken on this machine: add -p $port to the examples of docs/protocol.md (the port is also in $run/broker.port)"
    echo "  car   $car_id: commands on app2dev/$car_id, reports on dev2app/$car_id"
    echo "  tank  $tank_id: commands on app2dev/$tank_id; battery 10.2 V, below the alarm levels of config.json"
    echo "  daemon logs $run/home/log/log.log and $run/tank/log/log.log; pin traces $run/trace.jsonl and $run/tank-trace.jsonl"
    echo "  web console http://127.0.0.1:$web_port/ in a browser on this machine (log $run/web.log)"
    echo "From another terminal:"
    echo "  mosquitto_sub -h 127.0.0.1$p_opt -t dev2app/$car_id -v"
    echo "  $roverctl send $car_id reload$p_opt"
} | tee "$run/banner.txt"

console=("$roverctl" console "$car_id" -p "$port" --trace "$car_id=$run/trace.jsonl" --trace "$tank_id=$run/tank-trace.jsonl")
if [ -t 0 ] && [ -t 1 ]; then
    echo "The console opens: hold the arrow keys to drive, Tab for the tank, q or Ctrl-C ends the demo."
    sleep 2
    "${console[@]}" || true
else
    echo "No terminal: following the reports instead of the console (Ctrl-C ends the demo)."
    "$roverctl" watch -p "$port" || true
fi
