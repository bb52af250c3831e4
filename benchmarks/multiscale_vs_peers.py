"""Multiscale posteriors, where one leapfrog step size cannot fit the whole posterior: orvik's
default against walnutpie (WALNUTS, within-orbit adaptive step sizes) on the same compiled log
densities, side by side in one run, with owalnuts (the paper's adaptation) and nutpie's NUTS. Per
target: the key scale parameter's posterior mean and its 5 % tail probability against the truth
(z from the Monte Carlo standard error, pooled over the seeds), ESS/s of that parameter, gradients
per draw (warm-up included).

    python benchmarks/multiscale_vs_peers.py [--seeds 3] [--draws 1000] [--repeats 3] [--samplers orvik walnutpie]

Each seed's run is timed --repeats times (its draws are those of the first; the time the median):
these runs last tens of milliseconds, where one timing is mostly the machine's noise. The last
lines give orvik's ESS/s over the best of walnutpie's and owalnuts' per target, from the median over
the seeds and from the pooled ESS/s (all the seeds' ESS over all their seconds).

Targets: Neal's funnel in 10 dimensions (v ~ N(0, 3), x_i ~ N(0, exp(v / 2)); truth in closed
form), centred eight schools (truth by quadrature over tau), a centred hierarchical normal of 100
groups with a weakly informed group scale and stochastic volatility (their truths from long runs
of the non-centred twins, which orvik samples without difficulty). Scales are sampled on the log scale with their Jacobian, so every target is
unconstrained. walnutpie runs in the peers' environment (never a dependency of orvik).
"""

import argparse
import ctypes
import functools
import math
import statistics
import time
import warnings

import numpy as np
from numba import carray, cfunc, njit, types

Y8 = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
S8 = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
_rng = np.random.default_rng(20250101)
J100 = 100
S100 = np.ones(J100)
Y100 = _rng.normal(0.0, 0.3, size=J100) + _rng.normal(0.0, 1.0, size=J100)


@njit(cache=True, error_model="numpy")
def funnel(x, g):
    # x[0] = v, x[1:] the nine others
    v = x[0]
    n = x.shape[0] - 1
    s2 = math.exp(v)
    lp = -v * v / 18.0
    g[0] = -v / 9.0
    acc = 0.0
    for i in range(1, n + 1):
        acc += x[i] * x[i]
        g[i] = -x[i] / s2
    lp += -0.5 * acc / s2 - 0.5 * n * v
    g[0] += 0.5 * acc / s2 - 0.5 * n
    return lp


@njit(cache=True, error_model="numpy")
def _hyperprior(mu, u, tau, g, mu_sd, tau_scale):
    """mu ~ N(0, mu_sd), tau = exp(u) ~ half-Cauchy(tau_scale) with its Jacobian; writes g[0], g[1]."""
    g[0] = -mu / mu_sd**2
    g[1] = -2.0 * tau * tau / (tau_scale**2 + tau * tau) + 1.0
    return -0.5 * (mu / mu_sd) ** 2 - math.log1p((tau / tau_scale) ** 2) + u


@njit(cache=True, error_model="numpy")
def _hier_centred(x, g, y, s, mu_sd, tau_scale):
    # x = (mu, log tau, theta_1..J); theta_j ~ N(mu, tau), y_j ~ N(theta_j, s_j), tau ~ half-Cauchy
    mu, u, tau = x[0], x[1], math.exp(x[1])
    lp = _hyperprior(mu, u, tau, g, mu_sd, tau_scale)
    for k in range(y.shape[0]):
        th = x[2 + k]
        d = (th - mu) / tau
        r = (y[k] - th) / s[k]
        lp += -0.5 * d * d - u - 0.5 * r * r
        g[0] += d / tau
        g[1] += d * d - 1.0
        g[2 + k] = -d / tau + r / s[k]
    return lp


@njit(cache=True, error_model="numpy")
def _hier_noncentred(x, g, y, s, mu_sd, tau_scale):
    # x = (mu, log tau, z_1..J); theta_j = mu + tau z_j
    mu, u, tau = x[0], x[1], math.exp(x[1])
    lp = _hyperprior(mu, u, tau, g, mu_sd, tau_scale)
    for k in range(y.shape[0]):
        z = x[2 + k]
        r = (y[k] - mu - tau * z) / s[k]
        lp += -0.5 * z * z - 0.5 * r * r
        g[0] += r / s[k]
        g[1] += r / s[k] * tau * z
        g[2 + k] = -z + r / s[k] * tau
    return lp


@njit(cache=True, error_model="numpy")
def eight_centred(x, g):
    return _hier_centred(x, g, Y8, S8, 5.0, 5.0)


@njit(cache=True, error_model="numpy")
def hier_centred(x, g):
    return _hier_centred(x, g, Y100, S100, 5.0, 1.0)


@njit(cache=True, error_model="numpy")
def hier_noncentred(x, g):
    return _hier_noncentred(x, g, Y100, S100, 5.0, 1.0)


# Stochastic volatility (the model of PyMC's example, on simulated returns): step_size ~ Exp(10),
# nu ~ Exp(0.1), h_1 ~ N(0, 10), h_t ~ N(h_{t-1}, step_size), r_t ~ StudentT(nu, 0, exp(h_t)).
# x = (log step_size, log nu, h_1..h_T) centred; the twin has h = h_1 + cumulated step_size * z.
T_SV = 250
_h = np.cumsum(np.concatenate([[-4.0], _rng.normal(0.0, 0.12, size=T_SV - 1)]))
R_SV = np.exp(_h) * _rng.standard_t(8.0, size=T_SV)


@njit(cache=True, error_model="numpy")
def _digamma(x):
    acc = 0.0
    while x < 6.0:
        acc -= 1.0 / x
        x += 1.0
    f = 1.0 / (x * x)
    return acc + math.log(x) - 0.5 / x - f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f / 132))))


@njit(cache=True, error_model="numpy")
def _sv_returns(h, gh, nu, r):
    """sum_t log StudentT(r_t | nu, 0, exp(h_t)); adds d/dh_t to gh, returns (lp, d lp / d nu)."""
    T = h.shape[0]
    c = math.lgamma(0.5 * (nu + 1.0)) - math.lgamma(0.5 * nu) - 0.5 * math.log(nu * math.pi)
    dc = 0.5 * _digamma(0.5 * (nu + 1.0)) - 0.5 * _digamma(0.5 * nu) - 0.5 / nu
    lp, dnu = T * c, T * dc
    for t in range(T):
        z2 = (r[t] * math.exp(-h[t])) ** 2
        u = 1.0 + z2 / nu
        lp += -h[t] - 0.5 * (nu + 1.0) * math.log(u)
        gh[t] += -1.0 + (nu + 1.0) * z2 / nu / u
        dnu += -0.5 * math.log(u) + 0.5 * (nu + 1.0) * z2 / (nu * nu * u)
    return lp, dnu


@njit(cache=True, error_model="numpy")
def _sv_hyperprior(a, b):
    """step_size = exp(a) ~ Exp(10), nu = exp(b) ~ Exp(0.1), with their Jacobians: (lp, d/da, d/db)."""
    s, nu = math.exp(a), math.exp(b)
    return math.log(10.0) - 10.0 * s + a + math.log(0.1) - 0.1 * nu + b, -10.0 * s + 1.0, -0.1 * nu + 1.0


@njit(cache=True, error_model="numpy")
def sv_centred(x, g):
    a, b = x[0], x[1]
    s, nu = math.exp(a), math.exp(b)
    T = x.shape[0] - 2
    h = x[2:]
    gh = g[2:]
    lp, ga, gb = _sv_hyperprior(a, b)
    lp += -0.5 * (h[0] / 10.0) ** 2
    for t in range(T):
        gh[t] = 0.0
    gh[0] = -h[0] / 100.0
    for t in range(1, T):
        d = (h[t] - h[t - 1]) / s
        lp += -0.5 * d * d - a
        ga += d * d - 1.0
        gh[t] += -d / s
        gh[t - 1] += d / s
    lr, dnu = _sv_returns(h, gh, nu, R_SV)
    g[0] = ga
    g[1] = gb + dnu * nu
    return lp + lr


@njit(cache=True, error_model="numpy")
def sv_noncentred(x, g):
    a, b = x[0], x[1]
    s, nu = math.exp(a), math.exp(b)
    T = x.shape[0] - 2
    z = x[2:]
    h = np.empty(T)
    h[0] = 10.0 * z[0]
    for t in range(1, T):
        h[t] = h[t - 1] + s * z[t]
    gh = np.zeros(T)
    lp, ga, gb = _sv_hyperprior(a, b)
    lp -= 0.5 * np.sum(z * z)
    lr, dnu = _sv_returns(h, gh, nu, R_SV)
    # h_t depends on z_k (k <= t): dh_t/dz_0 = 10, dh_t/dz_k = s, dh_t/ds = sum_{k=1..t} z_k
    acc = 0.0
    for t in range(T - 1, -1, -1):
        acc += gh[t]
        if t > 0:
            g[2 + t] = -z[t] + s * acc
            ga += s * z[t] * acc
        else:
            g[2] = -z[0] + 10.0 * acc
    g[0] = ga
    g[1] = gb + dnu * nu
    return lp + lr


P = types.CPointer(types.float64)


@functools.lru_cache(maxsize=None)
def orvik_cfunc(kernel):
    """The kernel as orvik's compiled target (compiled once, outside the timings)."""

    @cfunc(types.float64(P, types.int64, P))
    def f(x_ptr, n, g_ptr):
        return kernel(carray(x_ptr, (n,)), carray(g_ptr, (n,)))

    return f


@functools.lru_cache(maxsize=None)
def walnut_cfunc(kernel):
    """The kernel as walnutpie's compiled target (compiled once, outside the timings)."""

    @cfunc(types.int32(types.uintp, P, P, P, types.voidptr))
    def f(n, x_ptr, g_ptr, lp_ptr, data):
        lp = carray(lp_ptr, (1,))
        lp[0] = kernel(carray(x_ptr, (n,)), carray(g_ptr, (n,)))
        return 0

    return f


def eight_schools_truth():
    """tau's posterior mean and 5 % quantile by quadrature: theta and mu integrate out in closed
    form (y_j | mu ~ N(mu, s_j^2 + tau^2), mu ~ N(0, 5)), leaving one dimension."""
    tau = np.linspace(1e-9, 400.0, 2_000_001)
    var = S8[None, :] ** 2 + tau[:, None] ** 2
    prec = 1 / 25 + np.sum(1 / var, axis=1)
    b = np.sum(Y8 / var, axis=1)
    logp = (-0.5 * np.sum(np.log(var), axis=1) - 0.5 * np.sum(Y8**2 / var, axis=1) + 0.5 * b**2 / prec
            - 0.5 * np.log(prec) - np.log1p((tau / 5) ** 2))
    p = np.exp(logp - logp.max())
    p /= np.trapezoid(p, tau)
    cdf = np.cumsum(p) * (tau[1] - tau[0])
    return float(np.trapezoid(tau * p, tau)), float(tau[np.searchsorted(cdf, 0.05)])


# name: (kernel, dimension, key coordinate, key on its scale, truth (mean, 5 % quantile) or twin)
TARGETS = {
    "funnel10": (funnel, 10, 0, lambda v: v, (0.0, -3.0 * 1.6448536269514722)),
    "eight_schools_centred": (eight_centred, 10, 1, np.exp, eight_schools_truth()),
    "hierarchical100_centred": (hier_centred, 102, 1, np.exp, hier_noncentred),
    "stochastic_volatility": (sv_centred, T_SV + 2, 0, np.exp, sv_noncentred),
}


def truth_of(entry):
    """(mean, 5 % quantile) of the key parameter: closed form, or a long run of the twin."""
    kernel, n, key, scale, truth = entry
    if isinstance(truth, tuple):
        return truth
    import orvik_chains

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        idata = orvik_chains.sample(orvik_cfunc(truth), np.zeros(n), draws=25_000, tune=2000, chains=4, seed=99,
                                    target_accept=0.95, progressbar=False, compute_convergence_checks=False)
    values = scale(idata.posterior["x"].values[..., key]).ravel()
    return float(values.mean()), float(np.quantile(values, 0.05))


def run_orvik(entry, seed, draws, **options):
    import orvik_chains

    kernel, n, key, scale, _ = entry
    target = orvik_cfunc(kernel)
    target.ctypes(np.zeros(n).ctypes.data_as(ctypes.POINTER(ctypes.c_double)), n,
                  np.zeros(n).ctypes.data_as(ctypes.POINTER(ctypes.c_double)))  # compiled before the clock
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        idata = orvik_chains.sample(target, np.zeros(n), draws=draws, tune=1000, chains=4, seed=seed,
                                    progressbar=False, compute_convergence_checks=False, save_warmup=True, **options)
    seconds = time.perf_counter() - started
    steps = float(idata.sample_stats["n_steps"].sum() + idata.warmup_sample_stats["n_steps"].sum())
    return scale(idata.posterior["x"].values[..., key]), seconds, steps / (4 * (draws + 1000))


def run_walnutpie(entry, seed, draws):
    import walnutpie

    kernel, n, key, scale, _ = entry
    target = walnut_cfunc(kernel)
    started = time.perf_counter()
    # fixed lengths: adaptive stopping would make the run depend on thread scheduling
    out = walnutpie.walnuts_pyfunc(target, num_params=n, num_chains=4, seed=seed, max_sampling_iter=draws,
                                   min_sampling_iter=draws, min_warmup_iter=1000, max_warmup_iter=1000)
    seconds = time.perf_counter() - started
    chains = [np.asarray(o) for o in out]
    draws_per_chain = min(c.shape[0] for c in chains)
    values = np.stack([c[:draws_per_chain] for c in chains])  # (chain, draw, ...) as walnutpie gives rows
    if values.ndim == 3 and values.shape[2] != n:
        values = values[:, :, -n:]
    return scale(values[..., key]), seconds, float("nan")


@functools.lru_cache(maxsize=None)
def owalnuts_cfunc(kernel):
    """The kernel as owalnuts' raw compiled target (compiled once, outside the timings)."""

    @cfunc(types.float64(types.intp, P, P, types.voidptr))
    def f(n, x_ptr, g_ptr, data):
        g = carray(g_ptr, (n,))
        lp = kernel(carray(x_ptr, (n,)), g)
        # owalnuts ends the run at a finite log density with a gradient that is not: such a point
        # (a scale that underflowed) is a zero-density point to it
        if not np.isfinite(lp) or not np.all(np.isfinite(g)):
            for i in range(n):
                g[i] = 0.0
            return -np.inf
        return lp

    return f


def run_owalnuts(entry, seed, draws):
    import owalnuts

    kernel, n, key, scale, _ = entry
    target = owalnuts.from_cfunc(owalnuts_cfunc(kernel), n)
    started = time.perf_counter()
    out = owalnuts.sample(target, chains=4, warmup=1000, draws=draws, seed=seed, threads=4)
    seconds = time.perf_counter() - started
    return scale(np.asarray(out.samples)[..., key]), seconds, out.target_calls / (4 * (draws + 1000))


@functools.lru_cache(maxsize=None)
def nutpie_cfuncs(kernel, n):
    """The kernel as nutpie's compiled log density and (identity) expansion."""

    @cfunc(types.int64(types.uint64, P, P, P, types.voidptr))
    def logp(dim, x_ptr, g_ptr, lp_ptr, data):
        lp = kernel(carray(x_ptr, (n,)), carray(g_ptr, (n,)))
        carray(lp_ptr, (1,))[0] = lp
        return 0 if np.isfinite(lp) else 4

    @cfunc(types.int64(types.uint64, types.uint64, P, P, types.voidptr))
    def expand(dim, m, x_ptr, out_ptr, data):
        x, out = carray(x_ptr, (n,)), carray(out_ptr, (n,))
        for i in range(n):
            out[i] = x[i]
        return 0

    return logp, expand


def run_nutpie(entry, seed, draws):
    import nutpie
    from nutpie.compile_pymc import CompiledPyMCModel

    kernel, n, key, scale, _ = entry
    logp, expand = nutpie_cfuncs(kernel, n)
    model = CompiledPyMCModel(
        dims={}, compiled_logp_func=logp, compiled_expand_func=expand,
        initial_point_func=lambda s: np.random.default_rng(s).uniform(-0.5, 0.5, n), shared_data={},
        user_data=np.zeros(1), n_expanded=n, shape_info=(["x"], [slice(0, n)], [(n,)]), logp_func=None,
        expand_func=None, _n_dim=n, _shapes={"x": (n,)}, _coords={})
    started = time.perf_counter()
    trace = nutpie.sample(model, chains=4, cores=4, tune=1000, draws=draws, seed=seed, progress_bar=False,
                          save_warmup=True)
    seconds = time.perf_counter() - started
    steps = float(trace.sample_stats["n_steps"].sum() + trace.warmup_sample_stats["n_steps"].sum())
    return scale(trace.posterior["x"].values[..., key]), seconds, steps / (4 * (draws + 1000))


def summarise(samples, truth):
    """Pooled over seeds: z of the mean and of P(key < truth's 5 % quantile), ESS/s of the key."""
    import arviz as az

    mean_true, q05 = truth
    means, se2, tails, tse2, esses, ess_rates = [], [], [], [], [], []
    for values, seconds, _ in samples:
        ess = float(np.ravel(az.ess(values))[0])
        below = (values < q05).astype(float)
        ess_tail = max(1.0, float(np.ravel(az.ess(below + 1e-12 * np.random.default_rng(0).normal(size=below.shape)))[0]))
        means.append(values.mean())
        se2.append(values.var() / max(ess, 1.0))
        tails.append(below.mean())
        tse2.append(0.05 * 0.95 / ess_tail)
        esses.append(ess)
        ess_rates.append(ess / seconds)
    k = len(samples)
    z_mean = (np.mean(means) - mean_true) / math.sqrt(sum(se2) / k**2)
    z_tail = (np.mean(tails) - 0.05) / math.sqrt(sum(tse2) / k**2)
    # the same from the spread of the independent chains' own estimates, which long excursions
    # into a neck (that one chain's ESS estimate cannot see) do not fool
    chain_means = np.concatenate([v.mean(axis=1) for v, _, _ in samples])
    chain_tails = np.concatenate([(v < q05).mean(axis=1) for v, _, _ in samples])
    # (chains that agree exactly, as when none reaches the tail, get the spread of independent draws)
    per_chain = samples[0][0].shape[1]
    z_mean_chains = (chain_means.mean() - mean_true) / (chain_means.std(ddof=1) / math.sqrt(chain_means.size))
    tail_spread = max(chain_tails.std(ddof=1), math.sqrt(0.05 * 0.95 / per_chain))
    z_tail_chains = (chain_tails.mean() - 0.05) / (tail_spread / math.sqrt(chain_tails.size))
    # pooled: all the seeds' ESS over all their seconds, which one seed's stuck chain moves less
    # than it moves the median
    pooled = sum(esses) / sum(s for _, s, _ in samples)
    return (np.mean(means), z_mean, z_mean_chains, np.mean(tails), z_tail, z_tail_chains,
            statistics.median(ess_rates), pooled)


def timed(runner, entry, seed, draws, repeats):
    """The first run's draws and gradients, with the median of the repeats' seconds."""
    values, seconds, grads = runner(entry, seed, draws)
    times = [seconds] + [runner(entry, seed, draws)[1] for _ in range(repeats - 1)]
    return values, statistics.median(times), grads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--samplers", nargs="+", default=["orvik", "orvik-leapfrog", "walnutpie", "owalnuts", "nutpie"])
    parser.add_argument("--targets", nargs="+", default=list(TARGETS))
    args = parser.parse_args()
    # orvik-leapfrog: the leapfrog throughout, as orvik sampled before the adaptive integrator
    runners = {"orvik": run_orvik, "orvik-leapfrog": functools.partial(run_orvik, integrator="leapfrog"),
               "walnutpie": run_walnutpie, "owalnuts": run_owalnuts, "nutpie": run_nutpie}
    print("z: from ESS (ArviZ) | from the spread of the 4 x seeds independent chains' estimates")
    print(f"{'target':24} {'sampler':14} {'truth':>7} {'mean':>8} {'z':>5} {'zc':>5} {'P(<q05)':>8} {'z':>5} {'zc':>5} "
          f"{'ESS/s':>8} {'pooled':>8} {'grad/draw':>9}", flush=True)
    warmed = set()
    rates = {}
    for name in args.targets:
        entry = TARGETS[name]
        truth = truth_of(entry)
        for sampler in args.samplers:
            try:
                if sampler not in warmed:
                    # a sampler's first run in a process pays its imports and thread start-up: untimed
                    runners[sampler](entry, 0, 10)
                    warmed.add(sampler)
                samples = [timed(runners[sampler], entry, seed, args.draws, args.repeats)
                           for seed in range(1, args.seeds + 1)]
            except Exception as err:  # noqa: BLE001  a peer that cannot run is a row of the table
                print(f"{name:26} {sampler:10} failed: {type(err).__name__}: {err}", flush=True)
                continue
            mean, z_mean, zc_mean, tail, z_tail, zc_tail, rate, pooled = summarise(samples, truth)
            grads = statistics.median(s[2] for s in samples)
            rates[name, sampler] = (rate, pooled)
            print(f"{name:24} {sampler:14} {truth[0]:7.3f} {mean:8.3f} {z_mean:5.1f} {zc_mean:5.1f} {tail:8.3f} "
                  f"{z_tail:5.1f} {zc_tail:5.1f} {rate:8.0f} {pooled:8.0f} {grads:9.1f}", flush=True)
    print("\norvik's ESS/s over the best of walnutpie's and owalnuts' (median over seeds | pooled)")
    for name in args.targets:
        peers = [rates[name, p] for p in ("walnutpie", "owalnuts") if (name, p) in rates]
        if (name, "orvik") in rates and peers:
            ours = rates[name, "orvik"]
            print(f"{name:24} {ours[0] / max(p[0] for p in peers):6.2f}x {ours[1] / max(p[1] for p in peers):6.2f}x",
                  flush=True)


if __name__ == "__main__":
    main()
