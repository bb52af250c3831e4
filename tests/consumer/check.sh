#!/usr/bin/env bash
# Builds and runs the consumer project both ways: add_subdirectory, and find_package after an install.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(realpath -m "${1:-$root/build/consumer}")"
rm -rf "$work"

cmake -S "$here" -B "$work/subdirectory" -DORVIK_SOURCE_DIR="$root" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/subdirectory" -j "$(nproc)" > /dev/null
"$work/subdirectory/consumer"

cmake -S "$root" -B "$work/library" -DORVIK_PYTHON=OFF -DORVIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/library" -j "$(nproc)" > /dev/null
cmake --install "$work/library" --prefix "$work/prefix" > /dev/null
cmake -S "$here" -B "$work/package" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/package" -j "$(nproc)" > /dev/null
"$work/package/consumer"
echo "consumer project: add_subdirectory and find_package both build and run"
