# Inside the guest, started by init.sh through the job run.sh wrote: the
# tests that need the real kernel, none of them skipped.
bb=$1
set -u
if [ -n "$ROVERD_KERNEL_USERLAND" ]; then
    # The host's programs are of another architecture: the shell (which the
    # daemon's commands and the fake programs run through) and the broker
    # come from the guest's own packages, the rest from busybox.
    "$bb" mount --bind "$ROVERD_KERNEL_USERLAND/bin/busybox" /bin/sh
    "$bb" mount --bind "$ROVERD_KERNEL_USERLAND/usr/sbin/mosquitto" /usr/sbin/mosquitto
    export PATH=/tmp/bin:$PATH
fi
# The test programs run the daemon natively here, not under user emulation.
export HOME=/tmp TMPDIR=/tmp ROVERD_EMULATOR=
"$bb" insmod "$ROVERD_KERNEL_MODULE" || { echo "kernel stage: cannot load the test PWM chip"; exit 1; }

# run_tests PROGRAM FILTER: fails on a failure, on a skip and on no test at all.
run_tests() {
    out=/tmp/$1.out
    "$ROVERD_KERNEL_BUILD/tests/$1" --gtest_filter="$2" >"$out" 2>&1
    rc=$?
    cat "$out"
    if "$bb" grep -q '^\[  SKIPPED \]' "$out"; then
        echo "kernel stage: $1 skipped tests, which this kernel must run"
        rc=1
    fi
    "$bb" grep -q '^\[  PASSED  \] [1-9]' "$out" || rc=1
    return $rc
}

status=0
run_tests unit_gpio 'GpioSim.*:KernelPwm.*' || status=1
run_tests e2e_tests 'KernelModels.*' || status=1
exit $status
