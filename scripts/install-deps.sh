#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the bar.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  qt6-base-dev libqt6opengl6-dev qt6-websockets-dev qt6-multimedia-dev qt6-speech-dev
  qt6-declarative-dev qt6-speech-speechd-plugin qt6-l10n-tools qt6-tools-dev qt6-translations-l10n
  qt6-httpserver-dev qt6-image-formats-plugins
  libzstd-dev libgumbo-dev libsecret-1-dev libsodium-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  speech-dispatcher speech-dispatcher-espeak-ng pulseaudio pulseaudio-utils
  xvfb xauth x11-utils xdotool trayer fonts-wqy-microhei fonts-dejavu-core dbus-daemon dbus-x11 gnome-keyring libgl1-mesa-dri
  libgtest-dev libbenchmark-dev cmake ninja-build g++ pkg-config clang-format python3
  dpkg-dev lintian desktop-file-utils appstream mmdebstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
