"""bounds= in orvik_chains.sample: constrained targets sample their exact distributions, draws never
touch a bound, bad pairs and starts are refused before sampling, and continuation keeps the bounds."""

import warnings

import arviz as az
import numpy as np
import pytest
from scipy import stats

import orvik_chains

QUIET = {"progressbar": False, "seed": 3}


# Gamma(3, 1) above 0, Beta(2, 5) on (0, 1), and -Exponential(2) below 0
def gamma_beta_negexp(x):
    a, b, c = x
    lp = 2 * np.log(a) - a + np.log(b) + 4 * np.log1p(-b) + 2 * c
    return lp, np.array([2 / a - 1, 1 / b - 4 / (1 - b), 2.0])


DISTS = [stats.gamma(3), stats.beta(2, 5), stats.expon(scale=0.5)]
SIGNS = np.array([1.0, 1.0, -1.0])
BOUNDS = [(0, None), (0.0, 1.0), (-np.inf, 0)]


def assert_moments(draws, dists, signs):
    """Means and variances within 4 Monte Carlo standard errors of the exact ones."""
    flat = draws.reshape(-1, draws.shape[-1])
    for i, dist in enumerate(dists):
        ess = float(az.ess(draws[..., i]))
        mean, var = dist.mean() * signs[i], dist.var()
        se_mean = np.sqrt(var / ess)
        # the variance of (x - m)^2 is the fourth central moment minus the variance squared
        m4 = dist.expect(lambda v: (v - dist.mean()) ** 4)
        se_var = np.sqrt((m4 - var**2) / ess)
        assert abs(flat[:, i].mean() - mean) < 4 * se_mean, (i, flat[:, i].mean(), mean)
        assert abs(flat[:, i].var() - var) < 4 * se_var, (i, flat[:, i].var(), var)


def test_bounded_targets_sample_their_distributions_strictly_inside():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)  # a rare divergence in a tail
        idata = orvik_chains.sample(gamma_beta_negexp, [1.0, 0.5, -1.0], bounds=BOUNDS, draws=2000, **QUIET)
    draws = idata.posterior["x"].values
    assert_moments(draws, DISTS, SIGNS)
    flat = draws.reshape(-1, 3)
    assert flat[:, 0].min() > 0 and 0 < flat[:, 1].min() and flat[:, 1].max() < 1 and flat[:, 2].max() < 0


def test_a_narrow_interval_far_from_zero():
    # uniform on (1000, 1000.001): the draws keep their digits and stay inside
    low, high = 1000.0, 1000.001
    idata = orvik_chains.sample(lambda x: (0.0, np.zeros(1)), [1000.0005], bounds=[(low, high)], **QUIET)
    x = idata.posterior["x"].values[..., 0]
    assert x.min() > low and x.max() < high
    assert abs(x.mean() - (low + high) / 2) < 4 * (high - low) / np.sqrt(12 * float(az.ess(x)))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"bounds": [(0, None)]}, ValueError, "bounds has 1 pairs but the parameter vector has 3 values"),
        ({"bounds": [(0, None), (1, 1), (None, 0)]}, ValueError, r"bounds\[1\]: the lower bound 1 must be below"),
        ({"bounds": [(0, None), (2, 1), (None, 0)]}, ValueError, r"bounds\[1\]: the lower bound 2 must be below"),
        ({"bounds": [(0, None), (float("nan"), 1), (None, 0)]}, ValueError, r"bounds\[1\]\[0\] is NaN"),
        ({"bounds": [(0, None), 1, (None, 0)]}, TypeError, r"bounds\[1\] must be a pair"),
        ({"bounds": [(0, None), ("a", 1), (None, 0)]}, TypeError, r"bounds\[1\]\[0\] must be a number"),
        ({"bounds": "wide"}, TypeError, "bounds must be a sequence"),
        ({"bounds": BOUNDS, "x0": [0.0, 0.5, -1.0]}, ValueError, r"x0: value 0 \(0\) is not strictly inside"),
        ({"bounds": BOUNDS, "x0": [1.0, 1.5, -1.0]}, ValueError, r"x0: value 1 \(1.5\) is not strictly inside"),
        (
            {"bounds": BOUNDS, "x0": [[1.0, 0.5, -1.0], [1.0, 0.5, 1.0]], "chains": 2},
            ValueError,
            r"x0 of chain 1: value 2 \(1\) is not strictly inside",
        ),
    ],
)
def test_bad_bounds_and_starts_are_refused_before_sampling(kwargs, error, message):
    calls = []

    def counted(x):
        calls.append(1)
        return gamma_beta_negexp(x)

    args = {"x0": [1.0, 0.5, -1.0], **kwargs}
    with pytest.raises(error, match=message):
        orvik_chains.sample(counted, **args, **QUIET)
    assert len(calls) <= 1 + 2 * 4  # at most the start checks, never a chain


def test_continuation_keeps_the_bounds_and_refuses_others():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        first = orvik_chains.sample(gamma_beta_negexp, [1.0, 0.5, -1.0], bounds=BOUNDS, draws=200, **QUIET)
        whole = orvik_chains.sample(gamma_beta_negexp, [1.0, 0.5, -1.0], bounds=BOUNDS, draws=400, **QUIET)
        more = orvik_chains.sample(gamma_beta_negexp, init=first, tune=0, draws=200, **QUIET)
    # the continued run is the second half of one long run, on the bounded scale
    np.testing.assert_array_equal(more.posterior["x"].values, whole.posterior["x"].values[:, 200:])
    with pytest.raises(ValueError, match="bounds differ from those of the run given as init"):
        orvik_chains.sample(gamma_beta_negexp, init=first, bounds=[(0, None), (0, 2), (None, 0)], **QUIET)
    # bounds by name are read as without init: the same bounds continue, others are refused
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        named = orvik_chains.sample(gamma_beta_negexp, [1.0, 0.5, -1.0], var_names=["a", "b", "c"],
                                    bounds={"a": (0, None), "b": (0, 1), "c": (None, 0)}, draws=20, **QUIET)
        orvik_chains.sample(gamma_beta_negexp, init=named, var_names=["a", "b", "c"],
                            bounds={"a": (0, None), "b": (0, 1), "c": (None, 0)}, tune=0, draws=5, **QUIET)
    with pytest.raises(ValueError, match="bounds differ"):
        orvik_chains.sample(gamma_beta_negexp, init=named, var_names=["a", "b", "c"], bounds={"a": (0, 5)}, **QUIET)


@pytest.mark.parametrize("bound", [(-10.0, 10.0), (-1e16, 1e16), (-1e300, 1e300), (None, 1e12), (None, 1e16),
                                   (None, 1e100), (-1e16, None), (-1e100, None), (-np.inf, 1e300), (-30.0, None)])
def test_bounds_of_any_distance_around_the_target_resolve_it(bound):
    # N(0, 1) inside bounds around zero: values near zero must keep their own precision however far
    # the bounds (measured from a bound 1e16 away, a chain had three distinct values or one: -34)
    with np.errstate(over="ignore"):  # x @ x overflows far out: -inf there is right
        idata = orvik_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(1),
                                    bounds=[bound], draws=2000, chains=2, **QUIET)
    x = idata.posterior["x"].values.ravel()
    assert len(np.unique(x)) > 1000
    ess = float(az.ess(idata.posterior["x"].values[..., 0]))
    assert abs(x.std() - 1.0) < 5 / np.sqrt(2 * ess)
    assert not idata.sample_stats["diverging"].values.any()


def test_a_continuation_record_of_the_maps_measured_from_the_bound_continues_at_the_same_values():
    # records written before one-sided maps were measured from zero's image hold positions log s
    # further out on the unbounded scale; they continue from the same bounded values
    import json
    import types

    from orvik_chains._run_state import STATE_ATTR, packed, unpacked

    target = lambda x: (-0.5 * float(x @ x), -x)  # noqa: E731
    bounds = [(-50.0, None), (None, 1e3), (0.0, None)]
    with warnings.catch_warnings(), np.errstate(over="ignore"):  # x @ x overflows far out: -inf there is right
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        first = orvik_chains.sample(target, np.full(3, 0.5), bounds=bounds, draws=50, tune=100, chains=2, **QUIET)
        expected = orvik_chains.sample(target, init=first, tune=0, draws=5, **QUIET)
        state = json.loads(first.attrs[STATE_ATTR])
        offsets = np.array([np.log(50.0), np.log(1e3), 0.0])
        del state["bounds_map"]
        for c in state["chains"]:
            c["position"] = packed(unpacked(c["position"]) + offsets)
        old = types.SimpleNamespace(attrs={STATE_ATTR: json.dumps(state)})
        continued = orvik_chains.sample(target, init=old, tune=0, draws=5, **QUIET)
    np.testing.assert_allclose(continued.posterior["x"].values, expected.posterior["x"].values, rtol=1e-6)
