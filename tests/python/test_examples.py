"""Every script in examples/ runs and shows its result."""

import json

import pytest

from support import EXAMPLE_SCRIPTS as SCRIPTS
from support import EXAMPLES_STARTED, start_examples


@pytest.fixture(scope="module")
def example_runs(request, tmp_path_factory):
    # started when collection ended (see conftest.py), so that it runs beside the other tests
    started = request.config.stash.get(EXAMPLES_STARTED, None)
    process, out = started if started is not None else start_examples(tmp_path_factory.mktemp("examples"))
    try:
        process.wait(timeout=600)
    finally:
        process.kill()
    assert process.returncode == 0, (out.parent / "stderr.txt").read_text()
    return json.loads(out.read_text())


# one worker runs them all, so that the examples run once
@pytest.mark.xdist_group("examples")
@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs_and_prints(script, example_runs):
    run = example_runs[script]
    assert run["error"] is None, run["error"]
    assert len(run["stdout"].strip().splitlines()) >= 3, run["stdout"]
