#!/bin/sh
# Inside the image, as root under systemd, from the job disk at /job (see
# run.sh): what /job/mode names. Each step is what an operator types on a
# board; its results go to /job/out (report.txt, status) and the console.
set -u
# Run from a copy: the job disk is unmounted before a cut, and a shell
# keeps its script open.
case "$0" in /job/*) cp "$0" /run/roverd-job.sh && exec /bin/sh /run/roverd-job.sh ;; esac
job=/job
out=$job/out
mode=$(cat $job/mode)
report=$out/report.txt
home=/home/orangepi/car/master
settings=/etc/roverd/roverd.toml
id_a=RC0101IMAGE001
id_b=RC0101IMAGE002
export DEBIAN_FRONTEND=noninteractive
failures=0
started=$(cut -d' ' -f1 /proc/uptime)

say() { echo "$*" | tee -a $report >/dev/console; }
ok() { say "ok: $*"; }
fail() { say "FAIL: $*"; failures=$((failures + 1)); }
uptime_s() { cut -d' ' -f1 /proc/uptime; }

# finish: the status for the host, the disk unmounted whole, the machine off.
finish() {
    say "image job $mode: $failures failure(s); booted in ${started} s, job $(awk -v a="$started" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s"
    [ $failures = 0 ] && echo 0 >$out/status || echo 1 >$out/status
    sync
    cd /
    umount $job
    systemctl poweroff --no-block
    exit 0
}

version_of() { sed -n "s/^$1 //p" $job/packages | sed -n "${2}p"; }
new_version=$(version_of roverd 1)
old_version=$(version_of roverd 2)

apt_local() { apt-get -q -y -o Dir::Etc::SourceList=/etc/apt/sources.list.d/roverd-local.list \
                  -o Dir::Etc::SourceParts=- "$@" </dev/null; }

# The board's system as the operator finds it, plus the local repository.
prepare() {
    echo "deb [trusted=yes] file:$job/repo ./" >/etc/apt/sources.list.d/roverd-local.list
    apt_local update >/dev/null 2>&1 || fail "apt-get update on the local repository"
    # The desktop user is the board image's (a documented prerequisite).
    id orangepi >/dev/null 2>&1 || useradd -m -s /bin/bash orangepi
}

# The operator's steps of docs/bring-up.md: the home and the identity file,
# the settings (sim backend, the board's own broker, a short identity pause
# for the test), then the service.
operator_setup() {
    mkdir -p $home
    printf %s "$1" >$home/Deviceld.txt
    echo "$2" >$home/version.conf
    sed -i -e 's/^backend = .*/backend = "sim"/' $settings
    cat >>$settings <<EOF

[timing]
identity_pause_ms = 1000
status_first_wait_ms = 1000
mqtt_wait_ms = 500
EOF
    sed -i "/^\[gpio\]/a trace = \"$home/trace.jsonl\"" $settings
    roverd --config $settings --check-config >/dev/null 2>&1 || fail "the edited settings do not pass --check-config"
}

# wait_active SECONDS: the unit is active (Type=notify: READY was sent).
wait_active() {
    i=0
    while [ $i -lt $(($1 * 5)) ]; do
        [ "$(systemctl show -P ActiveState roverd)" = active ] && return 0
        sleep 0.2; i=$((i + 1))
    done
    return 1
}

# snapshot FILE: every file outside what changes on its own (logs, caches,
# run-time state) and the operator's home, with mode, owner and size; the
# contents of /etc; the package database's states.
snapshot() {
    { find / -xdev \( -path /proc -o -path /sys -o -path /run -o -path /tmp -o -path /var/tmp -o -path /var/log \
             -o -path /var/cache -o -path /var/lib/apt/lists -o -path /var/lib/systemd -o -path /var/lib/dpkg \
             -o -path $job -o -path /home/orangepi/car -o -path /dev -o -path /lost+found \) -prune \
             -o -printf '%p %y %m %u %g %s\n' | sort
      find /etc -xdev -type f -exec md5sum {} + | sort -k2
      dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | sort; } >"$1"
}

service_checks() {
    status=$(systemctl show -P StatusText roverd)
    case "$status" in running*) ok "status line: $status" ;; *) fail "status line: '$status'" ;; esac
    notice=$(journalctl -u roverd -p notice -o cat --no-pager | grep -vc '^Start\|^Stop' || true)
    [ "$notice" -gt 0 ] && ok "journalctl -u roverd: $notice lines at notice and above" ||
        fail "journalctl -u roverd shows nothing of the daemon"
    journalctl -u roverd -p notice -o cat --no-pager | tail -5 | sed 's/^/    /' | tee -a $report >/dev/console
    exposure=$(systemd-analyze security --no-pager roverd 2>/dev/null |
               sed -n 's/.*Overall exposure level for roverd.service: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] && ok "systemd-analyze security roverd: $exposure" || fail "systemd-analyze security gave no figure"
    if mosquitto_sub -h 127.0.0.1 -t "dev2app/$1" -C 1 -W 30 >/tmp/report.txt 2>/dev/null; then
        ok "a status report on the guest's broker: $(head -c 100 /tmp/report.txt)"
    else
        fail "no report on dev2app/$1 within 30 s"
    fi
}

purge_and_compare() {
    t=$(uptime_s)
    apt_local purge --autoremove roverd roverctl >$out/purge.log 2>&1 || { fail "apt-get purge"; tail -5 $out/purge.log; }
    snapshot $out/after-purge.txt
    if diff $out/before.txt $out/after-purge.txt >$out/purge.diff; then
        ok "purge --autoremove ($(awk -v a="$t" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s) left the system as it was (files, /etc contents, package states)"
    else
        fail "purge left the system changed:"; head -20 $out/purge.diff | tee -a $report >/dev/console
    fi
    [ -d $home ] && say "kept, as the docs say: $home ($(ls $home | tr '\n' ' '))"
    rm -rf /home/orangepi/car
}

# check_identity: the identity file holds one whole ID, each backup too;
# prints the state seen.
check_identity() {
    if [ ! -e $home/Deviceld.txt ]; then
        # Cut between the backup's move and the new file's rename: the newest
        # backup then serves, as the rollback promises.
        newest=$(ls $home/deviceback 2>/dev/null | sort | tail -1)
        v=$(cat "$home/deviceback/$newest" 2>/dev/null)
        case "$v" in "$id_a" | "$id_b") echo "no identity file, the backup $newest ($v) serves"; return 0 ;; esac
        fail "no identity file after the cut and no whole backup"; return 1
    fi
    idf=$(cat $home/Deviceld.txt)
    case "$idf" in
        "$id_a" | "$id_b") ;;
        *) fail "identity file after the cut: '$idf' ($(wc -c <$home/Deviceld.txt) bytes)"; return 1 ;;
    esac
    for b in $home/deviceback/*; do
        [ -e "$b" ] || continue
        v=$(cat "$b")
        case "$v" in "$id_a" | "$id_b") ;; *) fail "backup $b after the cut: '$v'"; return 1 ;; esac
    done
    # What the change before the cut was: "OLD NEW".
    which="?"
    if [ -r $out/sent ]; then
        read -r _ new <$out/sent
        [ "$idf" = "$new" ] && which="the new ID whole" || which="the old ID whole (cut before the write)"
    fi
    echo "identity $which, $(ls $home/deviceback 2>/dev/null | wc -l) backup(s)"
}

case "$mode" in
    checks)
        prepare
        snapshot $out/before.txt

        say "== apt-get install roverd $new_version from the local repository"
        t=$(uptime_s)
        if apt_local install roverd >$out/install.log 2>&1; then
            ok "apt-get install roverd: $(awk -v a="$t" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s, $(grep -c '^Setting up' $out/install.log) packages set up"
        else
            fail "apt-get install roverd"; tail -10 $out/install.log | tee -a $report >/dev/console
        fi
        [ "$(systemctl is-enabled roverd 2>/dev/null)" = disabled ] && ok "installed, not enabled" ||
            fail "the install left the unit $(systemctl is-enabled roverd 2>&1)"
        operator_setup $id_a 1.1.0
        t=$(uptime_s)
        systemctl enable --now roverd >/dev/null 2>&1
        wait_active 60 && ok "systemctl enable --now roverd: active (READY) after $(awk -v a="$t" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s" ||
            fail "roverd not active: $(systemctl show -P ActiveState,SubState,Result roverd | tr '\n' ' ')"
        service_checks $id_a
        purge_and_compare

        say "== upgrade from roverd $old_version"
        apt_local install "roverd=$old_version" >$out/install-old.log 2>&1 || fail "apt-get install roverd=$old_version"
        operator_setup $id_a 1.0.0
        edited=$(md5sum <$settings)
        systemctl enable --now roverd >/dev/null 2>&1
        wait_active 60 || fail "roverd $old_version not active"
        sleep 2
        before_id=$(systemctl show -P InvocationID roverd)
        cp $home/trace.jsonl /tmp/trace-before 2>/dev/null || : >/tmp/trace-before
        since=$(date '+%Y-%m-%d %H:%M:%S')
        t=$(uptime_s)
        # Unattended, as a fleet upgrades: when the packaged settings changed
        # too, dpkg would ask, and nobody is there to answer. confdef takes
        # the answer a file's state implies; confold keeps the operator's edits
        # (the new packaged file is left beside them as roverd.toml.dpkg-dist).
        if apt_local -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
            install roverd roverctl >$out/upgrade.log 2>&1; then
            ok "apt-get install roverd roverctl (upgrade to $new_version): $(awk -v a="$t" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s, no prompt"
        else
            fail "the upgrade"; tail -10 $out/upgrade.log | tee -a $report >/dev/console
        fi
        [ "$(dpkg-query -W -f='${Version}' roverd)" = "$new_version" ] || fail "roverd is not at $new_version after the upgrade"
        [ "$(md5sum <$settings)" = "$edited" ] && ok "the edited settings file was kept" || fail "the upgrade changed the edited settings file"
        [ ! -e $settings.dpkg-new ] && [ ! -e $settings.dpkg-dist ] || say "note: $(ls $settings.dpkg-* 2>/dev/null)"
        wait_active 60 || fail "roverd not active after the upgrade"
        starts=$(journalctl -u roverd --since "$since" -o cat --no-pager | grep -c '^Started roverd' || true)
        [ "$(systemctl show -P InvocationID roverd)" != "$before_id" ] && [ "$starts" = 1 ] &&
            ok "the service was restarted once by the upgrade" || fail "the upgrade started the service $starts times"
        # At rest throughout: no pin takes a value the device did not have at rest
        # before the upgrade (no command was sent).
        n=$(wc -l </tmp/trace-before)
        tail -n +$((n + 1)) $home/trace.jsonl | sed -n 's/.*"pin":\([0-9]*\),"value":\([0-9-]*\).*/\1 \2/p' | sort -u >/tmp/during
        sed -n 's/.*"pin":\([0-9]*\),"value":\([0-9-]*\).*/\1 \2/p' /tmp/trace-before | sort -u >/tmp/rest
        moved=$(comm -23 /tmp/during /tmp/rest | tr '\n' ' ')
        [ -s /tmp/rest ] && [ -z "$moved" ] && ok "at rest through the upgrade (the $(wc -l </tmp/during) pin and value pairs written are all rest values)" ||
            fail "pins moved during the upgrade: ${moved:-no rest values traced}"
        service_checks $id_a
        purge_and_compare
        finish
        ;;
    cut | final)
        if ! dpkg-query -W -f='${Status}' roverd 2>/dev/null | grep -q installed; then
            prepare
            apt_local install roverd >$out/install.log 2>&1 || fail "apt-get install roverd"
            operator_setup $id_a 1.1.0
            systemctl enable roverd >/dev/null 2>&1
            systemctl start roverd
        else
            # (A subshell: its failure is counted here.)
            state=$(check_identity) || { failures=$((failures + 1)); finish; }
            echo "$state" >>$out/states.txt
            say "after the cut: $state"
        fi
        wait_active 60 || { fail "roverd not active: $(systemctl show -P ActiveState,SubState,Result roverd | tr '\n' ' ')"; finish; }
        # The ID the service runs as, from its status line.
        current=$(systemctl show -P StatusText roverd | sed -n 's/.*device \([A-Za-z0-9]*\).*/\1/p')
        [ -n "$current" ] || { fail "no device ID in the status line: $(systemctl show -P StatusText roverd)"; finish; }
        mosquitto_sub -h 127.0.0.1 -t "dev2app/$current" -C 1 -W 30 >/dev/null 2>&1 || { fail "no report from $current"; finish; }
        [ "$mode" = final ] && { ok "running as $current"; finish; }
        # Commands in the first seconds after start are taken as stale and dropped.
        sleep 6
        next=$id_a
        [ "$current" = "$id_a" ] && next=$id_b
        echo cut >$out/status  # what the host expects of a boot it cuts
        echo "$current $next" >$out/sent
        sync
        cd /
        umount $job
        echo "image: cut now" >/dev/console
        mosquitto_pub -h 127.0.0.1 -t "app2dev/$current" -m "{\"device_id\":{\"id\":\"$next\",\"date\":\"$(date +%Y%m%d%H%M%S)\"}}"
        sleep 60
        ;;
esac
