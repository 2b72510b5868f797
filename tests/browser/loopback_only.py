"""Moves this process into a network namespace of its own that has only
loopback, before it starts anything: the broker, the daemon, `roverctl web`,
chromedriver and chromium all inherit it, so nothing any of them tries (a
browser's update check, a DNS query, a frame's page) can leave the machine.

As root a plain new network namespace; otherwise a user namespace around it,
mapping the caller's own ids, so the programs started after still run as the
caller (not as a root of the namespace)."""

import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


class NotIsolated(Exception):
    pass


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        raise NotIsolated("unshare: " + os.strerror(ctypes.get_errno()))


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def interfaces():
    return sorted(name for _, name in socket.if_nameindex())


def isolate():
    """Raises NotIsolated when the kernel or the caller's rights allow no namespace."""
    if os.geteuid() == 0:
        _unshare(CLONE_NEWNET)
    else:
        uid, gid = os.geteuid(), os.getegid()
        _unshare(CLONE_NEWUSER | CLONE_NEWNET)
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", "%d %d 1" % (uid, uid))
        _write("/proc/self/gid_map", "%d %d 1" % (gid, gid))
    _bring_loopback_up()
    if interfaces() != ["lo"]:
        raise NotIsolated("the namespace has %s" % interfaces())
