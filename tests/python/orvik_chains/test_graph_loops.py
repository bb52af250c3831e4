"""Graphs written out as fused loops: each node kind gives PyTensor's own log density and gradient
(strided and negative indexing, gathers and scatters with repeated indices, products,
joins, partial reductions, broadcasting, parameter checks), a node without a loop form is named,
and a PyMC model uses the loops only where they agree with PyTensor."""

import math
import warnings

import numpy as np
import pytest

pytensor = pytest.importorskip("pytensor")
pytest.importorskip("numba")
import pytensor.tensor as pt  # noqa: E402

from orvik_chains import _graph_loops  # noqa: E402

N = 9
_rng = np.random.default_rng(3)
C = _rng.normal(size=(7, 4))
W = _rng.normal(size=5)
ROWS = np.array([0, 3, 3, -1, 2])  # a repeat and a negative index


def elementwise_and_sums(x):
    return pt.sum(-0.5 * x**2) + pt.sum(pt.log1p(pt.exp(x))) + pt.sum(pt.sigmoid(x) * x[0])


def strided_reversed_negative(x):
    return pt.sum(x[::2] * x[1::2][:1]) + pt.sum(pt.exp(x[-3:])) + pt.sum(x[-1:0:-3] * np.arange(3)) + x[5] ** 3


def broadcasts_and_partial_reductions(x):
    m = x[:6].reshape((2, 3))
    return (pt.sum(pt.exp(m) * np.arange(3.0)) + pt.sum(m.sum(axis=1) ** 2) + pt.max(m, axis=0).sum()
            + pt.prod(m[:, 0]) + pt.sum(m.T * x[6:8]) + pt.sum(pt.outer(x[:2], x[2:5])))


def gathers_and_scatters(x):
    g = x[ROWS]
    s = pt.set_subtensor(x[np.array([1, 4])], pt.exp(x[:2]))
    return pt.sum(pt.sigmoid(g) * W) + pt.sum(s * np.arange(N)) + pt.sum(pt.inc_subtensor(x[ROWS], W) ** 2)


def products(x):
    beta = x[:4]
    r = np.arange(7.0) - C @ beta
    return -0.5 * pt.sum(r**2) + pt.dot(beta, beta[::-1]) + pt.sum(C.T @ pt.tanh(C @ beta))


def joins_switches_and_integers(x):
    v = pt.stack([x[0] * x[1], pt.exp(x[2]), x[3]])
    positive = pt.sum(pt.ge(x, 0))
    return pt.sum(v**2) + pt.sum(pt.switch(x > 0, x, -(x**2))) + positive * x[4] + pt.alloc(x[5], 3, 2).sum()


def triangular_solves(x):
    from pytensor.tensor.slinalg import solve_triangular

    lower = np.tril(C[:4]) + 3 * np.eye(4)
    scaled = lower * pt.exp(x[8])  # a matrix of the point: the gradient solves with its transpose
    y = solve_triangular(lower, x[:4], lower=True)
    z = solve_triangular(lower.T, x[4:8], lower=False, unit_diagonal=True)
    columns = solve_triangular(scaled, pt.stack([x[:4], x[1:5]], axis=1), lower=True)
    return pt.sum(y**2) + pt.sum(z * W[:4]) + pt.sum(pt.tanh(columns))


def running_sums_and_products(x):
    from pymc.distributions.transforms import ordered  # empty storage filled by slices, a cumsum

    return (pt.sum(pt.cumsum(x) ** 2) + pt.sum(pt.cumprod(x[2:6]) * W[:4]) + pt.sum(ordered.backward(x[:4]) * W[:4])
            + pt.sum(ordered.log_jac_det(x[:4])))


def advanced_indexing(x):
    m = x[:6].reshape((2, 3))
    rows, cols = np.array([0, 1, 1]), np.array([2, 0, 2])
    repeated = (np.array([1, 1, 0]), np.array([0, 0, 2]))  # an increment adds each repeat
    return (pt.sum(pt.sigmoid(m[rows, cols]) * W[:3]) + pt.sum(pt.inc_subtensor(m[repeated], pt.exp(x[6:9])) ** 2)
            + pt.sum(pt.set_subtensor(m[rows, cols], x[6:9] ** 2) * np.arange(6.0).reshape(2, 3)))


def softmaxes_and_lone_sums(x):
    m = x[:6].reshape((2, 3))
    column_sum = pt.sum(x[:5].reshape((5, 1)), axis=0)  # a reduction to one element, used elementwise
    return (pt.sum(pt.special.log_softmax(m, axis=1) * np.arange(6.0).reshape(2, 3))
            + pt.sum(pt.special.softmax(x[3:8]) * W) + pt.sum(pt.special.softmax(m, axis=0) ** 2)
            + pt.sum(pt.exp(column_sum) * x[8]))


def parameter_check(x):
    from pymc.logprob.utils import CheckParameterValue

    return CheckParameterValue("x[0] > 0")(pt.sum(x**2) + pt.log(x[0]), pt.gt(x[0], 0))


CASES = [elementwise_and_sums, strided_reversed_negative, broadcasts_and_partial_reductions, gathers_and_scatters,
         products, joins_switches_and_integers, triangular_solves, running_sums_and_products,
         advanced_indexing, softmaxes_and_lone_sums, parameter_check]


def graphs(log_density, n=N):
    x = pt.TensorType("float64", shape=(n,))("x")
    logp = pt.cast(log_density(x), "float64")
    grad = pt.cast(pytensor.grad(logp, x), "float64")
    return x, logp, grad


@pytest.mark.parametrize("log_density", CASES, ids=lambda f: f.__name__)
def test_loops_give_pytensors_log_density_and_gradient(log_density):
    x, logp, grad = graphs(log_density)
    kernel = _graph_loops.write_kernel(x, logp, grad, N).kernel
    reference = pytensor.function([x], [logp, grad], mode="FAST_COMPILE")
    rng = np.random.default_rng(11)
    for point in rng.normal(size=(4, N)) + [[0.5] + [0.0] * (N - 1)]:
        out = np.full(N, -7.0)
        got = kernel(point, out)
        try:
            want, want_grad = reference(point)
        except Exception:  # noqa: BLE001  (the parameter check failed: the kernel says NaN)
            assert math.isnan(got)
            continue
        assert np.isclose(got, want, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(out, want_grad, rtol=1e-10, atol=1e-12)


def test_a_point_of_one_coordinate():
    x, logp, grad = graphs(lambda x: pt.sum(-0.5 * x**2) + pt.exp(x[0]), n=1)
    kernel = _graph_loops.write_kernel(x, logp, grad, 1).kernel
    out = np.zeros(1)
    assert kernel(np.array([0.3]), out) == pytest.approx(-0.045 + math.exp(0.3), rel=1e-14)
    assert out[0] == pytest.approx(-0.3 + math.exp(0.3), rel=1e-14)


def test_a_node_without_a_loop_form_is_named():
    x, logp, grad = graphs(lambda x: pt.sum(pt.sort(x) * np.arange(N)))
    with pytest.raises(_graph_loops.Unsupported, match="Sort"):
        _graph_loops.write_kernel(x, logp, grad, N)


pm = pytest.importorskip("pymc")


def eight_schools():
    with pm.Model() as model:
        t = pm.Normal("theta_t", 0, 1, shape=8)
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        pm.Normal("y", mu + tau * t, np.array([15.0, 10, 16, 11, 9, 11, 10, 18]),
                  observed=np.array([28.0, 8, -3, 7, -1, 1, 18, 12]))
    return model


def call(target, point):
    fn = target.logp_and_grad
    point = np.ascontiguousarray(point, dtype=np.float64)
    grad = np.zeros(point.size)
    value = fn.ctypes(point.ctypes.data_as(fn.ctypes.argtypes[0]), point.size,
                      grad.ctypes.data_as(fn.ctypes.argtypes[2]))
    return value, grad


def test_a_pymc_model_runs_on_the_loops_and_gives_pymcs_log_density(monkeypatch):
    import orvik_chains

    written = []
    write = _graph_loops.write_kernel
    monkeypatch.setattr(_graph_loops, "write_kernel", lambda *a: written.append(write(*a)) or written[-1])
    model = eight_schools()
    target = orvik_chains.from_pymc(model)
    assert len(written) == 1 and target.backend == "numba"
    logp = model.compile_logp()
    dlogp = model.compile_dlogp()
    rng = np.random.default_rng(5)
    for flat in rng.normal(size=(3, 10)):
        point = {"theta_t": flat[:8], "mu": flat[8], "tau_log__": flat[9]}
        value, grad = call(target, flat)
        assert value == pytest.approx(logp(point), rel=1e-12)
        np.testing.assert_allclose(grad, dlogp(point), rtol=1e-10, atol=1e-12)


def test_loops_that_disagree_with_pytensor_are_not_used(monkeypatch):
    import numba

    import orvik_chains

    @numba.njit
    def wrong(x, out):
        for i in range(x.size):
            out[i] = 0.0
        return 0.0

    monkeypatch.setattr(_graph_loops, "write_kernel", lambda *a: _graph_loops.LoopKernel(wrong, "", {}))
    model = eight_schools()
    with pytest.warns(RuntimeWarning, match="disagree with PyTensor"):
        target = orvik_chains.from_pymc(model)
    flat = np.linspace(-1, 1, 10)
    value, _ = call(target, flat)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = model.compile_logp()({"theta_t": flat[:8], "mu": flat[8], "tau_log__": flat[9]})
    assert value == pytest.approx(want, rel=1e-12)
