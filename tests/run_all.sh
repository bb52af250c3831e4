#!/usr/bin/env bash
# Installs what the tests need, then runs the whole suite: C++ (GoogleTest through ctest) and
# Python (pytest). Run from anywhere; it works in the repository root. With CI=true warnings are
# errors. The package and the C++ tests come from one build (build/test), so the library is
# compiled once.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ] || [ ! -f /usr/include/eigen3/Eigen/Core ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "== [${SECONDS}s] installing GoogleTest and Eigen (apt-get)"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev libeigen3-dev > /dev/null
fi

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

# A CMake of this environment configures the build (the one pip installs as a Python package,
# else the system's), so that build/test stays usable after pip's temporary build environment is
# gone, and that environment need not download a CMake of its own.
python_cmake() { python3 -c "import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, 'cmake'))" 2> /dev/null; }
runs() { [ -n "$1" ] && "$1" --version > /dev/null 2>&1; }
cmake_bin="$(python_cmake || true)"
runs "$cmake_bin" || cmake_bin="$(command -v cmake || true)"
if ! runs "$cmake_bin"; then
  echo "== [${SECONDS}s] installing CMake (pip)"
  python3 -m pip install -q "cmake>=3.18"
  cmake_bin="$(python_cmake)"
fi
export CMAKE_EXECUTABLE="$cmake_bin"

echo "== [${SECONDS}s] building orvik with its C++ tests and installing it with the test dependencies"
mkdir -p build
python3 -m pip install -v ".[test]" --config-settings=build-dir=build/test --config-settings=cmake.define.ORVIK_TESTS=ON \
  --config-settings=cmake.define.ORVIK_WARNINGS_AS_ERRORS="$werror" 2>&1 | tee build/pip-install.log |
  grep -E --line-buffered "^ *\[ *[0-9]+(/[0-9]+|%)\]|orvik build|^Collecting|^ *Downloading|^Successfully|^ERROR|error:" || true
grep -q "^Successfully installed" build/pip-install.log || { tail -40 build/pip-install.log; exit 1; }

echo "== [${SECONDS}s] C++ tests"
"$(dirname "$cmake_bin")/ctest" --test-dir build/test --output-on-failure -j "$(nproc)"

echo "== [${SECONDS}s] Python tests"
# one worker per core (pytest-xdist); the examples share one worker, so that they run once
python3 -m pytest tests/python -n "$(nproc)" --dist loadgroup --durations=8
echo "== [${SECONDS}s] done"
