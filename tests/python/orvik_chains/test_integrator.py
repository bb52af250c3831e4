"""The integrator: the automatic choice between the leapfrog and the adaptive leapfrog and its
record, the funnel's known marginal sampled by default, the choice kept by a continued run and
carried to worker processes, and a bad name refused."""

import math
import warnings

import numpy as np
import pytest

import orvik_chains

az = pytest.importorskip("arviz")


def funnel(sd_v, n):
    """Neal's funnel: v ~ N(0, sd_v), x_i ~ N(0, exp(v / 2)), i < n; x[0] is v."""

    def logp_and_grad(x):
        v, rest = x[0], x[1:]
        s2 = math.exp(v)
        sq = float(rest @ rest)
        g = np.empty_like(x)
        g[0] = -v / sd_v**2 + 0.5 * sq / s2 - 0.5 * (n - 1)
        g[1:] = -rest / s2
        return -0.5 * v * v / sd_v**2 - 0.5 * sq / s2 - 0.5 * (n - 1) * v, g

    return logp_and_grad


def gaussian(x):
    return -0.5 * float(x @ x), -x


def run(target, n, seed, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        return orvik_chains.sample(target, np.zeros(n), chains=4, cores=1, seed=seed, progressbar=False,
                                   compute_convergence_checks=False, **options)


def test_auto_turns_to_the_adaptive_leapfrog_on_a_funnel_and_keeps_the_leapfrog_on_a_gaussian():
    chose = {"funnel": [], "gaussian": []}
    for seed in (1, 2):
        for name, target, n in (("funnel", funnel(3.0, 10), 10), ("gaussian", gaussian, 10)):
            idata = run(target, n, seed, draws=200)
            chose[name] += idata.attrs["integrator"]
            reasons = idata.attrs["integrator_reason"].splitlines()
            assert len(reasons) == 4 and reasons[0].startswith("chain 0: ")
            assert all(("rank correlation" in r) for r in reasons)
            for used, share in zip(idata.attrs["integrator"], idata.attrs["refined_share"]):
                assert (share == 0.0) if used == "leapfrog" else (0.0 <= share <= 1.0)
    # chains decide one by one on what each saw: most, not every one
    assert chose["funnel"].count("adaptive") >= 6, chose
    assert chose["gaussian"].count("adaptive") <= 1, chose


@pytest.mark.parametrize("integrator", ["auto", "adaptive"])
def test_a_funnels_known_marginal_is_sampled(integrator):
    # v ~ N(0, 1.5): its mean and its 5 % tail within Monte Carlo error, pooled over three seeds
    q05 = -1.6448536269514722 * 1.5
    means, mean_var, tails, tail_var = [], [], [], []
    for seed in (3, 4, 5):
        idata = run(funnel(1.5, 6), 6, seed, draws=1000, integrator=integrator)
        v = idata.posterior["x"].values[..., 0]
        below = (v < q05).astype(float)
        means.append(v.mean())
        mean_var.append(v.var() / float(az.ess(v)))
        tails.append(below.mean())
        tail_var.append(0.05 * 0.95 / float(az.ess(below + 1e-9 * np.random.default_rng(seed).normal(size=v.shape))))
    k = len(means)
    assert abs(np.mean(means)) < 4.0 * math.sqrt(sum(mean_var)) / k
    assert abs(np.mean(tails) - 0.05) < 4.0 * math.sqrt(sum(tail_var)) / k


def test_forced_integrators_are_recorded_as_asked_for():
    for integrator in ("leapfrog", "adaptive"):
        idata = run(gaussian, 3, 1, draws=100, tune=100, integrator=integrator)
        assert idata.attrs["integrator"] == [integrator] * 4
        assert all(r.endswith(f"{integrator}: asked for") for r in idata.attrs["integrator_reason"].splitlines())


def test_a_continued_run_keeps_its_integrator_and_worker_processes_carry_it():
    first = run(funnel(3.0, 10), 10, 2, draws=100, integrator="adaptive")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        # worker processes: the settings, the start and the end state are pickled both ways
        more = orvik_chains.sample(funnel(3.0, 10), init=first, tune=0, draws=50, cores=2, progressbar=False,
                                   compute_convergence_checks=False)
    assert more.attrs["integrator"] == ["adaptive"] * 4
    assert more.attrs["integrator_reason"] == first.attrs["integrator_reason"]
    # a run under "auto" that continues keeps what the first warm-up chose, even with a new warm-up
    auto = run(gaussian, 3, 1, draws=100)
    again = orvik_chains.sample(gaussian, init=auto, tune=100, draws=50, cores=1, progressbar=False,
                                compute_convergence_checks=False)
    assert again.attrs["integrator_reason"] == auto.attrs["integrator_reason"]


def test_a_short_warmup_keeps_the_leapfrog_and_says_why():
    idata = run(gaussian, 3, 1, draws=50, tune=100)
    assert idata.attrs["integrator"] == ["leapfrog"] * 4
    assert "too short to judge" in idata.attrs["integrator_reason"]


def test_an_unknown_integrator_is_refused_before_sampling():
    calls = []

    def target(x):
        calls.append(1)
        return gaussian(x)

    with pytest.raises(ValueError, match="integrator must be one of 'auto', 'leapfrog', 'adaptive'; got 'rk4'"):
        orvik_chains.sample(target, np.zeros(2), integrator="rk4", progressbar=False)
    assert not calls
