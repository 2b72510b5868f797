#!/usr/bin/env bash
# Checks that a package's Depends names every library its daemon loads, as the
# dynamic loader reports them (linked ones and those opened at run time):
#   packaging/check_depends.sh PACKAGE.deb ROVERD
# ROVERD is that package's daemon, installed where this machine can run it.
# The daemon runs on the sim board through its start-up, configuration request
# included (against a port nothing answers on, so the request fails at once).
# The board's wiringPi library is no Debian package and is left out.
set -euo pipefail
deb=$1
roverd=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
fakes=$here/../tests/fixtures/bin

arch=$(dpkg-deb -f "$deb" Architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
depends=$(dpkg-deb -f "$deb" Depends)
work=$(mktemp -d)
pid=""
finish() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap finish EXIT

home=$work/home
mkdir -p "$home"
echo RC0101DEMO0001 >"$home/Deviceld.txt"
echo 1.0.0 >"$home/version.conf"
cat >"$work/roverd.toml" <<EOF
home = "$home"
[mqtt]
host = "127.0.0.1"
port = 1
[config_service]
base_url = "http://127.0.0.1:1"
connect_timeout_s = 2
timeout_s = 2
[gpio]
backend = "sim"
[paths]
thermal = "$work/thermal"
xauthority = "$work/.Xauthority"
[timing]
identity_pause_ms = 0
identity_poll_ms = 100
status_first_wait_ms = 200
status_period_ms = 300
camera_wait_ms = 100
mqtt_wait_ms = 100
EOF
chmod 0600 "$work/roverd.toml"

# The external commands are the test fakes: nothing real is killed or rebooted.
PATH=$fakes:$PATH FAKE_LOG=$work/fake.log LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld \
    "$roverd" --config "$work/roverd.toml" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q '程序初始化成功' "$home/log/log.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '程序初始化成功' "$home/log/log.log" 2>/dev/null ||
    { echo "check_depends: the daemon did not start"; cat "$work/out"; exit 1; }
sleep 1  # the supervisor threads' first steps
kill "$pid"
wait "$pid" 2>/dev/null || true
pid_was=$pid
pid=""

# What the daemon itself asked for: "file=SONAME [0];  needed by ROVERD" or
# "... dynamically loaded by ROVERD". A child it forks writes to the same file.
mapfile -t sonames < <(grep -hE "file=[^ ]+ \[0\];  (needed|dynamically loaded) by $roverd " "$work/ld.$pid_was" |
                       sed -E 's/.*file=([^ ]+) .*/\1/' | sort -u)
[ ${#sonames[@]} -gt 0 ] || { echo "check_depends: the loader reported nothing"; exit 1; }
grep -q "dynamically loaded by $roverd" "$work/ld.$pid_was" ||
    { echo "check_depends: no library was loaded at run time: did the configuration request run?"; exit 1; }

# The package names of Depends, without versions or alternatives' punctuation.
names=" $(echo "$depends" | tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
missing=0
for so in "${sonames[@]}"; do
    case "$so" in libwiringPi*) continue ;; esac
    re=$(printf '%s' "$so" | sed 's/[.+]/\\&/g')
    pkg=$(dpkg -S "*/$so" 2>/dev/null | grep -E "^[^:]+(:$arch)?: (/usr)?/lib/$triplet/$re\$" | head -1 | cut -d: -f1 || true)
    if [ -z "$pkg" ]; then
        echo "check_depends: $so belongs to no installed package"; missing=1
    elif [[ "$names" != *" $pkg "* ]]; then
        echo "check_depends: the daemon loads $so ($pkg), which Depends lacks: $depends"; missing=1
    fi
done
[ $missing -eq 0 ] || exit 1
echo "check_depends: Depends covers the ${#sonames[@]} libraries the daemon loads (${sonames[*]})"
