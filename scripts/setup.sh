#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Safe to run again; needs root (or sudo) and the Debian package archive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libtre-dev libssl-dev libzmq3-dev clang-14 libclang-rt-14-dev
  openjdk-17-jdk-headless
)

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

export DEBIAN_FRONTEND=noninteractive
run_as_root apt-get update -q
run_as_root apt-get install -y -q --no-install-recommends "${packages[@]}"
