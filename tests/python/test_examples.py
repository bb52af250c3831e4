"""Every script in examples/ runs and shows its result."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py"))

# One interpreter runs every script as `python examples/<script>` would (as __main__, with the
# examples folder on the path), so the heavy imports they share are paid once.
RUNNER = textwrap.dedent(
    """
    import contextlib, io, json, runpy, sys, traceback
    folder, out = sys.argv[1], sys.argv[2]
    sys.path.insert(0, folder)
    results = {}
    for script in sys.argv[3:]:
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed):
                runpy.run_path(f"{folder}/{script}", run_name="__main__")
            error = None
        except BaseException:
            error = traceback.format_exc()
        results[script] = {"stdout": printed.getvalue(), "error": error}
    with open(out, "w") as f:
        json.dump(results, f)
    """
)


@pytest.fixture(scope="module")
def example_runs(tmp_path_factory):
    where = tmp_path_factory.mktemp("examples")
    out = where / "results.json"
    done = subprocess.run([sys.executable, "-c", RUNNER, str(EXAMPLES), str(out), *SCRIPTS], cwd=where,
                          capture_output=True, text=True, timeout=600,
                          env={"MPLBACKEND": "Agg", "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    return json.loads(out.read_text())


# one worker runs them all (pytest-xdist), so that the examples run once
@pytest.mark.xdist_group("examples")
@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs_and_prints(script, example_runs):
    run = example_runs[script]
    assert run["error"] is None, run["error"]
    assert len(run["stdout"].strip().splitlines()) >= 3, run["stdout"]
