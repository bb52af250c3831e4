#!/usr/bin/env bash
# Builds and runs the consumer project both ways: add_subdirectory, then find_package against the
# library that build installs. The library is compiled once, unoptimised (the check is about
# linkage and the installed package, and Debug keeps Eigen's own assertions on).
# Usage: check.sh [work dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(realpath -m "${1:-$root/build/consumer}")"
rm -rf "$work"

echo "consumer project: building with add_subdirectory (compiles the library as a subproject)"
cmake -S "$here" -B "$work/subdirectory" -DORVIK_SOURCE_DIR="$root" -DORVIK_INSTALL=ON -DORVIK_BUILD_PROGRESS=ON \
  -DCMAKE_BUILD_TYPE=Debug > /dev/null
cmake --build "$work/subdirectory" -j "$(nproc)" | grep -E --line-buffered "^\[ *[0-9]+(/[0-9]+|%)\]|orvik build" || true
"$work/subdirectory/consumer"

echo "consumer project: installing that library and building with find_package"
cmake --install "$work/subdirectory" --prefix "$work/prefix" > /dev/null
cmake -S "$here" -B "$work/package" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Debug > /dev/null
cmake --build "$work/package" -j "$(nproc)" > /dev/null
"$work/package/consumer"
echo "consumer project: add_subdirectory and find_package both build and run"
