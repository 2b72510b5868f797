#!/usr/bin/env bash
# Makes the two Debian packages from a build configured for /usr and /etc:
#   packaging/deb.sh BUILD_DIR ARCH OUT_DIR
# roverd is the board's (the daemon, its unit, the settings as a conffile);
# roverctl the operator's machine's (the console, its web page built in).
# Prints the packages' paths, roverd's first. The dependencies come from each
# package's binaries (dpkg-shlibdeps, for the target architecture) and the
# libraries the daemon opens at run time.
set -euo pipefail
build=$(cd "$1" && pwd)
arch=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
maintainer=${DEB_MAINTAINER:-"roverd maintainers <roverd@example.org>"}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The changelog's newest entry names the version being packaged.
changelog_version=$(sed -n '1s/^roverd (\([^)]*\)).*/\1/p' "$here/changelog")
if [ "$version" != "$changelog_version" ]; then
    echo "deb.sh: packaging/changelog is at $changelog_version, the project at $version" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
all=$work/all
DESTDIR=$all cmake --install "$build" --strip >/dev/null
[ -x "$all/usr/bin/roverd" ] || { echo "deb.sh: $build installs no /usr/bin/roverd" >&2; exit 1; }
[ -f "$all/etc/roverd/roverd.toml" ] || { echo "deb.sh: $build installs no /etc/roverd/roverd.toml" >&2; exit 1; }
# The console, when this tree builds one and does not install it itself.
roverctl=$(find "$build" -maxdepth 3 -name roverctl -type f -perm -u+x -print -quit)
if [ ! -e "$all/usr/bin/roverctl" ] && [ -n "$roverctl" ]; then
    install -D -m 0755 "$roverctl" "$all/usr/bin/roverctl"
fi
[ -x "$all/usr/bin/roverctl" ] || { echo "deb.sh: $build builds no roverctl" >&2; exit 1; }
# As Debian strips programs: no symbols, no compiler notes (the toolchain's strip for a cross build).
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
for b in "$all"/usr/bin/*; do "${strip:-strip}" --remove-section=.comment --remove-section=.note "$b"; done

# The split: the console and its guide to roverctl, the rest to roverd.
d=$work/roverd c=$work/roverctl
mv "$all" "$d"
install -d "$c/usr/bin" "$c/usr/share/doc/roverctl"
mv "$d/usr/bin/roverctl" "$c/usr/bin/"
# What CMake installs for the console as its own component: its guides go with
# it; its manual page is put in compressed below.
rm -f "$d/usr/share/man/man1/roverctl.1"
if [ -d "$d/usr/share/doc/roverctl" ]; then
    mv "$d/usr/share/doc/roverctl/"* "$c/usr/share/doc/roverctl/"
    rmdir "$d/usr/share/doc/roverctl"
fi
for f in console.md web-console.png; do
    [ -e "$d/usr/share/doc/roverd/$f" ] && mv "$d/usr/share/doc/roverd/$f" "$c/usr/share/doc/roverctl/"
done

for p in roverd roverctl; do
    stage=$work/$p
    doc=$stage/usr/share/doc/$p
    install -D -m 0644 "$here/copyright" "$doc/copyright"
    gzip -9n <"$here/changelog" >"$doc/changelog.gz"
    install -d "$stage/usr/share/man/man1"
    gzip -9n <"$here/$p.1" >"$stage/usr/share/man/man1/$p.1.gz"
done
# The settings file's page is made from the settings reference, dated as this release.
install -d "$d/usr/share/man/man5"
release_date=$(date -u -d "$(dpkg-parsechangelog -l "$here/changelog" -S Date)" +%Y-%m-%d)
python3 "$here/settings_man.py" "$here/../docs/settings.md" "$version" "$release_date" |
    gzip -9n >"$d/usr/share/man/man5/roverd.toml.5.gz"
install -D -m 0644 "$here/lintian-overrides" "$d/usr/share/lintian/overrides/roverd"
chmod -R u+rwX,go+rX,go-w "$d/usr" "$c/usr"
chmod 0600 "$d/etc/roverd/roverd.toml"  # it holds the broker password

# shlibs_depends STAGE: the libraries its programs link, as dpkg-shlibdeps names them.
shlibs_depends() {
    local binaries=() b depends
    for b in "$1"/usr/bin/*; do [ -f "$b" ] && binaries+=("$b"); done
    # dpkg-shlibdeps wants a source tree: a minimal control file is enough.
    mkdir -p "$work/src/debian"
    printf 'Source: roverd\n\nPackage: roverd\nArchitecture: any\n' >"$work/src/debian/control"
    depends=$(cd "$work/src" && dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O "${binaries[@]}" 2>/dev/null |
              sed -n 's/^shlibs:Depends=//p')
    [ -n "$depends" ] || { echo "deb.sh: dpkg-shlibdeps found no dependencies for $1" >&2; exit 1; }
    echo "$depends"
}
roverd_depends=$(shlibs_depends "$d")
roverctl_depends=$(shlibs_depends "$c")
# Opened with dlopen at run time, so dpkg-shlibdeps cannot see them: each one's
# package at the version its shlibs entry asks for. (The board's wiringPi
# library is no Debian package and stays out, as docs/bring-up.md says.)
runtime_libraries=(libcurl.so.4)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
for so in "${runtime_libraries[@]}"; do
    re=$(printf '%s' "$so" | sed 's/[.+]/\\&/g')
    pkg=$(dpkg -S "*/$so" 2>/dev/null | grep -E "^[^:]+(:$arch)?: (/usr)?/lib/$triplet/$re\$" | head -1 | cut -d: -f1 || true)
    [ -n "$pkg" ] || { echo "deb.sh: no installed $arch package holds $so" >&2; exit 1; }
    shlibs=$(dpkg-query --control-path "$pkg:$arch" shlibs 2>/dev/null || dpkg-query --control-path "$pkg" shlibs 2>/dev/null || true)
    dep=$([ -n "$shlibs" ] && sed -n "s/^${so%%.so.*} ${so##*.so.} //p" "$shlibs" | head -1 || true)
    roverd_depends="$roverd_depends, ${dep:-$pkg}"
done


# make_deb NAME DEPENDS: the package from $work/NAME and packaging/NAME.control.in.
make_deb() {
    local p=$1 stage=$work/$1 size deb
    mkdir -p "$stage/DEBIAN"
    size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
    sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
        -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$2|" "$here/$p.control.in" >"$stage/DEBIAN/control"
    (cd "$stage" && find . -type f ! -path './etc/*' ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
        >"$stage/DEBIAN/md5sums"
    chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
    [ -e "$stage/DEBIAN/conffiles" ] && chmod 0644 "$stage/DEBIAN/conffiles"
    mkdir -p "$out"
    deb=$(cd "$out" && pwd)/${p}_${version}_${arch}.deb
    dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
    echo "$deb"
}
# The board's: the settings a conffile, the scripts that keep the unit's state.
mkdir -p "$d/DEBIAN"
echo /etc/roverd/roverd.toml >"$d/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "$here/$s" "$d/DEBIAN/$s"; done
make_deb roverd "$roverd_depends"
make_deb roverctl "$roverctl_depends"
