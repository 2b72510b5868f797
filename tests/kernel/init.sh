# The guest's first process, run by busybox sh (its path is $1): the host's
# root is mounted read-only; this mounts what the tests need, runs the job
# the host left in the shared directory with its output there, writes the
# job's exit status beside it and powers the guest off.
bb=$1
m() { "$bb" mount "$@" || echo "init: mount $* failed"; }
m -t proc proc /proc
m -t sysfs sys /sys
m -t devtmpfs dev /dev
m -t configfs configfs /sys/kernel/config
m -t tmpfs -o mode=755 run /run
# /tmp writable, the host's files still seen there: the clone, its build or
# the kernel cache may lie below it.
"$bb" mkdir -p /run/tmp/upper /run/tmp/work
"$bb" chmod 1777 /run/tmp/upper
m -t overlay -o lowerdir=/tmp,upperdir=/run/tmp/upper,workdir=/run/tmp/work overlay /tmp
"$bb" mkdir -p /dev/pts /dev/shm /tmp/out /tmp/bin
m -t devpts devpts /dev/pts
m -t tmpfs -o mode=1777 shm /dev/shm
m -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /tmp/out
"$bb" cat /proc/uptime >/tmp/out/boot_uptime
"$bb" --install -s /tmp/bin
"$bb" ip link set lo up 2>/dev/null || "$bb" ifconfig lo 127.0.0.1 up
if [ -r /tmp/out/job.sh ]; then
    "$bb" sh /tmp/out/job.sh "$bb" >/tmp/out/output.txt 2>&1
    echo $? >/tmp/out/status
else
    echo "init: no job in the shared directory" >/tmp/out/output.txt
    echo 1 >/tmp/out/status
fi
"$bb" cat /proc/uptime >/tmp/out/end_uptime
"$bb" sync
"$bb" umount /tmp/out
"$bb" reboot -f
