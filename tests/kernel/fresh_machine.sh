#!/usr/bin/env bash
# Runs a command as on a machine that has only what ./dev installs: in a
# mount namespace of its own, every file of an installed package that
# neither ./dev's lists (`./dev packages`) nor their dependencies bring is
# hidden. A stage that passes here does not lean on a package someone
# installed by hand.
#
#   tests/kernel/fresh_machine.sh [--fresh LIST] [--show] COMMAND [ARGS...]
#
# Without --fresh only foreign-architecture (:arm64) packages are judged: a
# new machine has none. With --fresh LIST (the packages a new machine of
# this kind has, one a line, or "apt NAME VERSION" rows) the host's own
# packages are judged too. --show prints what is hidden and runs nothing.
# Needs root (mount namespaces, overlays). Nothing outside the namespace
# changes: the overlays' upper layers are a tmpfs that goes with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
fresh="" show=0
while [ $# -gt 0 ]; do
    case "$1" in
        --fresh) fresh=$(realpath "${2:?--fresh needs a file}"); shift 2 ;;
        --show) show=1; shift ;;
        *) break ;;
    esac
done
[ $show = 1 ] || [ $# -gt 0 ] || { echo "usage: fresh_machine.sh [--fresh LIST] [--show] COMMAND [ARGS...]" >&2; exit 2; }

native=$(dpkg --print-architecture)
# Package names as apt-cache prints them: the native architecture unqualified.
unqualify() { sed "s/:$native\$//"; }

# What ./dev installs and what a new machine has, with every Depends and
# Pre-Depends they pull in among the installed packages (apt installs no
# Recommends for ./dev).
listed=$("$root/dev" packages)
[ -n "$fresh" ] && listed+=$'\n'$(awk -F'\t' 'NF >= 2 { print $2; next } { print $1 }' "$fresh")
# shellcheck disable=SC2046 # one word per package
kept=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
           --no-breaks --no-replaces --no-enhances $(echo "$listed" | sort -u) 2>/dev/null |
       grep -v '^[ <]' | unqualify | sort -u)
installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' | awk '$2 ~ /^ii/ { print $1 }' |
            unqualify | sort -u)
hidden=$(comm -23 <(echo "$installed") <(echo "$kept"))
[ -n "$fresh" ] || hidden=$(echo "$hidden" | grep ':' || true)

# The files they own, directories aside (others share them).
files=$(for p in $hidden; do dpkg-query -L "$p" 2>/dev/null; done | sort -u |
        while IFS= read -r f; do [ -e "$f" ] || [ -L "$f" ] && [ ! -d "$f" ] && echo "$f"; done || true)
if [ $show = 1 ]; then
    echo "hidden packages: $(echo "$hidden" | tr "\n" " ")"
    echo "hidden files: $(echo "$files" | grep -c . || true)"
    exit 0
fi

if [ -z "${ROVERD_FRESH_INSIDE:-}" ]; then
    # Installed out here, for good: inside, apt would write into the overlays.
    "$root/dev" packages --install
    export ROVERD_FRESH_INSIDE=1
    exec unshare --mount --propagation private "$0" ${fresh:+--fresh "$fresh"} "$@"
fi

# Each top directory holding a hidden file gets an overlay whose upper layer
# is a tmpfs; removing the file there leaves a whiteout, so it is gone for
# every program in the namespace and untouched on the machine.
upper=$(mktemp -d)
mount -t tmpfs -o mode=755 fresh-machine "$upper"
# /lib, /bin and /sbin are links into /usr on this system: resolve first.
tops=$(echo "$files" | while IFS= read -r f; do realpath "$(dirname "$f")"; done |
       awk -F/ 'NF > 1 { print "/" $2 }' | sort -u)
for top in $tops; do
    name=${top#/}
    mkdir -p "$upper/$name/upper" "$upper/$name/work"
    mount -t overlay overlay -o "lowerdir=$top,upperdir=$upper/$name/upper,workdir=$upper/$name/work" "$top"
done
echo "$files" | while IFS= read -r f; do
    [ -n "$f" ] || continue
    rm -f "$(realpath "$(dirname "$f")")/$(basename "$f")"
done
echo "fresh_machine: hid $(echo "$files" | grep -c . || true) files of: $(echo "$hidden" | tr "\n" " ")"
exec "$@"
