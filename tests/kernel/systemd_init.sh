# The guest's first process for the service checks, run by busybox sh (its
# path is $1) before it hands over to systemd. The host's root is read-only:
# tmpfs overlays make /etc, /usr, /var and /home writable, the package is
# unpacked into them, the board's user, the settings and the device are made,
# and the test units go to /run/systemd/system, where systemd finds them.
# systemd then starts roverd-test.target only: the broker and the checks
# (systemd_checks.sh), whose output and status go to the shared directory.
bb=$1
m() { "$bb" mount "$@" || echo "init: mount $* failed"; }
m -t proc proc /proc
m -t sysfs sys /sys
m -t devtmpfs dev /dev
m -t configfs configfs /sys/kernel/config
m -t tmpfs -o mode=755 run /run
# /tmp writable, the host's files still seen there (see init.sh).
"$bb" mkdir -p /run/tmp/upper /run/tmp/work
"$bb" chmod 1777 /run/tmp/upper
m -t overlay -o lowerdir=/tmp,upperdir=/run/tmp/upper,workdir=/run/tmp/work overlay /tmp
"$bb" mkdir -p /run/roverd-test/out
m -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /run/roverd-test/out
out=/run/roverd-test/out
"$bb" cat /proc/uptime >$out/boot_uptime
. $out/job.env
for d in etc usr var home root; do
    "$bb" mkdir -p /run/overlay/$d/upper /run/overlay/$d/work
    m -t overlay overlay -o lowerdir=/$d,upperdir=/run/overlay/$d/upper,workdir=/run/overlay/$d/work /$d
done
"$bb" insmod "$ROVERD_KERNEL_MODULE" || echo "init: cannot load the test PWM chip"
# The device: gpio-sim lines for the digital pins, the test chip for 21 and 2.
sim=/sys/kernel/config/gpio-sim/board
"$bb" mkdir -p $sim/bank0
echo 28 >$sim/bank0/num_lines
echo 1 >$sim/live
export ROVERD_TEST_GPIOCHIP=$("$bb" cat $sim/bank0/chip_name)
for c in /sys/class/pwm/pwmchip*; do
    case $("$bb" readlink $c/device) in */pwm-testchip) export ROVERD_TEST_PWMCHIP=${c##*/pwmchip} ;; esac
done
"$bb" sh "$ROVERD_KERNEL_TESTS/systemd_setup.sh" >$out/setup.txt 2>&1 || echo "init: set-up failed, see setup.txt"
"$bb" cat /proc/uptime >$out/systemd_uptime
exec /lib/systemd/systemd --unit=roverd-test.target --log-target=kmsg --show-status=false
