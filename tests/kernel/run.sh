#!/usr/bin/env bash
# The kernel stage: the tests that need a real kernel (the GPIO simulator, the
# PWM class and its sysfs) run inside a small kernel under qemu's emulation.
#
#   tests/kernel/run.sh x86_64|arm64 BUILD_DIR [PACKAGE.deb]
#
# The kernel and the test PWM chip module are built once and kept outside the
# clone, in ${XDG_CACHE_HOME:-$HOME/.cache}/roverd-kernel/ARCH-KEY, KEY being
# a hash of the kernel source package's version, the config fragments and the
# module's sources; a missing entry is built again. The guest mounts the
# host's root read-only over 9p and runs guest_tests.sh; its output and exit
# status come back through a second, writable share. With a package (x86_64
# only: the guest's systemd is the host's), a second guest boots the same
# kernel with systemd as init and runs systemd_checks.sh on the package's
# service unit. A guest still running after ROVERD_KERNEL_TIMEOUT seconds
# (default 900) is ended and fails.
set -euo pipefail
arch=${1:?usage: run.sh x86_64|arm64 BUILD_DIR}
build=$(realpath "${2:?usage: run.sh x86_64|arm64 BUILD_DIR [PACKAGE.deb]}")
deb=${3:+$(realpath "$3")}
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/roverd-kernel
timeout_s=${ROVERD_KERNEL_TIMEOUT:-900}
source_package=linux-source-6.1
source_tar=/usr/src/$source_package.tar.xz

case $arch in
    x86_64)
        make_env=(ARCH=x86_64)
        image=arch/x86/boot/bzImage
        qemu=(qemu-system-x86_64 -M pc)
        console=ttyS0 virtio=virtio-9p-pci ;;
    arm64)
        make_env=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
        image=arch/arm64/boot/Image
        qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72)
        console=ttyAMA0 virtio=virtio-9p-device ;;
    *) echo "kernel: unknown architecture '$arch' (known: x86_64, arm64)" >&2; exit 2 ;;
esac
fragments=("$here/common.config" "$here/$arch.config" "$here/systemd.config")

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f", b - a }'; }

mkdir -p "$cache_root"
source_version=$(dpkg-query -W -f='${Version}' "$source_package")
key=$({ echo "$source_package $source_version $arch"; cat "${fragments[@]}" "$here"/pwm_testchip/*; } |
      sha256sum | cut -c1-16)
kernel_dir=$cache_root/$arch-$key

# Builds the kernel and the module into $kernel_dir. The tree is thrown away:
# only the image, the module and the final config are kept.
build_kernel() {
    local work tree frag line missing=0 started
    started=$(seconds)
    work=$(mktemp -d "$cache_root/build-$arch.XXXXXX")
    # shellcheck disable=SC2064 # the path is fixed now
    trap "rm -rf '$work'" EXIT
    echo "kernel: building $source_package $source_version for $arch in $work ($(nproc) jobs)"
    tar -xJf "$source_tar" -C "$work"
    tree=$work/$source_package
    make -C "$tree" -s "${make_env[@]}" allnoconfig
    (cd "$tree" && scripts/kconfig/merge_config.sh -m .config "${fragments[@]}" >/dev/null)
    make -C "$tree" -s "${make_env[@]}" olddefconfig
    # An option whose dependencies are not met is dropped without a word: say so.
    for frag in "${fragments[@]}"; do
        while IFS= read -r line; do
            grep -qxF "$line" "$tree/.config" || { echo "kernel: $line from $(basename "$frag") did not take"; missing=1; }
        done < <(grep '^CONFIG_' "$frag")
    done
    [ "$missing" = 0 ] || exit 1
    make -C "$tree" -s "${make_env[@]}" -j"$(nproc)" "$(basename "$image")" modules >"$work/build.log" 2>&1 ||
        { tail -40 "$work/build.log"; exit 1; }
    cp -r "$here/pwm_testchip" "$work/module"
    make -C "$tree" -s "${make_env[@]}" M="$work/module" modules >>"$work/build.log" 2>&1 ||
        { tail -40 "$work/build.log"; exit 1; }
    mkdir "$work/out"
    cp "$tree/$image" "$work/module/pwm_testchip.ko" "$work/out/"
    cp "$tree/.config" "$work/out/config"
    # Another run may have finished the same key meanwhile: either copy serves.
    mv -T "$work/out" "$kernel_dir" 2>/dev/null || true
    rm -rf "$work"
    trap - EXIT
    echo "kernel: built in $(elapsed "$started") s: $(du -h "$kernel_dir/$(basename "$image")" | cut -f1) image"
}

# The guest's shell and broker for arm64: the host's are x86 programs. From
# Debian's arm64 packages, unpacked (not installed) into the cache; their
# libraries are the :arm64 ones installed beside the host's (./dev installs them).
guest_packages=(busybox-static mosquitto)
userland_arm64() {
    local versions dir work p
    versions=$(for p in "${guest_packages[@]}"; do
                   apt-cache show --no-all-versions "$p:arm64" | sed -n 's/^Version: //p'
               done | tr '\n' ' ')
    dir=$cache_root/userland-arm64-$(echo "$versions" | sha256sum | cut -c1-16)
    if [ ! -x "$dir/bin/busybox" ]; then
        work=$(mktemp -d "$cache_root/userland.XXXXXX")
        (cd "$work" && for p in "${guest_packages[@]}"; do apt-get download -qq "$p:arm64" 2>/dev/null; done) >&2
        mkdir "$work/root"
        for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
        mv -T "$work/root" "$dir" 2>/dev/null || true
        rm -rf "$work"
    fi
    echo "$dir"
}

# check_libraries LIBDIR... -- PROGRAM...: every shared library each program
# loads (and each of those loads) lies in one of the LIBDIRs or the loading
# file's RUNPATH. A guest that finds one missing fails deep inside a test (the
# broker that never starts): this names the library and who needs it first.
check_libraries() {
    local dirs=() queue seen=" " missing=0 file lib dir found runpath
    while [ "$1" != -- ]; do dirs+=("$1"); shift; done
    shift
    queue=("$@")
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        if [ ! -f "$file" ]; then
            echo "kernel: the guest's $file is missing"; missing=1; continue
        fi
        runpath=$(readelf -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p' |
                  sed "s|\$ORIGIN|$(dirname "$file")|g" | tr ':' ' ')
        for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case "$seen" in *" $lib "*) continue ;; esac
            seen+="$lib "
            found=""
            # shellcheck disable=SC2086 # RUNPATH entries are words
            for dir in $runpath "${dirs[@]}"; do
                if [ -e "$dir/$lib" ]; then found=$(realpath "$dir/$lib"); break; fi
            done
            if [ -z "$found" ]; then
                echo "kernel: $lib, needed by $file, is in none of ${dirs[*]}: install its $arch package through ./dev"
                missing=1
            else
                queue+=("$found")
            fi
        done
    done
    return $missing
}

if [ -f "$kernel_dir/$(basename "$image")" ] && [ -f "$kernel_dir/pwm_testchip.ko" ]; then
    echo "kernel: cached $kernel_dir"
else
    build_kernel
fi

userland=""
busybox=/bin/busybox
if [ "$arch" = arm64 ]; then
    userland=$(userland_arm64)
    busybox=$userland/bin/busybox
fi

# The programs each guest runs, with the libraries they need from this machine.
guest_programs=("$build/tests/unit_gpio" "$build/tests/e2e_tests" "$build/src/roverd")
if [ "$arch" = arm64 ]; then
    guest_programs+=("$userland/usr/sbin/mosquitto")
    lib_dirs=(/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu /lib)
else
    guest_programs+=(/usr/sbin/mosquitto)
    # The service guest's: systemd and the tools the checks and the unit's commands use.
    if [ -n "$deb" ]; then
        guest_programs+=(/lib/systemd/systemd /lib/systemd/systemd-journald)
        for p in systemctl journalctl systemd-analyze sudo su runuser pkill unshare chroot mosquitto_pub mosquitto_sub dpkg-deb; do
            guest_programs+=("$(command -v "$p" || echo "/usr/bin/$p (not on PATH)")")
        done
    fi
    lib_dirs=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64)
fi
check_libraries "${lib_dirs[@]}" -- "${guest_programs[@]}" || { echo "kernel: FAILED before boot: the guest's programs cannot load"; exit 1; }

qemu_pid=""
runs=()
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then kill "$qemu_pid"; fi
    rm -rf "${runs[@]}"
}
trap cleanup EXIT

share() { echo "-fsdev local,id=$1,path=$2,security_model=none,multidevs=remap$3 -device $virtio,fsdev=$1,mount_tag=$1"; }

# boot NAME RUN_DIR INIT_SCRIPT: one guest, its first process busybox running
# INIT_SCRIPT; prints its output and figures; fails unless its status is 0.
boot() {
    local name=$1 run=$2 init=$3 started wall timed_out=0 status boot tests
    started=$(seconds)
    # shellcheck disable=SC2046 # share() gives whole option words
    "${qemu[@]}" -m 1024 -smp 2 -display none -monitor none -serial "file:$run/console.txt" -no-reboot -nic none \
        -kernel "$kernel_dir/$(basename "$image")" $(share rootfs / ,readonly=on) $(share out "$run" "") \
        -append "console=$console root=rootfs rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144 ro panic=-1 quiet init=$busybox -- sh $init $busybox" \
        </dev/null &
    qemu_pid=$!
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if awk -v a="$started" -v b="$(seconds)" -v t="$timeout_s" 'BEGIN { exit !(b - a > t) }'; then
            kill "$qemu_pid"
            timed_out=1
            break
        fi
        sleep 0.2
    done
    wait "$qemu_pid" || true
    qemu_pid=""
    wall=$(elapsed "$started")

    cat "$run/output.txt" 2>/dev/null || true
    status=$(cat "$run/status" 2>/dev/null || echo none)
    boot=$(cut -d' ' -f1 "$run/boot_uptime" 2>/dev/null || echo "?")
    tests=$(awk '{ print $1 }' "$run/boot_uptime" "$run/end_uptime" 2>/dev/null |
            awk 'NR == 1 { a = $1 } NR == 2 { printf "%.1f", $1 - a }')
    echo "kernel $name: boot ${boot} s, tests ${tests:-?} s, guest ${wall} s in all"
    if [ "$timed_out" = 1 ]; then
        echo "kernel $name: FAILED: the guest was still running after $timeout_s s and was ended; its console:"
        tail -30 "$run/console.txt"
        return 1
    fi
    if [ "$status" != 0 ]; then
        echo "kernel $name: FAILED (guest status $status); the end of its console:"
        tail -30 "$run/console.txt"
        return 1
    fi
    echo "kernel $name: passed"
}

run=$(mktemp -d)
runs+=("$run")
cat >"$run/job.sh" <<EOF
export ROVERD_KERNEL_BUILD='$build'
export ROVERD_KERNEL_MODULE='$kernel_dir/pwm_testchip.ko'
export ROVERD_KERNEL_USERLAND='$userland'
exec "\$1" sh '$here/guest_tests.sh' "\$1"
EOF
result=0
boot "$arch" "$run" "$here/init.sh" || result=1

# The service under systemd: the host's systemd and tools are x86 programs.
if [ -n "$deb" ]; then
    if [ "$arch" != x86_64 ]; then echo "kernel: the service checks run on x86_64 only" >&2; exit 2; fi
    run=$(mktemp -d)
    runs+=("$run")
    cat >"$run/job.env" <<EOF
export ROVERD_KERNEL_MODULE='$kernel_dir/pwm_testchip.ko'
export ROVERD_KERNEL_TESTS='$here'
export ROVERD_KERNEL_DEB='$deb'
EOF
    boot "$arch service" "$run" "$here/systemd_init.sh" || result=1
fi
exit $result
