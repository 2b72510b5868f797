#!/usr/bin/env bash
# Makes the Debian package from a build configured for /usr and /etc:
#   packaging/deb.sh BUILD_DIR ARCH OUT_DIR
# Prints the package's path. The dependencies come from the binaries
# (dpkg-shlibdeps, for the target architecture) and the libraries the daemon
# opens at run time; the settings are a conffile.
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
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
[ -x "$stage/usr/bin/roverd" ] || { echo "deb.sh: $build installs no /usr/bin/roverd" >&2; exit 1; }
[ -f "$stage/etc/roverd/roverd.toml" ] || { echo "deb.sh: $build installs no /etc/roverd/roverd.toml" >&2; exit 1; }
# The command-line client, when this tree builds one and does not install it itself.
roverctl=$(find "$build" -maxdepth 3 -name roverctl -type f -perm -u+x -print -quit)
if [ ! -e "$stage/usr/bin/roverctl" ] && [ -n "$roverctl" ]; then
    install -D -m 0755 "$roverctl" "$stage/usr/bin/roverctl"
fi
# As Debian strips programs: no symbols, no compiler notes (the toolchain's strip for a cross build).
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
for b in "$stage"/usr/bin/*; do "${strip:-strip}" --remove-section=.comment --remove-section=.note "$b"; done

doc=$stage/usr/share/doc/roverd
install -D -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"
man=$stage/usr/share/man
install -d "$man/man1" "$man/man5"
gzip -9n <"$here/roverd.1" >"$man/man1/roverd.1.gz"
[ -e "$stage/usr/bin/roverctl" ] && gzip -9n <"$here/roverctl.1" >"$man/man1/roverctl.1.gz"
# The settings file's page is made from the settings reference, dated as this release.
release_date=$(date -u -d "$(dpkg-parsechangelog -l "$here/changelog" -S Date)" +%Y-%m-%d)
python3 "$here/settings_man.py" "$here/../docs/settings.md" "$version" "$release_date" | gzip -9n >"$man/man5/roverd.toml.5.gz"
install -D -m 0644 "$here/lintian-overrides" "$stage/usr/share/lintian/overrides/roverd"
chmod -R u+rwX,go+rX,go-w "$stage/usr"
chmod 0600 "$stage/etc/roverd/roverd.toml"  # it holds the broker password

binaries=()
for b in "$stage"/usr/bin/*; do [ -f "$b" ] && binaries+=("$b"); done
# dpkg-shlibdeps wants a source tree: a minimal control file is enough.
mkdir -p "$work/src/debian"
printf 'Source: roverd\n\nPackage: roverd\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O "${binaries[@]}" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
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
    depends="$depends, ${dep:-$pkg}"
done

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" "$here/control.in" >"$stage/DEBIAN/control"
echo /etc/roverd/roverd.toml >"$stage/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "$here/$s" "$stage/DEBIAN/$s"; done
(cd "$stage" && find . -type f ! -path './etc/*' ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$(cd "$out" && pwd)/roverd_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
