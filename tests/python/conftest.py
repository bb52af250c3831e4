import pathlib
import shutil
import sys
import tempfile

import pytest

# the shared helpers live beside the tests; under --import-mode=importlib the test directory is
# not on sys.path by itself
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support import EXAMPLES_STARTED, SAMPLERS, Gaussian, start_examples  # noqa: E402


@pytest.fixture(params=list(SAMPLERS))
def sampler_name(request):
    return request.param


@pytest.fixture
def kind(sampler_name):
    return SAMPLERS[sampler_name]


@pytest.fixture
def target():
    return Gaussian([[1.0, 0.5], [0.5, 2.0]])



def pytest_collection_finish(session):
    # the examples take half a minute in a process of their own: start them now, beside the rest
    # (with pytest-xdist the other workers run beside them anyway)
    if hasattr(session.config, "workerinput"):
        return
    if any(item.path.name == "test_examples.py" for item in session.items):
        where = pathlib.Path(tempfile.mkdtemp(prefix="orvik-examples-"))
        session.config.stash[EXAMPLES_STARTED] = start_examples(where)


def pytest_unconfigure(config):
    started = config.stash.get(EXAMPLES_STARTED, None)
    if started is not None:
        process, out = started
        process.kill()
        process.wait()
        shutil.rmtree(out.parent, ignore_errors=True)
