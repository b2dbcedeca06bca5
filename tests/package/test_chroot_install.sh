#!/usr/bin/env bash
# Installs the package on a clean Debian 12 tree made by mmdebstrap, with one apt install:
# the program starts offscreen in a throw-away home, loads Qt's Chinese catalogue and the
# package's endpoints, and ends on Ctrl+C; the update hand-off script, run as root,
# installs a raised-version copy and starts it; a copy with an unmet dependency leaves the
# old version and records why. Skipped (exit 77, saying why) without root, chroot and
# mount rights, mmdebstrap or a reachable Debian mirror.
# Usage: test_chroot_install.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

if [ -z "${LUMARIS_CHROOT_WORK:-}" ]; then
  # It downloads a whole Debian tree (about 200 MB) and takes ten minutes: asked for, not by
  # default, so the test command itself downloads nothing.
  [ "${LUMARIS_CHROOT_TEST:-0}" = 1 ] || skip "set LUMARIS_CHROOT_TEST=1 to install the package in a fresh Debian tree"
  [ "$(id -u)" -eq 0 ] || skip "needs root for mmdebstrap's root mode and chroot"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  command -v unshare >/dev/null || skip "unshare is not installed"
  unshare --mount --propagation private true 2>/dev/null || skip "no right to make mount namespaces"
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  mirror=${mirror:-http://deb.debian.org/debian}
  host=$(sed -E 's#^[a-z+]+://([^/:]+).*#\1#' <<<"$mirror")
  port=$(sed -nE 's#^[a-z+]+://[^/:]+:([0-9]+).*#\1#p' <<<"$mirror")
  case "$mirror" in https://*) port=${port:-443} ;; *) port=${port:-80} ;; esac
  timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null \
    || skip "the Debian mirror $mirror is not reachable"
  # Every mount lives in a private mount namespace that ends with the inner run, and the
  # tree is removed without crossing into any file system still mounted in it: nothing
  # the test mounts can outlive it or take the host's /dev along when the tree goes.
  work=$(mktemp -d)
  trap 'rm -rf --one-file-system "$work"' EXIT
  LUMARIS_CHROOT_WORK=$work LUMARIS_CHROOT_MIRROR=$mirror \
    timeout --kill-after=30 1500 unshare --mount --propagation private bash "$0" "$@"
  rc=$?
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && fail "the chroot test did not end within 25 minutes"
  exit $rc
fi

work=$LUMARIS_CHROOT_WORK
mirror=$LUMARIS_CHROOT_MIRROR
deb=$(ls "$build"/package/lumaris_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ]; then
  (cd "$build" && timeout 600 cpack -G DEB -B "$build/package" >/dev/null 2>&1) || fail "cpack"
  deb=$(ls "$build"/package/lumaris_*.deb | head -n1)
fi
root="$work/root"
started() {  # the lumaris processes this test started inside the tree
  for p in $(pgrep -x lumaris); do [ "$(readlink "/proc/$p/root")" = "$root" ] && echo "$p"; done
}
stop_started() {
  for p in $(started); do kill -INT "$p" 2>/dev/null; done
  for _ in $(seq 1 100); do [ -z "$(started)" ] && return; sleep 0.1; done
  for p in $(started); do kill -KILL "$p" 2>/dev/null; done
}
# Waits (bounded) until the log file holds the pattern or the process has ended.
wait_for_line() {  # pid file pattern seconds
  local i
  for ((i = 0; i < $4 * 10; i++)); do
    grep -q "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$3" "$2" 2>/dev/null
}
cleanup() {
  stop_started
  for m in proc sys dev; do umount -l "$root/$m" 2>/dev/null; done
}
trap cleanup EXIT

echo "== mmdebstrap bookworm from $mirror"
timeout --kill-after=30 900 mmdebstrap --mode=root --variant=apt --include=ca-certificates \
  bookworm "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
  tail -20 "$work/mmdebstrap.log"
  [ $rc -eq 124 ] && skip "mmdebstrap did not finish within 15 minutes (slow mirror)"
  skip "mmdebstrap could not make the tree (mirror or rights, status $rc)"
fi
mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sys "$root/sys" \
  || skip "no right to mount inside the tree"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== apt install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
timeout 300 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -qq \
  >/dev/null 2>&1 || skip "apt-get update in the tree failed (mirror)"
timeout 600 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" \
  >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; fail "apt install"; }
grep -E '^(Need to get|After this operation|Setting up lumaris)' "$work/install.log"
in_root dpkg-query -W -f '${Status} ${Version}\n' lumaris

echo "== the installed program"
mkdir -p "$root/tmp/home" "$root/tmp/run" && chmod 700 "$root/tmp/run"
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/run \
  QT_QPA_PLATFORM=offscreen /usr/bin/lumaris >"$work/run.log" 2>&1 &
pid=$!
log="$work/run.log"  # the console shows every level; the log file only some
# The catalogue is loaded from the running event loop, so Ctrl+C is handled from then on.
wait_for_line $pid "$log" '已从Qt安装目录加载中文翻译' 120
kill -INT $pid 2>/dev/null
for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "the program did not end within 30 s of Ctrl+C"; }
wait $pid; rc=$?
head -12 "$work/run.log"
grep -q '已从Qt安装目录加载中文翻译' "$log" || fail "Qt's Chinese catalogue not loaded"
[ -f "$root/usr/share/qt6/translations/qtbase_zh_CN.qm" ] || fail "qtbase_zh_CN.qm not installed"
grep -q '已加载部署端点文件: /usr/share/lumaris/endpoints.json' "$log" || fail "the package's endpoints not loaded"
for f in eewalert.wav eewcritical.wav NHK一級ニュースベル.wav NHK緊急地震速報の音.wav; do
  [ -f "$root/usr/share/lumaris/media/$f" ] || fail "built-in sound $f not installed"
done
grep -q '程序被用户中断' "$log" || fail "no clean end on Ctrl+C (status $rc)"

echo "== hand-off: a raised version, then one with an unmet dependency"
raise() {  # version, extra control line
  rm -rf "$work/raised" && mkdir -p "$work/raised"
  dpkg-deb -R "$deb" "$work/raised/tree"
  sed -i "s/^Version: .*/Version: $1/" "$work/raised/tree/DEBIAN/control"
  [ -n "$2" ] && sed -i "s/^Depends: /Depends: $2, /" "$work/raised/tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/raised/tree" "$work/raised/lumaris_$1.deb" >/dev/null
}
handoff() {  # version
  dir=/tmp/lumaris-update-test; rm -rf "$root$dir"; mkdir -p "$root$dir"; chmod 700 "$root$dir"
  cp "$work/raised/lumaris_$1.deb" "$root$dir/"
  sum=$(sha256sum "$root$dir/lumaris_$1.deb" | cut -d' ' -f1)
  "$build/bin/lumaris-inspect" --handoff-script \
    "{\"dir\":\"$dir\",\"deb\":\"$dir/lumaris_$1.deb\",\"sha256\":\"$sum\",\"version\":\"$1\",\"result_file\":\"/tmp/home/result.txt\"}" \
    >"$root$dir/install_update.sh" \
    || fail "could not write the hand-off script"
  rm -f "$root/tmp/home/result.txt"
  timeout 300 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
    XDG_RUNTIME_DIR=/tmp/run QT_QPA_PLATFORM=offscreen sh "$dir/install_update.sh" \
    || fail "the hand-off script did not end"
  cat "$root/tmp/home/result.txt"
}
raise 99.0.0 ""
handoff 99.0.0
head -n1 "$root/tmp/home/result.txt" | grep -q '^0 99.0.0' || fail "the raised version was not installed"
[ "$(in_root dpkg-query -W -f '${Version}' lumaris)" = 99.0.0 ] || fail "dpkg does not list 99.0.0"
for _ in $(seq 1 100); do [ -n "$(started)" ] && break; sleep 0.1; done
[ -n "$(started)" ] || fail "the new version was not started"
stop_started
raise 99.1.0 "lumaris-missing-dependency"
handoff 99.1.0
head -n1 "$root/tmp/home/result.txt" | grep -qv '^0 ' || fail "a failed install was recorded as done"
grep -q 'lumaris-missing-dependency' "$root/tmp/home/result.txt" || fail "the reason was not recorded"
[ "$(in_root dpkg-query -W -f '${Version}' lumaris)" = 99.0.0 ] || fail "the old version did not stay"
for _ in $(seq 1 100); do [ -n "$(started)" ] && break; sleep 0.1; done
[ -n "$(started)" ] || fail "the old version was not started again after the failed install"
stop_started
echo "chroot install checks passed"
