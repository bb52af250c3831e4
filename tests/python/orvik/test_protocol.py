"""The object protocol that all five sampler classes share."""

import pickle

import numpy as np
import pytest

import orvik
from support import SAMPLERS, Gaussian, run

PROPERTY_ORDER = {
    "RWMH": ["x0", "n_burnin", "n_samples", "scale", "precond", "n_accept", "seed"],
    "MALA": ["x0", "n_burnin", "n_samples", "scale", "precond", "n_accept", "seed"],
    "HMC": ["x0", "n_burnin", "n_samples", "scale", "n_leap", "precond", "n_accept", "seed"],
    "NUTS": ["x0", "n_burnin", "n_samples", "n_adapt", "scale", "precond", "target_accept",
             "max_tree_depth", "gamma", "t0", "kappa", "n_accept", "seed"],
    "AutoMALA": ["x0", "n_burnin", "n_samples", "n_adapt", "scale", "precond", "n_accept", "seed"],
}


def test_module_docstring_and_classes():
    assert orvik.__doc__ == "orvik - Light-weight MCMC sampling in Python"
    classes = [name for name, value in vars(orvik).items() if isinstance(value, type)]
    assert classes == ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]


def test_properties_in_registration_order(sampler_name):
    cls = SAMPLERS[sampler_name][0]
    props = [name for name, value in vars(cls).items() if isinstance(value, property)]
    assert props == PROPERTY_ORDER[sampler_name]


def test_signatures_show_the_converted_types():
    sig = orvik.RWMH.sample.__doc__.splitlines()[0]
    assert "log_density: Callable[[numpy.ndarray[numpy.float64[m, 1]]], float]" in sig
    assert "x0: Optional[numpy.ndarray[numpy.float64[m, 1]]] = None" in sig
    assert "n_samples: Optional[int] = None" in sig
    assert sig.endswith("-> numpy.ndarray[numpy.float64[m, n]]")
    init = orvik.NUTS.__init__.__doc__.splitlines()[0]
    assert "t0: int = 10" in init and "target_accept: float = 0.651" in init


def test_fresh_object_defaults(kind):
    cls = kind.cls
    obj = cls()
    assert obj.x0 is None
    assert obj.n_burnin == 0
    assert obj.n_samples == 1000
    assert obj.scale == 1.0
    assert obj.seed == 42
    assert obj.n_accept == 0
    assert obj.precond.shape == (0, 0)
    state = obj.__getstate__()
    assert len(state) == kind.state_len
    assert state[1] == 42 and state[2] is None
    assert state[-2 - (cls is orvik.NUTS)].shape == (0, 0)


def test_sample_shape_resume_and_x0_property(kind, target):
    cls, kwargs = kind.cls, kind.kwargs
    obj = cls(np.array([0.3, -0.2]), n_samples=50, **kwargs)
    draws = run(obj, target)
    assert draws.shape == (50, 2) and draws.dtype == np.float64
    np.testing.assert_array_equal(obj.x0, draws[-1])
    assert obj.x0.ndim == 1

    # a second call without x0 starts from the last draw
    target.log.clear()
    run(obj, target, n_samples=5)
    first_ld = next(x for kind, x in target.log if kind == "ld")
    np.testing.assert_array_equal(first_ld, draws[-1])


def test_x0_given_to_sample_is_for_that_call_only(kind, target):
    cls, kwargs = kind.cls, kind.kwargs
    obj = cls(np.zeros(2), n_samples=10, **kwargs)

    def failing(x):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        obj.sample(failing, target.grad, x0=np.ones(2))
    np.testing.assert_array_equal(obj.x0, np.zeros(2))


def test_no_starting_point(kind, target):
    obj = kind.cls()
    with pytest.raises(ValueError, match=r"^No starting point supplied\.$"):
        run(obj, target, n_samples=7, n_burnin=3)
    assert obj.n_samples == 1000 and obj.n_burnin == 0


def test_zero_samples_keeps_the_overrides(kind, target):
    obj = kind.cls(np.zeros(2))
    message = r"^Number of samples n_samples needs to be larger equal 1\.$"
    with pytest.raises(ValueError, match=message):
        run(obj, target, n_samples=0, n_burnin=4)
    assert obj.n_samples == 0 and obj.n_burnin == 4
    with pytest.raises(ValueError, match=message):
        run(obj, target)


def test_overrides_stay_and_none_means_stored(kind, target):
    cls, kwargs = kind.cls, kind.kwargs
    obj = cls(np.zeros(2), n_burnin=5, n_samples=10, **kwargs)
    assert run(obj, target).shape == (10, 2)
    run(obj, target, n_samples=3, n_burnin=0)
    assert (obj.n_samples, obj.n_burnin) == (3, 0)
    assert run(obj, target).shape == (3, 2)


def test_replay_and_seed(kind, target, sampler_name):
    cls, kwargs = kind.cls, kind.kwargs
    x0 = np.array([0.5, 0.5])
    a = cls(x0, n_samples=40, seed=7, **kwargs)
    b = cls(x0, n_samples=40, seed=7, **kwargs)
    scale = a.scale
    first_a, first_b = run(a, target, x0=x0), run(b, target, x0=x0)
    np.testing.assert_array_equal(first_a, first_b)  # objects built alike agree

    # every class continues its random stream from call to call
    second_a = run(a, target, x0=x0)
    assert not np.array_equal(first_a, second_a)
    np.testing.assert_array_equal(second_a, run(b, target, x0=x0))
    # assigning the seed re-seeds (NUTS also moved its step size on, so that is put back too)
    a.seed, a.scale = 7, scale
    np.testing.assert_array_equal(first_a, run(a, target, x0=x0))
    a.seed, a.scale = 8, scale
    assert not np.array_equal(first_a, run(a, target, x0=x0))


def test_pickle_round_trip(kind, target):
    cls, state_len, kwargs = kind.cls, kind.state_len, kind.kwargs
    obj = cls(np.array([0.1, 0.2]), n_samples=30, **kwargs)
    run(obj, target)
    obj.precond = np.array([[2.0, 0.3], [0.3, 1.0]])
    restored = pickle.loads(pickle.dumps(obj))
    for name in PROPERTY_ORDER[type(obj).__name__]:
        np.testing.assert_array_equal(getattr(restored, name), getattr(obj, name))
    assert len(obj.__getstate__()) == state_len
    np.testing.assert_array_equal(run(obj, target), run(restored, target))


def test_setstate_tuple_length(kind):
    cls = kind.cls
    state = cls(np.zeros(2)).__getstate__()
    obj = cls.__new__(cls)
    with pytest.raises(IndexError):
        # NUTS's 14th element is optional; the 13 before it are not
        obj.__setstate__(state[: kind.state_len - 1 - (cls is orvik.NUTS)])
    obj.__setstate__(state + ("ignored",))
    assert obj.n_samples == 1000


def test_engine_text(kind):
    cls = kind.cls
    text = cls(seed=123).__getstate__()[0]
    numbers = text.split(" ")
    assert len(numbers) == 313 and numbers[0] == "123" and numbers[-1] == "312"
    assert text == text.strip()


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda words: words[:-1], "313 numbers"),
        (lambda words: words + ["1"], "313 numbers"),
        (lambda words: words[:5] + ["x7"] + words[6:], "not an unsigned decimal number"),
        (lambda words: words[:5] + ["-3"] + words[6:], "not an unsigned decimal number"),
        (lambda words: words[:5] + [str(2**64)] + words[6:], "exceeds 2\\^64 - 1"),
        (lambda words: words[:-1] + ["313"], "position 313 exceeds 312"),
        (lambda words: ["0"] * 312 + ["312"], "degenerate"),
        # only the upper 33 bits of word 0 enter the recurrence: these states yield only zeros too
        (lambda words: ["1"] + ["0"] * 311 + ["312"], "degenerate"),
        (lambda words: [str(2**31 - 1)] + ["0"] * 311 + ["0"], "degenerate"),
    ],
)
def test_malformed_engine_text_is_refused(kind, mutate, message):
    cls = kind.cls
    state = list(cls(np.zeros(2)).__getstate__())
    state[0] = " ".join(mutate(state[0].split(" ")))
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(tuple(state))


def test_engine_text_after_draws_restores_exactly(target):
    # NUTS advances its engine to an arbitrary position inside the state array
    obj = orvik.NUTS(np.zeros(2), n_samples=7)
    run(obj, target)
    state = obj.__getstate__()
    assert state[0].split(" ")[-1] != "312"
    restored = pickle.loads(pickle.dumps(obj))
    np.testing.assert_array_equal(run(obj, target), run(restored, target))


def test_setstate_wrong_types(kind):
    cls = kind.cls
    state = list(cls(np.zeros(2)).__getstate__())
    state[3] = "many"
    with pytest.raises(RuntimeError):
        cls.__new__(cls).__setstate__(tuple(state))


def test_property_writes(kind):
    obj = kind.cls()
    with pytest.raises(AttributeError):
        obj.n_accept = 3
    with pytest.raises(TypeError):
        obj.x0 = None
    with pytest.raises(TypeError):
        obj.n_samples = 2**31
    with pytest.raises(ValueError, match="n_samples must be non-negative"):
        obj.n_samples = -1
    with pytest.raises(ValueError, match="n_burnin must be non-negative"):
        obj.n_burnin = -5
    assert kind.cls(n_samples=2**31).n_samples == 2**31
    obj.x0 = [1.0, 2.0]
    np.testing.assert_array_equal(obj.x0, [1.0, 2.0])
    obj.scale = 0.25
    assert obj.scale == 0.25
    obj.seed = 2**64 - 1
    assert obj.seed == 2**64 - 1
    with pytest.raises(TypeError):
        obj.seed = -1


def test_conversion_errors_are_type_errors(kind, target):
    cls = kind.cls
    with pytest.raises(TypeError):
        cls(n_samples=1.5)
    obj = cls(np.zeros(2))
    with pytest.raises(TypeError):
        run(obj, target, n_samples=2.0)
    with pytest.raises(TypeError):
        obj.sample("not callable", target.grad)


def test_callable_exception_reaches_the_caller_unchanged(kind, target):
    cls, needs_grad, kwargs = kind.cls, kind.needs_grad, kind.kwargs
    obj = cls(np.zeros(2), n_samples=20, **kwargs)
    run(obj, target)
    accepted, x0 = obj.n_accept, obj.x0.copy()

    class Boom(Exception):
        pass

    err = Boom("from the callable")
    calls = {"n": 0}

    def log_density(x):
        calls["n"] += 1
        if calls["n"] == 5:
            raise err
        return target.log_density(x)

    with pytest.raises(Boom) as info:
        obj.sample(log_density, target.grad, n_samples=9, n_burnin=2)
    assert info.value is err
    assert (obj.n_samples, obj.n_burnin) == (9, 2)
    assert obj.n_accept == accepted
    np.testing.assert_array_equal(obj.x0, x0)

    if needs_grad:
        def bad_grad(x):
            raise err

        with pytest.raises(Boom):
            obj.sample(target.log_density, bad_grad)
        np.testing.assert_array_equal(obj.x0, x0)


def test_none_log_density_fails_at_the_first_evaluation(kind, target):
    obj = kind.cls(np.zeros(2))
    with pytest.raises(RuntimeError, match="log_density is None"):
        obj.sample(None, target.grad, n_samples=3)
    assert obj.n_samples == 3


def test_unconvertible_log_density_result(kind, target):
    obj = kind.cls(np.zeros(2))
    with pytest.raises(RuntimeError, match="log_density must return a float"):
        obj.sample(lambda x: "high", target.grad)
    # anything float() accepts is fine
    obj.sample(lambda x: np.float32(-x @ x), target.grad, n_samples=3)
    obj.sample(lambda x: int(0), target.grad, n_samples=3)


@pytest.mark.parametrize(
    "precond, message",
    [
        (np.eye(3), "precond must be a 2 x 2 matrix"),
        (np.ones((1, 4)), "precond must be a 2 x 2 matrix"),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), "positive definite"),
        (np.array([[1.0, 0.0], [0.0, np.nan]]), "finite"),
    ],
)
def test_bad_precond_is_refused_before_sampling(kind, target, precond, message):
    obj = kind.cls(np.zeros(2), precond=precond)
    with pytest.raises(ValueError, match=message):
        run(obj, target)
    assert target.log == []


@pytest.mark.parametrize("precond", [[[1.0, 0.0], [0.9, 1.0]], [[1.0, 50.0], [0.2, 1.0]], [[1.0, 0.5], [0.0, 2.0]]])
def test_precond_must_be_symmetric_where_the_whole_matrix_is_used(kind, precond):
    # RWMH reads only the lower triangle; the others factorise it but apply the whole matrix
    target = Gaussian(np.eye(2))
    obj = kind.cls(np.zeros(2), n_samples=5, precond=np.array(precond))
    if kind.cls is orvik.RWMH:
        assert run(obj, target).shape == (5, 2)
    else:
        with pytest.raises(ValueError, match=r"precond must be symmetric: precond\[1, 0\]"):
            run(obj, target)
        assert target.log == []
    # rounding in a computed covariance is not asymmetry
    cov = np.linalg.inv(np.array([[2.0, 0.7], [0.7, 1.3]]))
    cov[0, 1] *= 1 + 1e-15
    assert run(kind.cls(np.zeros(2), n_samples=5, precond=cov, **kind.kwargs), target).shape == (5, 2)


def test_empty_or_non_finite_starting_point(kind, target):
    obj = kind.cls(np.zeros(0))
    with pytest.raises(ValueError, match="x0 must hold at least one value"):
        run(obj, target)
    for bad in (np.nan, np.inf):
        with pytest.raises(ValueError, match="x0 must hold only finite values"):
            run(kind.cls(np.array([0.0, bad])), target)
    assert target.log == []


def test_huge_counts_are_refused(kind, target):
    obj = kind.cls(np.zeros(2), n_samples=2**63)
    with pytest.raises(ValueError, match="n_samples is too large"):
        run(obj, target)
    obj = kind.cls(np.zeros(2), n_samples=2, n_burnin=2**64 - 1)
    with pytest.raises(ValueError, match="n_burnin \\+ n_samples is too large"):
        run(obj, target)


def test_uninitialised_object_is_refused(kind, target):
    cls = kind.cls
    obj = cls.__new__(cls)
    for action in (
        lambda: obj.n_samples,
        lambda: obj.precond,
        lambda: obj.x0,
        lambda: obj.__getstate__(),
        lambda: setattr(obj, "scale", 2.0),
        lambda: run(obj, target, x0=np.zeros(2)),
    ):
        with pytest.raises(TypeError, match="not initialised"):
            action()
    obj.__setstate__(cls(np.zeros(2)).__getstate__())
    assert obj.n_samples == 1000


# every count the constructors and sample take, with the classes that take it there
COUNTS = {"n_burnin": None, "n_samples": None, "seed": None, "n_leap": {"HMC"}, "n_adapt": {"NUTS", "AutoMALA"},
          "max_tree_depth": {"NUTS"}, "t0": {"NUTS"}}
BAD_ARGUMENTS = [
    (-1, ValueError, "{} must be non-negative, got -1"),
    (2**64, ValueError, r"{} must be below 2\*\*64, got 18446744073709551616"),
    (10.0, TypeError, "{} must be an integer, got float"),
    ("5", TypeError, "{} must be an integer, got str"),
]
BAD_POINTS = [
    (np.zeros((2, 2)), ValueError, r"x0 must be a one-dimensional array of starting values, got shape \(2, 2\)"),
    (np.float64(1.0), ValueError, r"x0 must be a one-dimensional array of starting values, got shape \(\)"),
    ("ab", TypeError, "x0 must be an array of real numbers, got str"),
]


@pytest.mark.parametrize("value, error, message", BAD_ARGUMENTS)
def test_constructor_refuses_bad_counts_by_name(kind, value, error, message):
    for name, classes in COUNTS.items():
        if classes is None or kind.cls.__name__ in classes:
            with pytest.raises(error, match=message.format(name)):
                kind.cls(**{name: value})
    # NumPy integers are integers
    assert kind.cls(n_samples=np.int64(7), seed=np.uint64(2**64 - 1)).seed == 2**64 - 1


@pytest.mark.parametrize("value, error, message", BAD_POINTS)
def test_a_start_that_is_not_a_vector_is_refused_by_name(kind, target, value, error, message):
    with pytest.raises(error, match=message):
        kind.cls(x0=value)
    obj = kind.cls(np.zeros(2))
    with pytest.raises(error, match=message):
        run(obj, target, x0=value)
    assert target.log == []


@pytest.mark.parametrize("value, error, message", BAD_ARGUMENTS[:3])
def test_sample_refuses_bad_counts_by_name_before_sampling(kind, target, value, error, message):
    obj = kind.cls(np.zeros(2))
    names = ["n_samples", "n_burnin"] + (["n_adapt"] if kind.cls.__name__ in COUNTS["n_adapt"] else [])
    for name in names:
        with pytest.raises(error, match=message.format(name)):
            run(obj, target, **{name: value})
    assert target.log == []
    assert obj.n_samples == 1000 and obj.n_burnin == 0


def test_a_second_init_or_setstate_is_refused(kind):
    obj = kind.cls(np.zeros(2), n_samples=5)
    with pytest.raises(TypeError, match=f"{kind.cls.__name__} object is already initialised: create a new one"):
        obj.__init__(n_samples=7)
    with pytest.raises(TypeError, match="already initialised: restore the state into a new object"):
        obj.__setstate__(kind.cls(np.ones(2)).__getstate__())
    assert obj.n_samples == 5
    np.testing.assert_array_equal(obj.x0, np.zeros(2))
    fresh = kind.cls.__new__(kind.cls)
    fresh.__init__(n_samples=3)
    assert fresh.n_samples == 3
    assert kind.cls.__init__.__doc__.startswith(f"__init__(self: orvik.{kind.cls.__name__}, x0: ")
