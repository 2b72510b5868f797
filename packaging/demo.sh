#!/usr/bin/env bash
# A dry run on this machine: the daemon on the simulated board, a local broker,
# harmless demo commands. Usage: demo.sh ROVERD_BINARY RUN_DIR [roverd options...]
set -euo pipefail
roverd=$1; run=$2; shift 2
mkdir -p "$run"
run=$(cd "$run" && pwd)
home=$run/home
mkdir -p "$home"

id=RC0101DEMO0001
[ -s "$home/Deviceld.txt" ] || printf '%s' "$id" > "$home/Deviceld.txt"
id=$(head -c 14 "$home/Deviceld.txt")
[ -s "$home/version.conf" ] || printf 'demo-1.0\n' > "$home/version.conf"
printf '45000\n' > "$run/thermal"

# A free loopback port for the demo broker.
port=18830
while (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do port=$((port + 1)); done

cat > "$run/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $run/mosquitto.log
CONF
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$run/mosquitto.conf"

cat > "$run/roverd.toml" <<CONF
home = "$home"

[mqtt]
host = "127.0.0.1"
port = $port

[gpio]
backend = "sim"
trace = "$run/trace.jsonl"

[paths]
thermal = "$run/thermal"
xauthority = "$run/.Xauthority"

[commands]
reboot = "echo '[demo] would reboot now'"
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
chmod 600 "$run/roverd.toml"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

mosquitto -c "$run/mosquitto.conf" &
pids+=($!)
mkdir -p "$home/log" && touch "$home/log/log.log"
tail -n 0 -F "$home/log/log.log" 2>/dev/null &
pids+=($!)

cat <<MSG
roverd demo: home $home, broker 127.0.0.1:$port, pin trace $run/trace.jsonl
Drive the simulated car forward (the watchdog stops it half a second later):
  mosquitto_pub -h 127.0.0.1 -p $port -t app2dev/$id -m '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}}'
Watch the status reports:
  mosquitto_sub -h 127.0.0.1 -p $port -t dev2app/$id -v
Watch the pins:
  tail -f $run/trace.jsonl | grep -v '"pin":[01],'
Ctrl-C stops the daemon (it brings the device to rest first).
MSG
"$roverd" --config "$run/roverd.toml" "$@"
