"""What the gradient samplers share: the gradient target adaptor."""

import numpy as np
import pytest

import orvik
from support import SAMPLERS, Gaussian

GRADIENT_CLASSES = [name for name, kind in SAMPLERS.items() if kind.needs_grad]


@pytest.fixture(params=GRADIENT_CLASSES)
def grad_kind(request):
    return SAMPLERS[request.param]


def test_every_gradient_is_followed_by_a_log_density_at_the_same_point(grad_kind):
    cls, kwargs = grad_kind.cls, grad_kind.kwargs
    target = Gaussian(np.eye(2))
    cls(np.array([0.5, -0.5]), n_samples=10, **kwargs).sample(target.log_density, target.grad)
    kinds = [kind for kind, _ in target.log]
    assert "grad" in kinds
    for i, (kind, x) in enumerate(target.log):
        if kind == "grad":
            assert target.log[i + 1][0] == "ld"
            np.testing.assert_array_equal(target.log[i + 1][1], x)


def test_gradient_as_a_list(grad_kind):
    cls, kwargs = grad_kind.cls, grad_kind.kwargs
    target = Gaussian(np.eye(2))
    as_array = cls(np.array([0.5, -0.5]), n_samples=20, **kwargs).sample(target.log_density, target.grad)
    as_list = cls(np.array([0.5, -0.5]), n_samples=20, **kwargs).sample(
        target.log_density, lambda x: [float(v) for v in target.grad(x)]
    )
    np.testing.assert_array_equal(as_array, as_list)


def test_gradient_is_required(grad_kind):
    cls = grad_kind.cls
    with pytest.raises(TypeError):
        cls(np.zeros(2)).sample(lambda x: 0.0)
    obj = cls(np.zeros(2))
    with pytest.raises(RuntimeError, match="grad_log_density is None"):
        obj.sample(lambda x: -x @ x, None, n_samples=4)


@pytest.mark.parametrize("bad", [np.zeros(3), np.zeros(1), np.zeros(0)])
def test_gradient_of_the_wrong_length(grad_kind, bad):
    obj = grad_kind.cls(np.zeros(2))
    with pytest.raises(ValueError, match=f"grad_log_density returned a vector of length {bad.size}, expected 2"):
        obj.sample(lambda x: -x @ x, lambda x: bad)
    assert obj.n_accept == 0


@pytest.mark.parametrize("bad", ["abc", np.zeros((2, 2)), None, object()])
def test_unconvertible_gradient(grad_kind, bad):
    obj = grad_kind.cls(np.zeros(2))
    with pytest.raises(RuntimeError, match="grad_log_density must return"):
        obj.sample(lambda x: -x @ x, lambda x: bad)


def test_rwmh_never_calls_the_gradient():
    target = Gaussian(np.eye(2))

    def grad(x):
        raise AssertionError("called")

    orvik.RWMH(np.zeros(2), n_samples=20).sample(target.log_density, grad)
    orvik.RWMH(np.zeros(2), n_samples=20).sample(target.log_density)
    assert len(target.log) == 2 * 21
