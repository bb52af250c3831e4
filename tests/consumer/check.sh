#!/usr/bin/env bash
# Builds and runs the consumer project both ways: add_subdirectory, and find_package after an install.
# Usage: check.sh [work dir] [a configured and built library tree to install from, e.g. build/cpp]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(realpath -m "${1:-$root/build/consumer}")"
built="${2:-}"
rm -rf "$work"

echo "consumer project: building with add_subdirectory (compiles the library as a subproject)"
cmake -S "$here" -B "$work/subdirectory" -DORVIK_SOURCE_DIR="$root" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/subdirectory" -j "$(nproc)" | grep -E "^\[ *[0-9]+%\] Built target" || true
"$work/subdirectory/consumer"

if [ -z "$built" ]; then
  echo "consumer project: building the library to install"
  built="$work/library"
  cmake -S "$root" -B "$built" -DORVIK_PYTHON=OFF -DORVIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$built" -j "$(nproc)" | grep -E "^\[ *[0-9]+%\] Built target" || true
fi
echo "consumer project: installing the library from $built and building with find_package"
cmake --install "$built" --prefix "$work/prefix" > /dev/null
cmake -S "$here" -B "$work/package" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/package" -j "$(nproc)" > /dev/null
"$work/package/consumer"
echo "consumer project: add_subdirectory and find_package both build and run"
