"""Chains users can trust: continuing across calls, pickles that keep every setting, refusals of
what would bias, hang or crash, interruption, and warnings for chains that cannot be right."""

import copy
import math
import pathlib
import pickle
import sys
import textwrap

import numpy as np
import pytest

import orvik
from support import SAMPLERS, Gaussian, interrupt_script, mean_and_mcse, run

GOLDEN = pathlib.Path(__file__).parent / "golden"
CONTINUING = ["RWMH", "MALA", "HMC", "AutoMALA"]


@pytest.mark.parametrize("name", CONTINUING)
def test_chunked_calls_continue_one_stream(name, target):
    kind = SAMPLERS[name]
    whole = kind.cls(np.array([0.3, -0.2]), n_samples=60, seed=5, **kind.kwargs)
    all_rows = run(whole, target)
    chunked = kind.cls(np.array([0.3, -0.2]), n_samples=20, seed=5, **kind.kwargs)
    parts = [run(chunked, target) for _ in range(3)]
    np.testing.assert_array_equal(np.vstack(parts), all_rows)
    # the advanced engine travels in pickles
    restored = pickle.loads(pickle.dumps(chunked))
    np.testing.assert_array_equal(run(restored, target), run(chunked, target))


def test_single_draw_calls_sample_the_target():
    # one draw per call used to replay one proposal for ever
    target = Gaussian(np.eye(2))
    obj = orvik.RWMH(np.zeros(2), n_samples=1, scale=2.4 / math.sqrt(2))
    rows = np.vstack([run(obj, target) for _ in range(4000)])
    assert len(np.unique(rows, axis=0)) > 1000
    # unit variance within a few Monte Carlo standard errors (effective size about 4000 / 10)
    assert abs(rows.var(axis=0) - 1.0).max() < 0.35


@pytest.mark.parametrize("name", CONTINUING)
def test_failed_call_leaves_the_engine(name, target):
    kind = SAMPLERS[name]
    obj = kind.cls(np.array([0.3, -0.2]), n_samples=30, **kind.kwargs)
    before = obj.__getstate__()
    calls = {"n": 0}

    def late_failure(x):
        calls["n"] += 1
        if calls["n"] > 12:
            raise ArithmeticError("late")
        return target.log_density(x)

    with pytest.raises(ArithmeticError, match="late"):
        obj.sample(late_failure, target.grad)
    after = obj.__getstate__()
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[2], before[2])


@pytest.mark.parametrize("name", list(SAMPLERS))
def test_golden_pickles_restore_and_sample_as_they_did(name):
    # written by the first released version (golden/make_golden.py), never regenerated
    sys.path.insert(0, str(GOLDEN))
    try:
        import make_golden
    finally:
        sys.path.pop(0)
    obj = pickle.loads((GOLDEN / f"{name}.pkl").read_bytes())
    expected = np.load(GOLDEN / f"{name}_next.npy")
    np.testing.assert_array_equal(obj.sample(make_golden.log_density, make_golden.grad), expected)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_round_trips(kind, target, protocol):
    obj = kind.cls(np.array([0.1, 0.2]), n_samples=10, **kind.kwargs)
    run(obj, target)
    restored = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert restored.__getstate__()[0] == obj.__getstate__()[0]
    np.testing.assert_array_equal(run(restored, target), run(obj, target))
    for proto in (0, 1):
        obj.__reduce_ex__(proto)
    for duplicate in (copy.copy(obj), copy.deepcopy(obj)):
        assert duplicate.__getstate__()[0] == obj.__getstate__()[0]
        np.testing.assert_array_equal(run(duplicate, target), run(copy.copy(obj), target))


def test_the_binding_base_class_refuses_instead_of_aborting():
    base = orvik.RWMH.__mro__[1]
    with pytest.raises(TypeError):
        base()


def test_nuts_samples_at_the_given_step_size_without_adaptation():
    # precision diag(1, 100), elementwise so that the chain's path does not depend on the BLAS:
    # warm up once, then sample at the adapted step size
    prec = np.array([1.0, 100.0])
    target = (lambda x: -0.5 * float(np.sum(prec * x * x)), lambda x: -prec * x)
    for seed in (3, 4, 5):
        obj = orvik.NUTS(np.array([0.5, 0.05]), n_samples=500, n_adapt=500, seed=seed)
        obj.sample(*target)
        adapted = obj.scale
        assert 0.05 < adapted < 0.5
        draws = obj.sample(*target, n_samples=4000, n_adapt=0)
        assert obj.scale == adapted
        assert 0 < obj.n_accept <= 4000
        # the standard deviations 1 and 0.1 within Monte Carlo error
        for i, sd in enumerate([1.0, 0.1]):
            var, se = mean_and_mcse(draws[:, i] ** 2)
            assert abs(var - sd**2) < 4.5 * se, (seed, i, var, se)


@pytest.mark.parametrize(
    "name, setting, value, message",
    [
        ("RWMH", "scale", 0.0, "scale must be a finite number other than 0"),
        ("MALA", "scale", float("nan"), "scale must be a finite number other than 0"),
        ("HMC", "scale", float("inf"), "scale must be a finite number other than 0"),
        ("NUTS", "target_accept", 1.0, "target_accept must lie strictly between 0 and 1"),
        ("NUTS", "target_accept", 0.0, "target_accept must lie strictly between 0 and 1"),
        ("NUTS", "target_accept", float("nan"), "target_accept must lie strictly between 0 and 1"),
        ("NUTS", "gamma", 0.0, "gamma must be a positive finite number"),
        ("NUTS", "gamma", float("inf"), "gamma must be a positive finite number"),
        ("NUTS", "kappa", -0.5, "kappa must be a positive finite number"),
        ("NUTS", "kappa", float("nan"), "kappa must be a positive finite number"),
        ("NUTS", "t0", -1.0, "t0 must be a non-negative finite number"),
        ("NUTS", "t0", float("nan"), "t0 must be a non-negative finite number"),
    ],
)
def test_settings_that_freeze_a_chain_are_refused(name, setting, value, message):
    kind = SAMPLERS[name]
    target = Gaussian(np.eye(2))
    obj = kind.cls(np.zeros(2), n_samples=5, **kind.kwargs)
    setattr(obj, setting, value)
    with pytest.raises(ValueError, match=message):
        run(obj, target)
    assert target.log == []
    # the two first checks keep their order: no start first, then the sample count
    with pytest.raises(ValueError, match="No starting point supplied."):
        run(kind.cls(), target)


class RaisingFloat:
    def __float__(self):
        raise KeyboardInterrupt


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise LookupError("from __array__")


def test_exceptions_inside_conversions_reach_the_caller_unchanged(kind):
    obj = kind.cls(np.zeros(2), n_samples=5, **kind.kwargs)
    with pytest.raises(KeyboardInterrupt):
        obj.sample(lambda x: RaisingFloat(), lambda x: -x)
    if kind.needs_grad:
        with pytest.raises(LookupError, match="from __array__"):
            obj.sample(lambda x: -0.5 * float(x @ x), lambda x: RaisingArray())
        # a value that is not a numeric vector still gets the library's message
        with pytest.raises(RuntimeError, match="grad_log_density must return") as info:
            obj.sample(lambda x: -0.5 * float(x @ x), lambda x: ["a", "b"])
        assert info.value.__cause__ is not None


def test_nuts_search_on_a_noisy_target_ends_with_an_error():
    # the starting point's value happened to be high; every later value at the same point is low
    rng = np.random.default_rng(0)
    values = iter([0.0])
    obj = orvik.NUTS(np.zeros(2), n_samples=5, n_adapt=5)
    with pytest.raises(RuntimeError, match="shrank to zero"):
        obj.sample(lambda x: next(values, -50.0 - rng.random()), lambda x: np.zeros(2))


INTERRUPT_SCRIPT = textwrap.dedent(
    """
    import math, sys, time
    import numpy as np
    import orvik
    # builtins: no Python code runs inside them, so only the sampler itself can notice Ctrl-C
    name = sys.argv[1]
    cls = getattr(orvik, name)
    obj = cls(np.zeros(2), n_burnin=10**12, n_samples=1, **({"n_leap": 1, "scale": 0.01} if name == "HMC" else {}))
    before = obj.__getstate__()
    print("started", flush=True)
    start = time.perf_counter()
    try:
        obj.sample(math.fsum, np.negative)
    except KeyboardInterrupt:
        after = obj.__getstate__()
        same = after[0] == before[0] and after[-1] == before[-1]
        print("interrupted", time.perf_counter() - start, same, flush=True)
    """
)


@pytest.mark.parametrize("name", ["RWMH", "HMC"])
def test_ctrl_c_stops_a_run_of_builtin_callables(name, tmp_path):
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    line, waited = interrupt_script(script, name, wait_before=0.5)
    assert line[0] == "interrupted" and line[2] == "True"
    assert waited < 1.5


@pytest.mark.parametrize(
    "name, log_density, grad, kwargs, message",
    [
        # the README's correlated target with HMC's defaults: no proposal is ever accepted
        ("HMC", lambda x: -0.5 * float(x @ np.linalg.solve([[1, 0.95], [0.95, 1]], x)),
         lambda x: -np.linalg.solve([[1, 0.95], [0.95, 1]], x), {"n_samples": 300}, "none of the 300 kept draws moved"),
        ("RWMH", lambda x: float("nan"), None, {"n_samples": 50}, "returned no finite value"),
        ("AutoMALA", lambda x: 0.0 if not x.any() else float("nan"), lambda x: np.zeros(2), {"n_samples": 50},
         "none of the 50 kept draws moved"),
        ("NUTS", lambda x: -0.5 * float(x @ x), lambda x: -x, {"n_samples": 50, "scale": 1e3},
         "none of the 50 kept draws moved"),
        # NUTS's defaults (no adaptation, step size 1) on a target of scale 0.3: a few dozen moves
        ("NUTS", lambda x: -0.5 * float(x @ x) / 0.09, lambda x: -x / 0.09, {"n_samples": 1000, "x0": [0.1, -0.1]},
         "kept iterations accepted a proposal \\(under 5%\\)"),
        # standard deviation 1e10: the step-size guard resets the adapted step size to 1
        ("NUTS", lambda x: -0.5 * float(x @ x) / 1e20, lambda x: -x / 1e20, {"n_samples": 200, "n_adapt": 1000},
         "reset to scale = 1.0"),
    ],
)
def test_broken_chains_warn(name, log_density, grad, kwargs, message):
    kwargs = dict(kwargs)
    x0 = kwargs.pop("x0", [0.0, 0.0] if name == "AutoMALA" else [1.0, -1.0])
    obj = SAMPLERS[name].cls(np.array(x0), **kwargs)
    with pytest.warns(RuntimeWarning, match=message):
        draws = obj.sample(log_density, grad)
    assert draws.shape == (kwargs["n_samples"], 2)


def test_the_step_size_guards_advice_works(recwarn):
    # standard deviation 1e10: the warning names precond, and a precond as it says samples the target
    def log_density(x):
        return -0.5 * float(x @ x) / 1e20

    def grad(x):
        return -x / 1e20

    with pytest.warns(RuntimeWarning, match=r"set precond to the inverse of the target's covariance"):
        orvik.NUTS(np.ones(2), n_samples=100, n_adapt=500).sample(log_density, grad)
    recwarn.clear()
    obj = orvik.NUTS(np.ones(2), n_burnin=500, n_samples=4000, n_adapt=500, precond=np.eye(2) / 1e20, seed=2)
    draws = obj.sample(log_density, grad)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    for i in range(2):
        var, se = mean_and_mcse(draws[:, i] ** 2 / 1e20)
        assert abs(var - 1.0) < 4.5 * se, (var, se)


def test_healthy_chains_stay_silent_also_at_the_edge_of_a_support(kind, recwarn):
    # a half-normal: -inf outside x > 0, which rejects proposals there
    def log_density(x):
        return -0.5 * float(x @ x) if (x > 0).all() else -math.inf

    obj = kind.cls(np.array([0.5, 0.5]), n_samples=200, **kind.kwargs)
    obj.sample(log_density, lambda x: -x)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
