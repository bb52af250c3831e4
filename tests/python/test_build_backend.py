"""The build backend picks a CMake that runs (a broken `cmake` first on PATH must not win) and
runs one compiler per core."""

import os
import runpy
import stat
from pathlib import Path

import pytest

pytest.importorskip("scikit_build_core")

BACKEND = Path(__file__).resolve().parents[2] / "tools" / "build_backend.py"


def load_backend(monkeypatch, path):
    monkeypatch.setenv("PATH", path)
    monkeypatch.delenv("CMAKE_EXECUTABLE", raising=False)
    monkeypatch.delenv("CMAKE_BUILD_PARALLEL_LEVEL", raising=False)
    return runpy.run_path(str(BACKEND))


def fake_cmake(folder, output, code=0):
    folder.mkdir()
    script = folder / "cmake"
    script.write_text(f"#!/bin/sh\necho '{output}'\nexit {code}\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return str(script)


@pytest.mark.parametrize(
    "cmakes, chosen",
    [
        ([("broken", "Traceback (most recent call last):", 1), ("good", "cmake version 3.25.1", 0)], "good"),
        ([("old", "cmake version 3.10.2", 0), ("good", "cmake version 4.4.4", 0)], "good"),
        ([("broken", "ModuleNotFoundError: No module named 'cmake'", 1)], None),
    ],
)
def test_the_first_cmake_that_runs_and_is_recent_enough_is_chosen(tmp_path, monkeypatch, cmakes, chosen):
    paths = {name: fake_cmake(tmp_path / name, output, code) for name, output, code in cmakes}
    backend = load_backend(monkeypatch, os.pathsep.join(str(tmp_path / name) for name, _, _ in cmakes))
    assert os.environ.get("CMAKE_EXECUTABLE") == (paths[chosen] if chosen else None)
    assert callable(backend["build_wheel"]) and callable(backend["get_requires_for_build_wheel"])
    assert os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] == str(len(os.sched_getaffinity(0)))


def test_what_the_user_set_is_left_alone(tmp_path, monkeypatch):
    fake_cmake(tmp_path / "good", "cmake version 3.25.1")
    monkeypatch.setenv("PATH", str(tmp_path / "good"))
    monkeypatch.setenv("CMAKE_EXECUTABLE", "/opt/my/cmake")
    monkeypatch.setenv("CMAKE_BUILD_PARALLEL_LEVEL", "7")
    runpy.run_path(str(BACKEND))
    assert os.environ["CMAKE_EXECUTABLE"] == "/opt/my/cmake"
    assert os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] == "7"
