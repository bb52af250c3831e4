"""The gradient check: silent for correct gradients, a warning before sampling for wrong ones, and
a per-coordinate report on demand."""

import warnings

import numpy as np
import pytest

import orvik_chains
from orvik_chains import SamplingWarning

PREC = np.array([[2.0, 0.5, 0.0], [0.5, 1.0, 0.2], [0.0, 0.2, 3.0]])


def correct(x):
    return -0.5 * float(x @ PREC @ x), -PREC @ x


def flipped(x):
    return -0.5 * float(x @ PREC @ x), PREC @ x


def one_coordinate_off(x):
    g = -PREC @ x
    g[1] *= 1.01  # a 1 % slip in one partial derivative
    return -0.5 * float(x @ PREC @ x), g


def scaled_up(x):
    # large values and gradients: the check must be relative
    lp, g = correct(x)
    return 1e8 * lp, 1e8 * g


DESIGN32 = np.random.default_rng(0).normal(size=(50, 8)).astype(np.float32)


def single_precision(x, sign=1.0):
    # a float32 model with a large log density: its rounding swamps double precision's finite differences
    r = DESIGN32 @ x.astype(np.float32) - np.float32(1.0)
    return float(np.float32(-15.0) * (r @ r)), sign * (np.float32(-30.0) * (DESIGN32.T @ r)).astype(np.float64)


def single_precision_flipped(x):
    return single_precision(x, sign=-1.0)


DATA32 = np.random.default_rng(1).normal(3.0, 1.0, 1000).astype(np.float32)


def location_and_log_scale32(x, scale=1e4, slip=1.0):
    # a float32 normal model of data at scale 1e4: a location near 3e4 beside a log scale near 9 (a
    # step that suits one coordinate does not suit the other), and a sum of 1000 terms in float32
    mu, log_sd = np.float32(x[0]), np.float32(x[1])
    r = (DATA32 * np.float32(scale) - mu) / np.exp(log_sd)
    lp = np.sum(np.float32(-0.5) * r * r - log_sd, dtype=np.float32)
    g = np.array([np.sum(r / np.exp(log_sd)), slip * np.sum(r * r - 1)], dtype=np.float32)
    return float(lp), g.astype(np.float64)


def location_and_log_scale32_off(x):
    return location_and_log_scale32(x, slip=1.05)


STARTS = {"single_precision": np.linspace(0.4, 1.1, 8), "location_and_log_scale32": np.array([3.03e4, 9.25]),
          "location_and_log_scale32_off": np.array([3.03e4, 9.25])}


@pytest.mark.parametrize("target, warns", [(correct, False), (scaled_up, False), (flipped, True),
                                           (one_coordinate_off, True), (single_precision, False),
                                           (single_precision_flipped, True), (location_and_log_scale32, False),
                                           (location_and_log_scale32_off, True)])
def test_sample_warns_before_sampling_only_for_wrong_gradients(target, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = STARTS.get(target.__name__.replace("_flipped", ""), np.linspace(0.4, 1.1, 3))
        for seed in (1, 2, 3):
            orvik_chains.sample(target, start, draws=20, tune=20, chains=4, seed=seed,
                                progressbar=False, cores=1, compute_convergence_checks=False)
    found = [str(w.message) for w in caught if "disagrees with the log density" in str(w.message)]
    assert bool(found) == warns, found
    if warns:
        assert "logp_and_grad" in found[0] and "relative disagreement" in found[0]


def test_check_gradient_reports_per_coordinate():
    x = np.array([0.4, -0.7, 1.1])
    report = orvik_chains.check_gradient(one_coordinate_off, x)
    assert not report.ok
    assert np.argmax(report.relative_error) == 1
    assert report.relative_error[0] < 1e-6 and report.relative_error[2] < 1e-6
    np.testing.assert_allclose(report.finite_difference, -PREC @ x, rtol=1e-6)
    assert "<-" in str(report).splitlines()[3]
    assert orvik_chains.check_gradient(correct, x).ok
    assert orvik_chains.check_gradient(single_precision, np.linspace(0.4, 1.1, 8)).ok
    assert orvik_chains.check_gradient(None, x, log_density=lambda v: correct(v)[0],
                                       grad_log_density=lambda v: correct(v)[1]).ok


@pytest.mark.parametrize("x, error", [(np.array([np.nan, 0.0, 0.0]), ValueError), (np.zeros((2, 3)), ValueError),
                                      (None, TypeError)])
def test_check_gradient_refuses_bad_points(x, error):
    with pytest.raises(error):
        orvik_chains.check_gradient(correct, x)


def test_a_wrong_gradient_is_named_with_separate_callables():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvik_chains.sample(None, np.array([0.4, -0.7, 1.1]), draws=10, tune=10, chains=1, progressbar=False,
                            log_density=lambda v: correct(v)[0], grad_log_density=lambda v: -correct(v)[1])
    found = [w for w in caught if "gradient from grad_log_density disagrees" in str(w.message)]
    assert found and issubclass(found[0].category, SamplingWarning)
