"""Shared pytest fixtures of the Python tests (the five samplers, a target)."""
import pathlib
import sys

import pytest

# the shared helpers live beside the tests; under --import-mode=importlib the test directory is
# not on sys.path by itself
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support import SAMPLERS, Gaussian  # noqa: E402


@pytest.fixture(params=list(SAMPLERS))
def sampler_name(request):
    return request.param


@pytest.fixture
def kind(sampler_name):
    return SAMPLERS[sampler_name]


@pytest.fixture
def target():
    return Gaussian([[1.0, 0.5], [0.5, 2.0]])
