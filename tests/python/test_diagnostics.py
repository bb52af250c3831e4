"""The post-run checks: rank-normalised split R-hat and bulk ESS against ArviZ's, and the screen
that keeps them cheap at high dimension finding the worst parameter."""

import numpy as np
import pytest

from orvik_chains._diagnostics import rhat_and_ess, worst_rhat_and_ess

az = pytest.importorskip("arviz")


def ar1(phi, shape, seed, shift=None):
    """(chain, draw, p) AR(1) chains with coefficients phi per parameter."""
    rng = np.random.default_rng(seed)
    e = rng.normal(size=shape)
    x = np.zeros(shape)
    x[:, 0] = e[:, 0] / np.sqrt(1 - np.asarray(phi) ** 2)
    for t in range(1, shape[1]):
        x[:, t] = phi * x[:, t - 1] + e[:, t]
    if shift is not None:
        x[1] += shift
    return x


def test_rhat_and_ess_agree_with_arviz():
    phi = np.array([0.0, 0.5, 0.9, 0.97, 0.3])
    x = ar1(phi, (4, 1000, 5), seed=1, shift=np.array([0, 0, 0, 0, 1.0]))
    rhat, ess = rhat_and_ess(x)
    ds = az.convert_to_dataset(x)
    ref_rhat = az.rhat(ds)["x"].values
    ref_ess = az.ess(ds, method="bulk")["x"].values
    np.testing.assert_allclose(rhat, ref_rhat, rtol=0.01)
    np.testing.assert_allclose(ess, ref_ess, rtol=0.05)


def test_constant_parameters_give_nan():
    x = np.random.default_rng(0).normal(size=(2, 100, 2))
    x[:, :, 1] = 3.0
    rhat, ess = rhat_and_ess(x)
    assert np.isfinite(rhat[0]) and np.isnan(rhat[1]) and np.isnan(ess[1])


@pytest.mark.parametrize("bad", ["shifted chain", "sticky"])
def test_the_screen_finds_the_worst_of_many_parameters(bad):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(4, 500, 400))
    if bad == "shifted chain":
        x[2, :, 123] += 0.6
    else:
        x[:, :, 123] = ar1(np.array([0.98]), (4, 500, 1), seed=3)[:, :, 0]
    worst, worst_at, lowest, lowest_at = worst_rhat_and_ess(x)
    assert worst_at == 123 if bad == "shifted chain" else lowest_at == 123
    exact_rhat, exact_ess = rhat_and_ess(x)
    assert worst == pytest.approx(np.nanmax(exact_rhat))
    assert lowest == pytest.approx(np.nanmin(exact_ess))
