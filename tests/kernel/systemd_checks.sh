# The service checks, run inside the guest by roverd-test-check.service under
# systemd (see systemd_setup.sh): the packaged unit, a broker on loopback,
# the linux backend on gpio-sim and the test PWM chip. Each check prints
# "ok: ..." or "FAIL: ..."; the exit status goes to the shared directory, and
# the unit's end reboots the guest, which ends qemu.
set -u
out=/run/roverd-test/out
id=RC0101TEST0001
pwm=/sys/class/pwm/pwmchip$ROVERD_TEST_PWMCHIP
calls=/home/orangepi/calls.log
status=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; status=1; }
show() { systemctl show -P "$1" roverd; }
duty() { cat $pwm/pwm0/duty_cycle 2>/dev/null; }
# Waits up to $1 tenths of a second for the command in the rest of the line.
wait_for() {
    n=$1; shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1; n=$((n - 1))
    done
    return 1
}
publish() { mosquitto_pub -h 127.0.0.1 -t "app2dev/$id" -m "$1"; }
motion='{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}}'
driven() { publish "$motion"; d=$(duty); [ -n "$d" ] && [ "$d" != 1500000 ]; }
at_rest() { [ "$(duty)" = 1500000 ]; }
active() { [ "$(show ActiveState)" = active ]; }
restarted_since() { [ "$(show NRestarts)" -gt "$1" ] && active; }
logged() { grep -q "$1" $calls; }

# A browser of an earlier run, as the desktop user: start-up's pkill ends it.
mkdir -p /tmp/old && cp /bin/sleep /tmp/old/chromium
runuser -u orangepi -- /tmp/old/chromium 600 &
old_browser=$!

echo "== start-up: the status lines, then READY"
systemctl start --no-block roverd
seen=""
n=600
while [ $n -gt 0 ] && ! active; do
    case "$(show StatusText)" in "reading the identity file"*) seen=yes ;; esac
    sleep 0.1; n=$((n - 1))
done
if active; then ok "active after start"; else fail "not active: $(show ActiveState) $(show Result)"; fi
[ -n "$seen" ] && ok "status line while starting: reading the identity file" || fail "no identity status line"
text=$(show StatusText)
case "$text" in "running: device $id, model 101"*) ok "status: $text" ;; *) fail "status after READY: $text" ;; esac
wait_for 100 driven && ok "a command right after READY drives (duty $(duty))" || fail "no drive after READY"
wait_for 50 at_rest && ok "the watchdog's stop: duty 1500000" || fail "no stop: duty $(duty)"

echo "== the commands the sandbox must let run"
gone() { ! kill -0 $old_browser 2>/dev/null; }
wait_for 50 gone && ok "pkill ended the earlier browser" || fail "pkill left the earlier browser running"
wait_for 100 logged "chromium-browser user=orangepi" && ok "$(grep -m1 chromium-browser $calls)" ||
    fail "browser not started as orangepi: $(cat $calls)"
grep -q "userns=yes" $calls && ok "the browser's sandbox may make its namespaces and chroot" ||
    fail "the browser's sandbox cannot make its namespaces or chroot: $(cat /home/orangepi/ns.err)"
publish '{"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}}'
wait_for 100 logged "xdotool search" && ok "page reload: $(grep -m1 'xdotool search' $calls)" || fail "no xdotool"
publish '{"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}}'
wait_for 100 logged "^reboot" && ok "sudo reboot: $(grep -m1 '^reboot' $calls)" || fail "sudo reboot did not run"
publish '{"device_id":{"id":"RC0101TEST0002","date":"202601011200"}}'
home=/home/orangepi/car/master
backup() { ls $home/deviceback/ 2>/dev/null | grep -q .; }
wait_for 100 backup && ok "identity change: backup $(ls $home/deviceback)" || fail "no backup"
grep -q RC0101TEST0002 $home/Deviceld.txt && ok "new identity written" || fail "identity: $(cat $home/Deviceld.txt)"
echo $id >$home/Deviceld.txt
[ -s $home/log/log.log ] && ok "log written: $(wc -l <$home/log/log.log) lines" || fail "no log"

echo "== kill -9 mid-drive: ExecStopPost puts the device at rest, then the restart"
restarts=$(show NRestarts)
wait_for 100 driven || fail "no drive before the kill"
systemctl kill --signal=SIGKILL --kill-who=main roverd
wait_for 30 at_rest && ok "at rest right after the kill (duty $(duty))" || fail "still driving: duty $(duty)"
rested() { grep -q -- "--rest: " $home/log/log.log; }
wait_for 100 rested && ok "--rest ran: $(grep -- '--rest: ' $home/log/log.log | tail -1)" ||
    fail "no --rest line in the log"
wait_for 300 restarted_since "$restarts" && ok "restarted ($(show NRestarts) restarts)" || fail "not restarted"

echo "== a hung MQTT callback: the service watchdog restarts the daemon"
restarts=$(show NRestarts)
wait_for 100 driven || true
touch /home/orangepi/hang-reboot
publish '{"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}}'
watchdog_ended() { [ "$(show Result)" = watchdog ]; }
wait_for 400 watchdog_ended && ok "ended by the service watchdog (result watchdog)" || fail "result $(show Result)"
rm -f /home/orangepi/hang-reboot
wait_for 400 restarted_since "$restarts" && ok "restarted ($(show NRestarts) restarts)" || fail "no restart"

echo "== a hung MQTT thread outside any callback: the service watchdog restarts the daemon"
# The broker by name, and /etc/hosts a FIFO nobody writes: the connect step's
# name lookup opens it and never returns.
cp /etc/hosts /run/roverd-test/hosts
sed -i 's/^host = "127.0.0.1"$/host = "localhost"/' /etc/roverd/roverd.toml
rm /etc/hosts && mkfifo /etc/hosts
systemctl restart roverd
restarts=$(show NRestarts)  # a manual restart counts them from 0 again
watchdog_ended && fail "the result of the hang before still shows"
wait_for 600 watchdog_ended && ok "hung link thread: ended by the service watchdog" || fail "result $(show Result)"
rm /etc/hosts && cp /run/roverd-test/hosts /etc/hosts
sed -i 's/^host = "localhost"$/host = "127.0.0.1"/' /etc/roverd/roverd.toml
wait_for 400 restarted_since "$restarts" && ok "restarted ($(show NRestarts) restarts)" || fail "no restart"

echo "== systemctl stop: at rest, then offline"
wait_for 300 active || fail "not active before the stop"
mosquitto_sub -h 127.0.0.1 -t "dev2app/$id/availability" -W 30 >$out/availability.txt &
sub=$!
sleep 1
wait_for 100 driven || fail "no drive before the stop"
systemctl stop roverd
echo 0 >$pwm/export 2>/dev/null  # unexported at the stop; the kernel kept its state
at_rest && ok "at rest after the stop" || fail "duty $(duty) after the stop"
wait_for 100 grep -q offline $out/availability.txt && ok "offline sent" || fail "availability: $(cat $out/availability.txt)"
kill $sub 2>/dev/null

echo "== the sandbox"
exposure=$(systemd-analyze security --no-pager roverd | sed -n 's/.*Overall exposure level for roverd.service: \([0-9.]*\).*/\1/p')
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 5.0) }' && ok "exposure $exposure" || fail "exposure ${exposure:-?} above 5.0"

echo $status >$out/status
cat /proc/uptime >$out/end_uptime
sync
exit $status
