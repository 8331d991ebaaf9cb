#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds the application in
# examples/consumer against it out of tree, once with CMake (find_package)
# and once with pkg-config, then runs each against the installed demo
# listener on 127.0.0.1.
#
#     scripts/install_check.sh [build directory]    (build/release by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== installing $build into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== the consumer with CMake"
cmake -S "$top/examples/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$top/scripts/demo_run.sh" "$prefix/bin" "$work/cmake/mirel_consumer"

echo "== the consumer with pkg-config"
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name mirelapi.pc)")
export PKG_CONFIG_PATH
pkg-config --exists --print-errors kordo halvexapi mirelapi
mkdir "$work/pkg-config"
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++17 -Wall -Wextra -o "$work/pkg-config/mirel_consumer" "$top/examples/consumer/mirel_consumer.cpp" \
  $(pkg-config --cflags --libs mirelapi) -Wl,-rpath,"$(pkg-config --variable=libdir mirelapi)"
"$top/scripts/demo_run.sh" "$prefix/bin" "$work/pkg-config/mirel_consumer"
echo "install check: passed"
