"""orvik's build backend: scikit-build-core, with a CMake that runs and one compiler per core.

pip builds in an isolated environment that hides the packages of the interpreter running it. A
CMake installed with pip into that interpreter leaves a `cmake` script on PATH that fails there, so
scikit-build-core would download and unpack CMake (31 MB, about ten seconds) for every build. The
first CMake on PATH that runs and is recent enough is used instead; with none, scikit-build-core
fetches one as before.

Ninja starts two more compilers than there are cores. The large sources here each take tens of
seconds and over a gigabyte, and the extra compilers only compete for caches and memory: on two
cores the build took 76 s with four at once and 59 s with two. So the build runs one per core.

CMAKE_EXECUTABLE and CMAKE_BUILD_PARALLEL_LEVEL, when set, are left alone.
"""

from __future__ import annotations

import os
import re
import subprocess

from scikit_build_core.build import *  # noqa: F403 (the PEP 517 hooks)

_MINIMUM = (3, 18)


def _version(path: str) -> tuple[int, int] | None:
    try:
        out = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.match(r"cmake3? version (\d+)\.(\d+)", out)
    return (int(found[1]), int(found[2])) if found else None


def _working_cmake() -> str | None:
    seen = set()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        for name in ("cmake", "cmake3"):
            path = os.path.join(folder or ".", name)
            real = os.path.realpath(path)
            if real in seen or not (os.path.isfile(path) and os.access(path, os.X_OK)):
                continue
            seen.add(real)
            version = _version(path)
            if version is not None and version >= _MINIMUM:
                return path
    return None


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
    os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] = str(_cores())

if not os.environ.get("CMAKE_EXECUTABLE"):
    _cmake = _working_cmake()
    if _cmake is not None:
        os.environ["CMAKE_EXECUTABLE"] = _cmake
