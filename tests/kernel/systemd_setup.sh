# Run by systemd_init.sh, as root, before systemd starts: installs the built
# package's files, makes the board's user and the device, puts fake programs
# where the sandboxed commands find them first, and writes the test units.
# Environment: ROVERD_KERNEL_DEB, ROVERD_KERNEL_TESTS, ROVERD_TEST_GPIOCHIP,
# ROVERD_TEST_PWMCHIP.
set -eu
dpkg-deb -x "$ROVERD_KERNEL_DEB" /

# The board's desktop user, whose home holds the daemon's (a user ID the
# host's files do not use).
echo "orangepi:x:4242:4242:orangepi:/home/orangepi:/bin/sh" >>/etc/passwd
echo "orangepi:!:19000:0:99999:7:::" >>/etc/shadow
echo "orangepi:x:4242:" >>/etc/group
mkdir -p /home/orangepi/car/master
chown -R 4242:4242 /home/orangepi
chmod 700 /home/orangepi
echo RC0101TEST0001 >/home/orangepi/car/master/Deviceld.txt
echo 1.0.0 >/home/orangepi/car/master/version.conf
chown 4242:4242 /home/orangepi/car/master/*

# The default command lines run real sudo, su and pkill; what they start is
# fake and records its call (and, for the browser, that its sandbox's user
# namespaces are allowed) in /home/orangepi/calls.log, writable in the sandbox.
# sudo's secure_path and the login PATH both look in /usr/local first.
mkdir -p /usr/local/bin /usr/local/sbin
cat >/usr/local/sbin/reboot <<'EOF'
#!/bin/sh
echo "reboot $* uid=$(id -u)" >>/home/orangepi/calls.log
# A reboot that hangs, when the checks ask for one: the reboot command has
# no time limit, so it holds its callback past the service watchdog's.
[ -e /home/orangepi/hang-reboot ] && exec sleep 600
exit 0
EOF
# The browser's own sandbox makes user, PID and network namespaces and
# chroots inside them: the fake does the same.
cat >/usr/local/bin/chromium-browser <<'EOF'
#!/bin/sh
ns=no
unshare --user --map-root-user --pid --net --fork /usr/sbin/chroot / true 2>/home/orangepi/ns.err && ns=yes
echo "chromium-browser user=$(id -un) userns=$ns $*" >>/home/orangepi/calls.log
EOF
cat >/usr/local/bin/xdotool <<'EOF'
#!/bin/sh
echo "xdotool $*" >>/home/orangepi/calls.log
exit 0
EOF
chmod 755 /usr/local/sbin/reboot /usr/local/bin/chromium-browser /usr/local/bin/xdotool
touch /home/orangepi/calls.log /home/orangepi/ns.err
chmod 666 /home/orangepi/calls.log /home/orangepi/ns.err

line() { echo "$1 = \"$ROVERD_TEST_GPIOCHIP:$1\""; }
cat >/etc/roverd/roverd.toml <<EOF
home = "/home/orangepi/car/master"
[mqtt]
host = "127.0.0.1"
port = 1883
[gpio]
backend = "linux"
[gpio.linux]
sysfs_pwm = "/sys/class/pwm"
[gpio.linux.pins]
$(for p in 0 1 5 6 7 10 16 20 22 23 24 25 26 27; do line $p; done)
21 = "pwmchip$ROVERD_TEST_PWMCHIP:0"
2 = "pwmchip$ROVERD_TEST_PWMCHIP:1"
[timing]
identity_pause_ms = 3000
status_first_wait_ms = 1000
status_period_ms = 1000
camera_wait_ms = 100
mqtt_wait_ms = 100
stale_window_s = 0
window_command_limit_ms = 2000
mqtt_callback_limit_s = 3
EOF
chmod 600 /etc/roverd/roverd.toml

units=/run/systemd/system
mkdir -p $units /run/roverd-test/broker
cat >/run/roverd-test/mosquitto.conf <<EOF
listener 1883 127.0.0.1
allow_anonymous true
persistence false
user root
EOF
cat >$units/roverd-test.target <<EOF
[Unit]
Description=roverd service checks
Requires=roverd-test-broker.service roverd-test-check.service
EOF
cat >$units/roverd-test-broker.service <<EOF
[Unit]
Description=Broker for the roverd service checks
[Service]
ExecStart=/usr/sbin/mosquitto -c /run/roverd-test/mosquitto.conf
EOF
# The checks from /run: systemd may mount over the host's /tmp, where the
# clone can lie. Their end, whatever it is, ends the guest.
cp "$ROVERD_KERNEL_TESTS/systemd_checks.sh" /run/roverd-test/checks.sh
cat >$units/roverd-test-check.service <<EOF
[Unit]
Description=roverd service checks
After=roverd-test-broker.service
SuccessAction=reboot-force
FailureAction=reboot-force
[Service]
Type=oneshot
Environment=ROVERD_TEST_GPIOCHIP=$ROVERD_TEST_GPIOCHIP ROVERD_TEST_PWMCHIP=$ROVERD_TEST_PWMCHIP
ExecStart=/bin/sh /run/roverd-test/checks.sh
StandardOutput=file:/run/roverd-test/out/output.txt
StandardError=inherit
EOF
