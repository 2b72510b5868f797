#!/usr/bin/env bash
# The image stage: the board's own system under emulation. A Debian 12 arm64
# root (mmdebstrap from the machine's own apt sources: systemd, udev, the
# broker, sudo, procps, Debian's cloud kernel) becomes an ext4 disk that boots
# under qemu-system-aarch64 (TCG) with systemd as PID 1. A job disk carries a
# local apt repository (the packages and every dependency the image lacks)
# and the checks; results come back on the same disk.
#
#   tests/image/run.sh checks ROVERD.deb ROVERCTL.deb OLD_ROVERD.deb
#       apt-get install from the repository, the operator's steps, the
#       service's readiness, status line, journal and sandbox score; an
#       upgrade from OLD (edited conffile kept, one restart, at rest); purge
#       leaves the system as it was.
#   tests/image/run.sh power-cut N ROVERD.deb ROVERCTL.deb
#       N times: an ID change sent to the running service and the machine
#       killed a random moment within the next second; after each, the next
#       boot finds the identity file whole (old or new ID), the backups whole
#       and the service running.
#
# The root is built once and kept in ${XDG_CACHE_HOME:-$HOME/.cache}/roverd-image,
# keyed by the package list, their versions and this file's image part. The
# arm64 maintainer scripts run under qemu-user through a binfmt_misc of a
# private user namespace: nothing is registered on the host. A guest still
# running after ROVERD_IMAGE_TIMEOUT seconds (default 600) is ended by its pid
# and fails the stage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/roverd-image
timeout_s=${ROVERD_IMAGE_TIMEOUT:-600}
mode=${1:?usage: run.sh checks ROVERD.deb ROVERCTL.deb OLD.deb | power-cut N ROVERD.deb ROVERCTL.deb}
shift
cuts=0
if [ "$mode" = power-cut ]; then cuts=${1:?power-cut needs a count}; shift; fi
debs=()
for d in "$@"; do debs+=("$(realpath "$d")"); done

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f", b - a }'; }

# What a board's system has, for this image: the init, the device manager,
# the broker and its clients (the checks publish), sudo and procps for the
# daemon's commands, the kernel and its initramfs.
image_packages=(systemd systemd-sysv udev kmod e2fsprogs mosquitto mosquitto-clients sudo procps
                linux-image-cloud-arm64 initramfs-tools)
sources=${ROVERD_IMAGE_SOURCES:-/etc/apt/sources.list.d/debian.sources}
[ -r "$sources" ] || sources=/etc/apt/sources.list

# The unit that runs the job from the job disk once the system is up.
job_unit='[Unit]
Description=image test job from the job disk
After=multi-user.target
ConditionPathExists=/dev/disk/by-label/roverd-job

[Service]
Type=oneshot
ExecStart=/bin/sh -c "mkdir -p /job && mount LABEL=roverd-job /job && exec /bin/sh /job/job.sh"
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target'

# in_userns CMD...: CMD as root of a new user and mount namespace that maps
# the host's IDs 0-65535 to themselves (so the root's files get their real
# owners), with a binfmt_misc of its own that runs arm64 programs through
# qemu-aarch64-static (F: the interpreter is opened now, so it serves inside
# the chroot). The host's binfmt_misc is not touched.
in_userns() {
    local fifo pid rc=0
    fifo=$(mktemp -u) && mkfifo "$fifo"
    unshare --user --mount --propagation private bash -c '
        read -r _ <"$0"; rm -f "$0"
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
        printf "%s" ":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F" \
            >/proc/sys/fs/binfmt_misc/register
        exec "$@"' "$fifo" "$@" &
    pid=$!
    while [ "$(readlink /proc/$pid/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
    echo "0 0 65536" >/proc/$pid/uid_map
    echo "0 0 65536" >/proc/$pid/gid_map
    echo go >"$fifo"
    wait $pid || rc=$?
    return $rc
}

versions=$(for p in "${image_packages[@]}"; do
               echo "$p $(apt-cache show --no-all-versions "$p:arm64" 2>/dev/null | sed -n 's/^Version: //p')"
           done)
key=$({ echo "$versions"; echo "$job_unit"; sed -n '/^# in_userns/,/^}/p;/^build_image()/,/^}/p' "$0"; } |
      sha256sum | cut -c1-16)
image_dir=$cache/arm64-$key

build_image() {
    local work started
    started=$(seconds)
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/build.XXXXXX")
    # shellcheck disable=SC2064 # the path is fixed now
    trap "rm -rf '$work'" EXIT
    echo "image: building a Debian 12 arm64 root ($(echo "${image_packages[@]}"))"
    # fstab before the kernel: the initramfs then carries fsck for the root.
    in_userns mmdebstrap --mode=root --variant=minbase --architectures=arm64 \
        --include="$(IFS=,; echo "${image_packages[*]}")" \
        --setup-hook='mkdir -p "$1/etc" && echo "LABEL=roverd-root / ext4 defaults 0 1" >"$1/etc/fstab"' \
        --customize-hook="printf '%s\n' '$job_unit' >\"\$1/etc/systemd/system/roverd-image-job.service\"" \
        --customize-hook='ln -s /etc/systemd/system/roverd-image-job.service "$1/etc/systemd/system/multi-user.target.wants/"' \
        --customize-hook='echo board >"$1/etc/hostname"' \
        --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
        bookworm "$work/root" "$sources" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -30 "$work/mmdebstrap.log"; exit 1; }
    mkdir "$work/out"
    local kernel
    kernel=$(cd "$work/root/boot" && ls vmlinuz-* | head -1)
    cp "$work/root/boot/$kernel" "$work/out/vmlinuz"
    cp "$work/root/boot/initrd.img-${kernel#vmlinuz-}" "$work/out/initrd.img"
    cp "$work/root/var/lib/dpkg/status" "$work/out/status"
    mkfs.ext4 -q -L roverd-root -d "$work/root" "$work/out/root.img" 2G >/dev/null
    mv -T "$work/out" "$image_dir" 2>/dev/null || true
    rm -rf "$work"
    trap - EXIT
    echo "image: built in $(elapsed "$started") s: $(du -h --apparent-size "$image_dir/root.img" | cut -f1) disk, $(du -h "$image_dir/root.img" | cut -f1) allocated"
}

if [ -f "$image_dir/root.img" ]; then echo "image: cached $image_dir"; else build_image; fi

# The local repository: the packages under test and every dependency the
# image lacks, chosen by apt's own solver against the image's dpkg status
# and fetched here (the guest has no network). Downloads are kept in the
# cache across runs.
make_repository() {
    local repo=$1 deb names needed
    mkdir -p "$repo" "$cache/debs"
    for deb in "${debs[@]}"; do cp "$deb" "$repo/"; done
    # One package at a time: an old and a new roverd cannot be installed together.
    needed=$(for deb in "${debs[@]}"; do
                 apt-get -s -qq -o Dir::State::status="$image_dir/status" -o APT::Architecture=arm64 \
                     -o APT::Architectures::=arm64 -o Debug::NoLocking=1 install --no-install-recommends "$deb" 2>&1 |
                     sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p'
             done | grep -vE '^(roverd|roverctl)=' | sort -u || true)
    for names in $needed; do
        [ -e "$cache/debs/${names%%=*}_${names#*=}.fetched" ] && continue
        (cd "$cache/debs" && apt-get download -qq -o APT::Sandbox::User=root "${names%%=*}:arm64=${names#*=}" && touch "${names%%=*}_${names#*=}.fetched")
    done
    for names in $needed; do
        cp "$cache/debs/${names%%=*}_$(echo "${names#*=}" | sed 's/:/%3a/')_"*.deb "$repo/"
    done
    (cd "$repo" && apt-ftparchive packages . >Packages)
    local all=("$repo"/*.deb)
    echo "image: local repository: ${#all[@]} packages ($(echo "$needed" | grep -c . || true) dependencies the image lacks)"
}

qemu_pid=""
runs=()
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then kill -9 "$qemu_pid"; fi
    # ROVERD_IMAGE_KEEP=1: the run's disks and console stay, for a look afterwards.
    if [ "${ROVERD_IMAGE_KEEP:-}" = 1 ]; then echo "image: kept ${runs[*]}"; else rm -rf "${runs[@]}"; fi
}
trap cleanup EXIT

# boot RUN NAME [CUT]: one boot of RUN/root.img with RUN/job.img. With CUT,
# the guest is killed (SIGKILL, by pid) a random 0-1 s after it prints
# "image: cut now" on its console. Returns 0 when the guest ended by itself
# (or was cut as asked), 1 when it hung past the time limit.
boot() {
    local run=$1 name=$2 cut=${3:-} started delay="" cut_at="" killed=""
    started=$(seconds)
    : >"$run/console.txt"
    # The root disk comes last: virtio-mmio disks are found in reverse order.
    qemu-system-aarch64 -M virt -cpu cortex-a72 -m 1024 -smp 2 -accel tcg,tb-size=128 -nic none \
        -display none -monitor none -serial "file:$run/console.txt" -no-reboot \
        -kernel "$image_dir/vmlinuz" -initrd "$image_dir/initrd.img" \
        -drive "if=none,id=job,format=raw,file=$run/job.img" -device virtio-blk-device,drive=job \
        -drive "if=none,id=root,format=raw,file=$run/root.img" -device virtio-blk-device,drive=root \
        -append "root=LABEL=roverd-root rw console=ttyAMA0 panic=-1 quiet systemd.show_status=0" </dev/null &
    qemu_pid=$!
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ -n "$cut" ] && [ -z "$delay" ] && grep -q 'image: cut now' "$run/console.txt"; then
            delay=$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", r / 32768 }')
            cut_at=$(seconds)
        fi
        if [ -n "$delay" ] && awk -v a="$cut_at" -v b="$(seconds)" -v d="$delay" 'BEGIN { exit !(b - a >= d) }'; then
            kill -9 "$qemu_pid"
            echo "image $name: power cut ${delay} s after the ID change was sent"
            killed=1
            break
        fi
        if awk -v a="$started" -v b="$(seconds)" -v t="$timeout_s" 'BEGIN { exit !(b - a > t) }'; then
            kill -9 "$qemu_pid"
            wait "$qemu_pid" 2>/dev/null || true
            qemu_pid=""
            echo "image $name: FAILED: the guest was still running after $timeout_s s and was ended; its console:"
            tail -40 "$run/console.txt"
            return 1
        fi
        sleep 0.05
    done
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
    if [ -n "$cut" ] && [ -z "$delay" ]; then echo "image $name: the guest ended before it sent the ID change"; fi
    if [ -n "$delay" ] && [ -z "$killed" ]; then echo "image $name: the change's reboot came before the cut at $delay s"; fi
    echo "image $name: guest $(elapsed "$started") s"
    return 0
}

# job_out RUN FILE: a file the guest left in the job disk's out/.
job_out() { debugfs -R "cat /out/$2" "$1/job.img" 2>/dev/null; }

# new_run RUN MODE: RUN gets a copy of the image and the job's files.
new_run() {
    local run=$1
    cp --sparse=always "$image_dir/root.img" "$run/root.img"
    mkdir -p "$run/job/out"
    make_repository "$run/job/repo"
    cp "$here/guest.sh" "$run/job/job.sh"
    for deb in "${debs[@]}"; do
        echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" >>"$run/job/packages"
    done
    echo "$2" >"$run/job/mode"
}

# make_job_disk RUN: the job directory as an ext4 disk (again before each boot,
# so the guest's next step is what the host last wrote there).
make_job_disk() { rm -f "$1/job.img"; mkfs.ext4 -q -L roverd-job -d "$1/job" "$1/job.img" 256M >/dev/null; }

# result RUN NAME: prints the guest's report; fails unless its status is 0.
result() {
    local run=$1 name=$2 status
    job_out "$run" report.txt || true
    status=$(job_out "$run" status || echo none)
    if [ "$status" != 0 ]; then
        echo "image $name: FAILED (guest status ${status:-none}); the end of its console:"
        tail -40 "$run/console.txt"
        return 1
    fi
    echo "image $name: passed"
}

# copy_out RUN: the job disk's out/ back into RUN/job/out, for the next boot.
copy_out() { rm -rf "$1/job/out" && debugfs -R "rdump /out $1/job" "$1/job.img" >/dev/null 2>&1 && mkdir -p "$1/job/out"; }

case "$mode" in
    checks)
        [ ${#debs[@]} = 3 ] || { echo "usage: run.sh checks ROVERD.deb ROVERCTL.deb OLD_ROVERD.deb" >&2; exit 2; }
        run=$(mktemp -d); runs+=("$run")
        new_run "$run" checks
        make_job_disk "$run"
        boot "$run" checks || exit 1
        result "$run" checks
        ;;
    power-cut)
        [ ${#debs[@]} = 2 ] || { echo "usage: run.sh power-cut N ROVERD.deb ROVERCTL.deb" >&2; exit 2; }
        run=$(mktemp -d); runs+=("$run")
        new_run "$run" cut
        failed=0
        for i in $(seq 0 "$cuts"); do
            # Boot 0 installs and starts the service; each later boot first checks
            # what the cut before it left. The last one only checks.
            [ "$i" = "$cuts" ] && echo final >"$run/job/mode"
            make_job_disk "$run"
            cut=1
            [ "$i" = "$cuts" ] && cut=""
            boot "$run" "boot $i" $cut || { failed=1; break; }
            copy_out "$run"
            expected="cut"
            [ -z "$cut" ] && expected=0
            if [ "$(cat "$run/job/out/status" 2>/dev/null)" != "$expected" ]; then
                cat "$run/job/out/report.txt" 2>/dev/null || true
                echo "image power-cut: FAILED at boot $i; the end of its console:"
                tail -40 "$run/console.txt"
                failed=1; break
            fi
            rm -f "$run/job/out/status"
        done
        cat "$run/job/out/states.txt" 2>/dev/null | sort | uniq -c | sed 's/^/image power-cut: after a cut: /'
        [ $failed = 0 ] || exit 1
        result "$run" "power-cut ($cuts cuts)"
        ;;
    *) echo "image: unknown mode '$mode' (known: checks, power-cut)" >&2; exit 2 ;;
esac
