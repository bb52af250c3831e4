#!/usr/bin/env bash
# Installs what the tests need, then runs the whole suite: C++ (GoogleTest through ctest), a
# consumer project built with add_subdirectory and with find_package, and Python (pytest).
# Run from anywhere; it works in the repository root. With CI=true warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ] || [ ! -f /usr/include/eigen3/Eigen/Core ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev libeigen3-dev
fi

echo "== [${SECONDS}s] installing orvik and the test dependencies (the build prints its progress)"
mkdir -p build
python3 -m pip install -v ".[test]" 2>&1 | tee build/pip-install.log |
  grep -E --line-buffered "^ *\[ *[0-9]+(/[0-9]+|%)\]|^Successfully|^ERROR|error:" || true
grep -q "^Successfully installed" build/pip-install.log || { tail -40 build/pip-install.log; exit 1; }

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

echo "== [${SECONDS}s] C++ library and tests"
cmake -S . -B build/cpp -DORVIK_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release -DORVIK_WARNINGS_AS_ERRORS="$werror"
cmake --build build/cpp -j "$(nproc)"
ctest --test-dir build/cpp --output-on-failure

echo "== [${SECONDS}s] consumer project"
bash tests/consumer/check.sh build/consumer build/cpp

echo "== [${SECONDS}s] Python tests"
python3 -m pytest tests/python
echo "== [${SECONDS}s] done"
