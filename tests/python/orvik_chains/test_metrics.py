"""How orvik_chains adapts its metric: the automatic choice and its record, every metric on a
correlated target, the acceptance that the tuned step size delivers, continuing from a stored
metric (also from the inverse metric older runs stored), and custom warm-up schedules."""

import json
import math
import pathlib
import sys
import time
import warnings

import numpy as np
import pytest

import orvik_chains
from orvik_chains import SamplingWarning, WarmupSchedule

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"
sys.path.insert(0, str(EXAMPLES))

from kidiq import KidIQ  # noqa: E402
from kidiq import reference_means as kidiq_reference  # noqa: E402

az = pytest.importorskip("arviz")


class Gaussian:
    """N(0, cov), with its gradient."""

    def __init__(self, cov):
        self.cov = np.asarray(cov, dtype=float)
        self.prec = np.linalg.inv(self.cov)

    def __call__(self, x):
        g = -self.prec @ x
        return 0.5 * float(x @ g), g


def correlated(n=5, rho=0.995):
    scales = np.geomspace(0.1, 10.0, n)
    corr = np.full((n, n), rho) + (1 - rho) * np.eye(n)
    return Gaussian(corr * np.outer(scales, scales))


def quiet(*args, **kwargs):
    kwargs.setdefault("progressbar", False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SamplingWarning)
        return orvik_chains.sample(*args, **kwargs)


def assert_covariance(draws, cov, ess_floor=300):
    """Sample variances within about 4 Monte Carlo standard errors (relative sd of a variance
    estimate from ESS draws is sqrt(2 / ESS)), correlations within 0.05."""
    flat = draws.reshape(-1, draws.shape[-1])
    var = flat.var(axis=0)
    tol = 4 * math.sqrt(2 / ess_floor)
    np.testing.assert_allclose(var / np.diag(cov), 1.0, atol=tol)
    sd = np.sqrt(np.diag(cov))
    np.testing.assert_allclose(np.corrcoef(flat.T), cov / np.outer(sd, sd), atol=0.05)


def test_the_default_metric_finds_a_correlation_and_says_so():
    target = correlated()
    idata = quiet(target, np.zeros(5), draws=1000, chains=2, seed=4)
    steps = float(idata.sample_stats["n_steps"].mean())
    # the diagonal alone needs about a hundred leapfrog steps per draw here
    assert steps < 12, steps
    assert all(kind.startswith(("low_rank", "dense")) for kind in idata.attrs["metric"].split(", "))
    assert "chain 0: " in idata.attrs["metric_reason"] and "directions" in idata.attrs["metric_reason"]
    assert float(az.rhat(idata)["x"].max()) <= 1.01
    assert_covariance(idata.posterior["x"].values, target.cov)


@pytest.mark.parametrize("metric", ["auto", "low_rank", "dense", "diag_grad", "diag"])
def test_every_metric_samples_a_correlated_gaussian(metric):
    target = correlated(n=3, rho=0.9)
    idata = quiet(target, np.zeros(3), draws=1500, chains=2, seed=8, metric=metric)
    assert_covariance(idata.posterior["x"].values, target.cov)


class CollinearRegression:
    """b ~ N(0, 1), log sigma flat, y ~ N(X b, sigma) with centred polynomial and collinear
    predictors: eigenvalues of the posterior covariance span about 1e7 after diagonal scaling."""

    def __init__(self, n=5000, k=24):
        rng = np.random.default_rng(0)
        t = rng.uniform(0.2, 3, n)
        x = np.column_stack([t**p for p in range(1, 7)] + [rng.normal(size=n) + 0.9 * t for _ in range(k - 6)])
        x -= x.mean(0)
        y = x @ (rng.normal(size=k) * 0.1) + rng.normal(size=n)
        self.n, self.k = n, k
        self.xtx, self.xty, self.yty = x.T @ x, x.T @ y, y @ y

    def __call__(self, theta):
        b, log_sigma = theta[: self.k], theta[self.k]
        s2 = math.exp(2 * log_sigma)
        xtxb = self.xtx @ b
        r2 = self.yty - 2 * b @ self.xty + b @ xtxb
        grad = np.append(-b - (xtxb - self.xty) / s2, -self.n + r2 / s2)
        return -0.5 * b @ b - self.n * log_sigma - 0.5 * r2 / s2, grad

    def conditional_mean(self, sigma2):
        """The posterior mean of b given sigma^2 (sigma is pinned down by 5000 observations)."""
        return np.linalg.solve(self.xtx / sigma2 + np.eye(self.k), self.xty / sigma2)


@pytest.mark.parametrize("metric", ["auto", "dense"])
def test_collinear_regression_never_ends_the_run_and_samples_it(metric):
    target = CollinearRegression()
    for seed in range(3):
        idata = quiet(target, np.zeros(target.k + 1), draws=500, tune=1000, chains=4, seed=seed, cores=1,
                      metric=metric)
        assert "metric" in idata.attrs and "chain 3: " in idata.attrs["metric_reason"]
        draws = idata.posterior["x"].values
        assert float(az.rhat(idata)["x"].max()) < 1.05
        b = draws[..., : target.k]
        ess = np.array([float(az.ess(b[..., i])) for i in range(target.k)])
        exact = target.conditional_mean(float(np.mean(np.exp(2 * draws[..., target.k]))))
        z = (b.reshape(-1, target.k).mean(axis=0) - exact) / np.sqrt(b.reshape(-1, target.k).var(axis=0) / ess)
        assert np.all(np.abs(z) < 4.5), (seed, z)


def test_the_default_metric_does_not_depend_on_the_speed_of_the_target():
    # the automatic choice weighs a modelled cost, not a measured one: the same seed draws the same
    # numbers from a fast and a slow implementation of one log density
    target = CollinearRegression()

    def slow(theta):
        time.sleep(1e-4)
        return target(theta)

    fast_run = quiet(target, np.zeros(target.k + 1), draws=50, tune=300, chains=2, seed=7, cores=1)
    slow_run = quiet(slow, np.zeros(target.k + 1), draws=50, tune=300, chains=2, seed=7, cores=1)
    np.testing.assert_array_equal(fast_run.posterior["x"].values, slow_run.posterior["x"].values)
    assert fast_run.attrs["metric_reason"] == slow_run.attrs["metric_reason"]


def test_an_independent_target_keeps_the_diagonal():
    idata = quiet(Gaussian(np.diag(np.geomspace(0.01, 100.0, 20))), np.zeros(20), draws=200, chains=2, seed=1)
    assert idata.attrs["metric"] == "diag, diag"
    assert "no direction" in idata.attrs["metric_reason"]


@pytest.mark.parametrize("target_accept", [0.75, 0.8, 0.9])
def test_the_tuned_step_size_delivers_the_target_acceptance(target_accept):
    target = Gaussian(np.diag(np.linspace(1.0, 10.0, 30)))
    idata = quiet(target, np.zeros(30), draws=1000, chains=2, seed=3, target_accept=target_accept)
    assert abs(float(idata.sample_stats["acceptance_rate"].mean()) - target_accept) < 0.05


def test_kidiq_uncentred_regression_with_the_default_metric():
    model = KidIQ()
    ref_mean, ref_mcse = kidiq_reference()
    x0 = np.array([26.0, 0.6, math.log(18.0)])
    idata = quiet(model.logp_and_grad, x0, draws=1000, seed=5, var_names={"beta": 2, "log_sigma": ()})
    draws = KidIQ.constrained(
        np.concatenate([idata.posterior["beta"].values, idata.posterior["log_sigma"].values[..., None]], axis=-1)
    )
    ess = np.array([float(az.ess(draws[..., i])) for i in range(3)])
    flat = draws.reshape(-1, 3)
    z = (flat.mean(axis=0) - ref_mean) / np.sqrt(flat.var(axis=0) / ess + ref_mcse**2)
    assert np.all(np.abs(z) < 4), z
    # intercept and slope correlate at about -0.99: without a correction this needs ~30 steps
    assert float(idata.sample_stats["n_steps"].mean()) < 10


def test_continuing_keeps_a_low_rank_metric_and_old_states_still_load():
    target = correlated(n=4)
    first = quiet(target, np.zeros(4), draws=50, chains=2, seed=2, metric="low_rank")
    state = json.loads(first.attrs["orvik_chains_state"])
    assert state["chains"][0]["metric"]["kind"] == "low_rank"
    more = quiet(target, draws=200, tune=0, init=first)
    assert float(more.sample_stats["n_steps"].mean()) < 12
    assert more.attrs["metric"] == first.attrs["metric"]

    # a run of an earlier version stored the inverse metric as a plain list
    old = json.loads(first.attrs["orvik_chains_state"])
    for chain in old["chains"]:
        del chain["metric"], chain["metric_reason"]
        chain["inv_metric"] = [1.0, 2.0, 3.0, 4.0]
    first.attrs["orvik_chains_state"] = json.dumps(old)
    resumed = quiet(target, draws=5, tune=0, init=first)
    assert resumed.attrs["metric"] == "diag, diag"


def test_a_stored_metric_of_the_wrong_size_is_refused():
    first = quiet(correlated(n=4), np.zeros(4), draws=5, tune=50, chains=1, seed=2)
    state = json.loads(first.attrs["orvik_chains_state"])
    state["chains"][0]["metric"] = {"kind": "diag", "diag": [1.0, 1.0]}
    first.attrs["orvik_chains_state"] = json.dumps(state)
    with pytest.raises(ValueError, match="stored metric has size 2 but the parameter vector has 4"):
        quiet(correlated(n=4), draws=5, tune=0, init=first)


def test_a_custom_warmup_schedule_is_followed_and_checked():
    target = correlated(n=3)
    never = WarmupSchedule(collect_from=200, updates=[], switches=[], metric_end=0, settle_from=200)
    idata = quiet(target, np.zeros(3), draws=20, tune=200, chains=1, seed=1, warmup_schedule=never)
    state = json.loads(idata.attrs["orvik_chains_state"])
    assert state["chains"][0]["metric"]["kind"] == "identity"  # no update: no metric adaptation
    # settling from the first iteration starts from the searched step (it once settled from 0)
    settle_all = WarmupSchedule(collect_from=200, updates=[], switches=[], metric_end=0, settle_from=0)
    idata = quiet(Gaussian(np.eye(3)), np.zeros(3), draws=300, tune=200, chains=1, seed=1, warmup_schedule=settle_all)
    assert float(idata.sample_stats["step_size"].values[0, 0]) > 0.1
    assert float(idata.sample_stats["tree_depth"].values.mean()) < 4
    bad = WarmupSchedule(collect_from=5, updates=[50, 40], switches=[], metric_end=100, settle_from=150)
    with pytest.raises(ValueError, match="ascending"):
        quiet(target, np.zeros(3), draws=20, tune=200, chains=1, warmup_schedule=bad)
    with pytest.raises(TypeError, match="WarmupSchedule"):
        quiet(target, np.zeros(3), draws=20, tune=200, chains=1, warmup_schedule={"updates": [10]})


def test_progress_line_tells_the_phase_divergences_step_size_and_steps(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    quiet(correlated(n=2), np.zeros(2), draws=100, tune=100, chains=2, seed=1, progressbar="always")
    line = capsys.readouterr().err.strip().split("\r")[-1]
    assert "200/200 sampling" in line
    assert "divergent" in line and "step " in line and "steps/draw" in line and "s left" in line
