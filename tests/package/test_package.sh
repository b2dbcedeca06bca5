#!/usr/bin/env bash
# Builds the Debian package from this build tree (cpack reuses the build's objects) and
# checks it with the real package tools: fields, dependencies, modes, owners and paths,
# the desktop entry, the AppStream metadata and lintian. Then runs the packaged program
# from the unpacked tree in a throw-away home.
# Usage: test_package.sh BUILD_DIR
set -uo pipefail
build=$1
fail() { echo "FAIL: $*"; exit 1; }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed ($2)"; exit 77; }; }
need dpkg-deb dpkg; need dpkg-shlibdeps dpkg-dev; need lintian lintian
need desktop-file-validate desktop-file-utils; need appstreamcli appstream

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -f "$build"/package/lumaris_*.deb
(cd "$build" && cpack -G DEB -B "$build/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/package/lumaris_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no lumaris_*.deb written"
arch=$(dpkg --print-architecture)
version=$(dpkg-deb --field "$deb" Version)
case "$(basename "$deb")" in "lumaris_${version}_${arch}.deb") ;; *) fail "file name $(basename "$deb")";; esac
echo "package: $deb"

# Fields and dependencies.
[ "$(dpkg-deb --field "$deb" Package)" = lumaris ] || fail "Package field"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "Architecture field"
depends=$(dpkg-deb --field "$deb" Depends)
for d in qt6-qpa-plugins qt6-translations-l10n gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
         qt6-speech-speechd-plugin fonts-wqy-microhei ca-certificates tzdata libqt6core6 libqt6widgets6 libc6; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
recommends=$(dpkg-deb --field "$deb" Recommends)
for r in speech-dispatcher-espeak-ng gnome-keyring pkexec xdg-utils; do
  grep -q "$r" <<<"$recommends" || fail "Recommends lacks $r"
done
dpkg-deb --info "$deb" conffiles >/dev/null 2>&1 && fail "the package has conffiles"

# Paths, modes and owners.
dpkg-deb --contents "$deb" >"$work/contents"
awk '{print $2}' "$work/contents" | grep -v '^root/root$' && fail "a file not owned by root"
while read -r mode path; do
  grep -qE "^$mode .* \\./$path\$" "$work/contents" || fail "missing or wrong mode: $mode $path"
done <<LIST
-rwxr-xr-x usr/bin/lumaris
-rwxr-xr-x usr/bin/lumaris-inspect
-rwxr-xr-x usr/bin/lumaris-feedsim
-rw-r--r-- usr/share/lumaris/endpoints.json
-rw-r--r-- usr/share/lumaris/logo/icon.ico
-rw-r--r-- usr/share/lumaris/media/eewalert.wav
-rw-r--r-- usr/share/lumaris/media/eewcritical.wav
-rw-r--r-- usr/share/lumaris/media/NHK一級ニュースベル.wav
-rw-r--r-- usr/share/lumaris/media/NHK緊急地震速報の音.wav
-rw-r--r-- usr/share/lumaris/media/backgrounds/blue_marble.jpg
-rw-r--r-- usr/share/applications/org.brevane.Lumaris.desktop
-rw-r--r-- usr/share/metainfo/org.brevane.Lumaris.metainfo.xml
-rw-r--r-- usr/share/icons/hicolor/16x16/apps/org.brevane.Lumaris.png
-rw-r--r-- usr/share/icons/hicolor/256x256/apps/org.brevane.Lumaris.png
-rw-r--r-- usr/share/doc/lumaris/copyright
-rw-r--r-- usr/share/doc/lumaris/THIRD_PARTY.md
-rw-r--r-- usr/share/doc/lumaris/SOUNDS.md
LIST
grep -qE '/usr/share/lumaris/.*(\.sh|\.md)$' "$work/contents" && fail "build scripts or notes among the program's data"
grep -vE ' \./usr/|  *\./$' "$work/contents" | grep -v '^d' && fail "a file outside /usr"

# Desktop entry, AppStream metadata, lintian.
mkdir -p "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
desktop-file-validate "$work/tree/usr/share/applications/org.brevane.Lumaris.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$work/tree/usr/share/metainfo/org.brevane.Lumaris.metainfo.xml" >"$work/as.log" 2>&1
grep -E '^[WE]:|warning|error' "$work/as.log" && { cat "$work/as.log"; fail "appstreamcli reported warnings"; }
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
cat "$work/lintian.log"
grep -q '^E:' "$work/lintian.log" && fail "lintian reported errors"

# The packaged program from the unpacked tree: finds its resources and endpoints under
# share/lumaris (endpoints.json is looked up under the same root as the built-in sounds
# and backgrounds listed above) and writes only to the per-user folders.
home="$work/home"; mkdir -p "$home" "$work/run"; chmod 700 "$work/run"
cd "$work"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    "$work/tree/usr/bin/lumaris" >"$work/run.log" 2>&1 &
pid=$!
log="$home/.config/brevane/log.txt"
# A background job of a script starts with Ctrl+C ignored until the program installs its
# own handler; the catalogue is loaded from the running event loop, after that. Bounded
# waits throughout: a program that does not end fails the test instead of hanging it.
for _ in $(seq 1 1200); do
  grep -q '加载中文翻译' "$work/run.log" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -INT $pid 2>/dev/null
for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
  kill -KILL $pid; wait $pid; tail -20 "$work/run.log"; fail "the packaged program did not end within 30 s of Ctrl+C"
fi
wait $pid
grep -q '程序被用户中断' "$work/run.log" || { tail -20 "$work/run.log"; fail "the packaged program did not end through its Ctrl+C handler"; }
grep -q "已加载部署端点文件: $work/tree/usr/share/lumaris/endpoints.json" "$log" || { cat "$work/run.log"; cat "$log" 2>/dev/null | tail -20; fail "the packaged program did not load its endpoints"; }
[ -f "$home/.config/brevane/启动日志.txt" ] || fail "no start-up log in the per-user folder"
[ -z "$(find "$work/tree/usr/bin" "$work" -maxdepth 1 -newer "$deb" -name '启动日志.txt')" ] || fail "a start-up log beside the program or in the current directory"
echo "package checks passed"
