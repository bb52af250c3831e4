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
    found = worst_rhat_and_ess(x)
    assert found.rhat_at == 123 if bad == "shifted chain" else found.ess_at == 123
    exact_rhat, exact_ess = rhat_and_ess(x)
    assert found.rhat == pytest.approx(np.nanmax(exact_rhat))
    assert found.ess == pytest.approx(np.nanmin(exact_ess))
    assert found.unusable.size == 0


@pytest.mark.parametrize("parameters", [10, 400])  # exact statistics for all, or after the screen
def test_constant_and_non_finite_parameters_are_set_apart(parameters):
    x = np.random.default_rng(3).normal(size=(3, 201, parameters))
    x[:, :, 2] = 7.0  # constant in every chain, with a different constant per chain below
    x[:, :, 5] = np.array([1.0, 2.0, 3.0])[:, None]
    x[1, 100, 6] = np.nan  # the middle draw of an odd count, outside both halves
    x[0, 7, 8] = np.inf
    x[:, :, 9] = 4.0
    x[2, 50, 9] = 4.5  # moves in one chain only: usable
    found = worst_rhat_and_ess(x)
    assert list(found.unusable) == [2, 5, 6, 8]
    assert found.rhat_at not in (2, 5, 6, 8) and found.ess_at not in (2, 5, 6, 8)
    assert np.isfinite(found.rhat) and np.isfinite(found.ess)


def plain_screen(x):
    """The screen's statistics written directly on whole arrays: split R-hat, batch-means ESS."""
    m, n, p = x.shape
    half = n // 2
    split = np.concatenate([x[:, :half], x[:, n - half:]]) if half >= 2 else x
    k = split.shape[1]
    within = split.var(axis=1, ddof=1).mean(axis=0)
    between = k * split.mean(axis=1).var(axis=0, ddof=1)
    rhat = np.sqrt(((k - 1) / k * within + between / k) / within)
    size = max(1, int(np.sqrt(k)))
    batches = k // size
    means = split[:, : batches * size].reshape(split.shape[0], batches, size, p).mean(axis=2)
    ess = split.reshape(-1, p).var(axis=0) / means.reshape(-1, p).var(axis=0) * split.shape[0] * batches
    return rhat, ess


# the screen reads the draws a few rows at a time: many parameters make many row blocks, odd draw
# counts leave rows outside the halves and the batches, and an offset far from zero tests centring
@pytest.mark.parametrize("shape, offset", [((4, 500, 3000), 0.0), ((3, 1001, 700), 1e4), ((1, 250, 80), 0.0),
                                           ((2, 37, 5000), -50.0)])
def test_the_screen_reads_the_draws_in_blocks_as_a_whole(shape, offset):
    from orvik_chains._diagnostics import _screen_scores

    x = np.random.default_rng(5).normal(size=shape) * np.linspace(0.5, 2, shape[2]) + offset
    screen = _screen_scores(x)
    want_rhat, want_ess = plain_screen(x)
    np.testing.assert_allclose(screen.rhat, want_rhat, rtol=1e-9)
    np.testing.assert_allclose(screen.ess, want_ess, rtol=1e-7)
    np.testing.assert_array_equal(screen.spread, np.ptp(x, axis=1))


Y8 = np.array([28.0, 8, -3, 7, -1, 1, 18, 12])
S8 = np.array([15.0, 10, 16, 11, 9, 11, 10, 18])


def centred_eight_schools(q):
    """theta ~ N(mu, tau): a funnel whose dense neck (small tau) the tuned step does not fit."""
    th, mu, u = q[:8], q[8], q[9]
    tau = np.exp(u)
    lp = (-0.5 * np.sum(((Y8 - th) / S8) ** 2) - 0.5 * np.sum(((th - mu) / tau) ** 2) - 8 * u - 0.5 * (mu / 5) ** 2
          - np.log1p((tau / 5) ** 2) + u)
    g = np.empty(10)
    g[:8] = (Y8 - th) / S8**2 - (th - mu) / tau**2
    g[8] = np.sum((th - mu) / tau**2) - mu / 25
    g[9] = np.sum((th - mu) ** 2) / tau**2 - 8 - (2 * tau**2 / 25) / (1 + (tau / 5) ** 2) + 1
    return lp, g


def heavy_tailed(x):
    return float(-2.5 * np.sum(np.log1p(x * x / 4))), -5 * x / (4 + x * x)


@pytest.mark.parametrize("target, size, integrator, warns", [
    (centred_eight_schools, 10, "leapfrog", True), (heavy_tailed, 5, "leapfrog", False),
    (lambda x: (-0.5 * float(x @ x), -x), 20, "leapfrog", False), (centred_eight_schools, 10, "adaptive", False)])
def test_a_step_size_that_does_not_fit_a_dense_neck_is_reported(target, size, integrator, warns):
    # the acceptance falls where the log density is high only in a funnel's neck; in heavy tails it
    # falls where the density is low, and a Gaussian shows neither. It is the leapfrog's fault: the
    # adaptive leapfrog refines its steps there (its acceptance still falls there, which says
    # nothing of how often it visits), and by default a chain that shows it in warm-up turns to it
    import warnings

    import orvik_chains

    for seed in (1, 2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            orvik_chains.sample(target, np.zeros(size), draws=1000, chains=4, seed=seed, progressbar=False,
                                integrator=integrator)
        found = [str(w.message) for w in caught if "falls where the log density is high" in str(w.message)]
        assert bool(found) == warns, (seed, found)
