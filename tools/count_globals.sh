#!/usr/bin/env bash
# Counts the mutable objects of static duration in the daemon's library: every
# object in a writable data section (.bss, .data, .data.rel, .data.rel.local,
# .tbss, .tdata), function-local statics included. What the compiler makes on
# its own is left out: guard variables, vtables, typeinfo, the exception
# personality's references, and the statics of std:: and toml:: templates.
#
#   tools/count_globals.sh [--list] [BUILD_DIR]
#
# BUILD_DIR (default: build) must hold a built roverd_lib target
# (cmake --build BUILD_DIR --target roverd_lib). Prints per source folder the
# objects whose names are fixed (tools/fixed_globals.txt) and the others;
# --list first prints every object with its folder and kind.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
build=build
list=0
for a in "$@"; do
    case "$a" in
        --list) list=1 ;;
        *) build=$a ;;
    esac
done
lib=$build/src/libroverd_lib.a
dir=$build/src/CMakeFiles/roverd_lib.dir
[ -f "$lib" ] || { echo "count_globals: no $lib: build the roverd_lib target first" >&2; exit 2; }

# The library's own objects by path, which tells the folder (the archive keeps
# only file names); an object the library no longer holds is not read.
mapfile -t objects < <(ar t "$lib" | sort -u | while read -r m; do find "$dir" -name "$m"; done | sort -u)

# One line per object: folder, kind (fixed or other), name.
rows=$(objdump -t -C "${objects[@]}" | awk -v fixed_file="$tools/fixed_globals.txt" -v dir="$dir/" '
    BEGIN { while ((getline n < fixed_file) > 0) if (n != "" && n !~ /^#/) fixed[n] = 1 }
    / file format / {
        obj = $1; sub(/:$/, "", obj); sub("^" dir, "", obj)
        folder = obj; if (!sub(/\/.*/, "", folder)) folder = "."
        next
    }
    /^[0-9a-f]+ / {
        # value, 7 flag characters, section TAB size, name
        flags = substr($0, 18, 7)
        split(substr($0, 26), f, "\t")
        section = f[1]; name = f[2]
        sub(/^[0-9a-f]+ +/, "", name); sub(/^\.hidden /, "", name)
        if (section !~ /^\.(bss|data|data\.rel|data\.rel\.local|tbss|tdata)$/) next
        if (flags ~ /[df]/) next                                # section and file symbols
        if (flags !~ /O/ && section !~ /^\.t(bss|data)$/) next  # objects only; TLS ones carry no O
        if (name ~ /^(guard variable for|vtable for|VTT for|construction vtable for|typeinfo for|typeinfo name for) /) next
        if (name ~ /^(DW\.ref\.|__tls_guard$|__dso_handle$)/) next
        if (name ~ /^(std|toml|__gnu_cxx)::/) next
        # An object local to a unit counts once per unit; a global one (an inline
        # variable may sit in several objects) is one in all.
        key = (substr(flags, 1, 1) == "l") ? obj " " name : name
        if (key in seen) next
        seen[key] = 1
        short = name; sub(/^.*::/, "", short)
        unit = obj; sub(/^.*\//, "", unit); sub(/\.o$/, "", unit)
        print folder "\t" ((short in fixed) ? "fixed" : "other") "\t" name "\t" unit
    }' | sort)

if [ "$list" = 1 ]; then
    printf '%s\n' "$rows" | awk -F'\t' '{ printf "%-10s %-6s %s  (%s)\n", $1, $2, $3, $4 }'
    echo
fi
printf '%s\n' "$rows" | awk -F'\t' '
    NF { n[$1, $2]++; t[$2]++; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    END {
        printf "%-10s %6s %6s %6s\n", "folder", "fixed", "other", "all"
        for (i = 1; i <= k; i++) { d = order[i]; printf "%-10s %6d %6d %6d\n", d, n[d, "fixed"], n[d, "other"], n[d, "fixed"] + n[d, "other"] }
        printf "%-10s %6d %6d %6d\n", "all", t["fixed"], t["other"], t["fixed"] + t["other"]
    }'
