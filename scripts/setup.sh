#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, those
# that are missing only: a machine that has them all needs no root and no
# network here. Installing needs root (or sudo) and the Debian archive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libtre-dev libssl-dev libzmq3-dev clang-14 libclang-rt-14-dev
  openssl libsecret-1-dev gnome-keyring dbus
  openjdk-17-jdk-headless
  libreoffice-calc libreoffice-dev
  libwxgtk3.2-dev xvfb xauth xdotool imagemagick
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [ "$status" != installed ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
