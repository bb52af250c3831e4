"""The integrator: the automatic choice between the leapfrog and the adaptive leapfrog and its
record, the funnel's known marginal sampled by default, centred eight schools' deep neck against
its quadrature, the choice kept by a continued run and carried to worker processes, and a bad
name refused."""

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


Y8 = np.array([28.0, 8, -3, 7, -1, 1, 18, 12])
S8 = np.array([15.0, 10, 16, 11, 9, 11, 10, 18])


def eight_schools_tau_truth():
    """tau's posterior mean and 5 % quantile by quadrature (theta and mu integrate out in closed form)."""
    tau = np.linspace(1e-9, 400.0, 2_000_001)
    var = S8[None, :] ** 2 + tau[:, None] ** 2
    prec = 1 / 25 + np.sum(1 / var, axis=1)
    b = np.sum(Y8 / var, axis=1)
    logp = (-0.5 * np.sum(np.log(var), axis=1) - 0.5 * np.sum(Y8**2 / var, axis=1) + 0.5 * b**2 / prec
            - 0.5 * np.log(prec) - np.log1p((tau / 5) ** 2))
    p = np.exp(logp - logp.max())
    p /= np.trapezoid(p, tau)
    return float(np.trapezoid(tau * p, tau)), float(tau[np.searchsorted(np.cumsum(p) * (tau[1] - tau[0]), 0.05)])


def test_centred_eight_schools_deep_neck_is_visited_as_often_as_it_should_be():
    # Centred eight schools (log tau sampled), whose neck at small tau the leapfrog's step misses.
    # Without the reversibility check the adaptive leapfrog visits it too rarely too (its tail
    # share falls to about 0.02). Errors from the spread of 12 independent chains, which sees the
    # long excursions into the neck that one chain's ESS does not.
    numba = pytest.importorskip("numba")
    from numba import carray, cfunc, types

    y, s = Y8, S8

    @cfunc(types.float64(types.CPointer(types.float64), types.int64, types.CPointer(types.float64)),
           error_model="numpy")
    def target(q, n, g_):
        x, g = carray(q, (n,)), carray(g_, (n,))
        mu, u = x[0], x[1]
        tau = math.exp(u)
        lp = -0.5 * (mu / 5.0) ** 2 - math.log1p((tau / 5.0) ** 2) + u
        g[0] = -mu / 25.0
        g[1] = -2.0 * tau * tau / (25.0 + tau * tau) + 1.0
        for k in range(8):
            d = (x[2 + k] - mu) / tau
            r = (y[k] - x[2 + k]) / s[k]
            lp += -0.5 * d * d - u - 0.5 * r * r
            g[0] += d / tau
            g[1] += d * d - 1.0
            g[2 + k] = -d / tau + r / s[k]
        return lp

    assert numba  # the compiled target above is numba's
    mean_true, q05 = eight_schools_tau_truth()
    chain_means, chain_tails = [], []
    for seed in (1, 2, 3):
        idata = run(target, 10, seed, draws=4000, integrator="adaptive")
        tau = np.exp(idata.posterior["x"].values[..., 1])
        chain_means += list(tau.mean(axis=1))
        chain_tails += list((tau < q05).mean(axis=1))
    for values, truth in ((np.array(chain_means), mean_true), (np.array(chain_tails), 0.05)):
        se = values.std(ddof=1) / math.sqrt(values.size)
        assert abs(values.mean() - truth) < 4.0 * se, (values.mean(), truth, se)


def test_a_continuation_record_with_an_unknown_integrator_is_refused():
    import json

    first = run(gaussian, 3, 1, draws=60, tune=60)
    state = json.loads(first.attrs["orvik_chains_state"])
    state["chains"][1]["integrator"] = "rk4"
    first.attrs["orvik_chains_state"] = json.dumps(state)
    with pytest.raises(ValueError, match="init: chain 1 records the integrator 'rk4'; a finished chain used "
                                         "'leapfrog' or 'adaptive'"):
        orvik_chains.sample(gaussian, init=first, tune=0, draws=10, progressbar=False)
