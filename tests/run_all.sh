#!/usr/bin/env bash
# Installs what the tests need, then runs the whole suite: C++ (GoogleTest through ctest) and
# Python (pytest). Run from anywhere; it works in the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ] || [ ! -f /usr/include/eigen3/Eigen/Core ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev libeigen3-dev
fi

python3 -m pip install --quiet ".[test]"

cmake -S . -B build/cpp -DORVIK_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build build/cpp -j "$(nproc)"
ctest --test-dir build/cpp --output-on-failure

python3 -m pytest tests/python
