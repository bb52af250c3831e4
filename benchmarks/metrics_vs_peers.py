"""Correlated and badly scaled posteriors: orvik_chains' metric adaptation against nutpie (low-rank
metric and its default), BlackJAX and NumPyro (dense metric), on the same targets.

Each sampler runs 4 chains one after another on one core, 1,000 warm-up + 1,000 draws; medians
over seeds. Prints per posterior and sampler: the smallest bulk ESS per 1,000 gradient evaluations
(warm-up included), ESS per second of sampling (compilation apart), the warm-up share of the
gradients, the largest R-hat, divergences after warm-up, the mean acceptance statistic after
warm-up, and orvik's ratio of ESS per second to each peer's. Then the cost of one low-rank
leapfrog step against the dimension.

orvik and nutpie call the same numba-compiled functions; BlackJAX and NumPyro run the same
densities written in jax.numpy. The peers live in their own environment that also sees orvik:
    python -m venv --system-site-packages /tmp/peers
    /tmp/peers/bin/pip install numba jax blackjax numpyro nutpie
    /tmp/peers/bin/python benchmarks/metrics_vs_peers.py [--repeats 3] [--samplers ...] [--posteriors "name;name"]
With --samplers orvik and another interpreter (an older orvik), the orvik rows alone are printed,
to compare versions.
"""

import argparse
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
warnings.simplefilter("ignore")

import arviz as az  # noqa: E402
import numba  # noqa: E402
from numba import carray, cfunc, njit, types  # noqa: E402

import orvik_chains  # noqa: E402
from model_cores import eight_core  # noqa: E402

TUNE, DRAWS, CHAINS = 1000, 1000, 4
P = types.CPointer(types.float64)
FUSED = types.float64(P, types.int64, P, types.voidptr)
NUTPIE_LOGP = types.int64(types.uint64, P, P, P, types.voidptr)
NUTPIE_EXPAND = types.int64(types.uint64, types.uint64, P, P, types.voidptr)


# ----------------------------------------------------------------------------------------------
# posteriors: data packed in one float64 array, a numba core lp(x, grad, data), and jax.numpy


def _regression_data(rng):
    n_obs, k = 100, 25
    factor = rng.normal(size=(n_obs, 1))
    X = np.sqrt(0.9) * factor + np.sqrt(0.1) * rng.normal(size=(n_obs, k))  # pairwise correlation 0.9
    X = X * 10 ** rng.uniform(-1, 1, size=k) + rng.normal(size=k) * 3  # unequal scales and offsets
    beta = rng.normal(size=k)
    y = 1.0 + X @ beta + rng.normal(size=n_obs)
    return {"X": X, "y": y}


@njit(cache=False)
def regression_core(x, g, d):
    # y ~ N(a + X b, 1), a, b ~ N(0, 10); d = [n, k, y..., X row-major...]
    n = int(d[0])
    k = int(d[1])
    lp = 0.0
    for j in range(k + 1):
        g[j] = -x[j] / 100.0
        lp -= 0.5 * x[j] * x[j] / 100.0
    for i in range(n):
        mu = x[0]
        for j in range(k):
            mu += d[2 + n + i * k + j] * x[1 + j]
        r = d[2 + i] - mu
        lp -= 0.5 * r * r
        g[0] += r
        for j in range(k):
            g[1 + j] += r * d[2 + n + i * k + j]
    return lp


def _years_data(rng):
    years = np.arange(1952, 2014, dtype=float)
    y = 30.0 + 0.25 * (years - 1980) + rng.normal(size=years.size) * 2.0
    return {"X": years[:, None], "y": y}


@njit(cache=False)
def years_core(x, g, d):
    # y ~ N(a + b year, sigma), a ~ N(0, 1000), b ~ N(0, 10), log sigma ~ N(0, 2); x = (a, b, log sigma)
    n = int(d[0])
    a, b, ls = x[0], x[1], x[2]
    s2 = np.exp(2.0 * ls)
    lp = -0.5 * a * a / 1e6 - 0.5 * b * b / 100.0 - 0.5 * ls * ls / 4.0 - n * ls
    ga, gb, gs = -a / 1e6, -b / 100.0, -ls / 4.0 - n
    for i in range(n):
        t = d[2 + n + i]
        r = d[2 + i] - a - b * t
        lp -= 0.5 * r * r / s2
        ga += r / s2
        gb += r * t / s2
        gs += r * r / s2
    g[0], g[1], g[2] = ga, gb, gs
    return lp


@njit(cache=False)
def gaussian_core(x, g, d):
    # N(0, C) with precision P given: d = [n, P row-major]
    n = int(d[0])
    lp = 0.0
    for i in range(n):
        s = 0.0
        for j in range(n):
            s += d[1 + i * n + j] * x[j]
        g[i] = -s
        lp -= 0.5 * x[i] * s
    return lp


@njit(cache=False)
def diag_gaussian_core(x, g, d):
    # independent N(0, var): d = [n, var...]
    n = int(d[0])
    lp = 0.0
    for i in range(n):
        g[i] = -x[i] / d[1 + i]
        lp -= 0.5 * x[i] * x[i] / d[1 + i]
    return lp


@njit(cache=False)
def funnel_core(x, g, d):
    # Neal's funnel, centred: v ~ N(0, 3), x_i ~ N(0, exp(v / 2)); x = (v, x_1..); d = [n]
    n = int(d[0])
    v = x[0]
    ev = np.exp(-v)
    lp = -v * v / 18.0
    g[0] = -v / 9.0
    for i in range(1, n):
        lp -= 0.5 * x[i] * x[i] * ev + 0.5 * v
        g[i] = -x[i] * ev
        g[0] += 0.5 * x[i] * x[i] * ev - 0.5
    return lp


@njit(cache=False)
def hier_logit_core(x, g, d):
    # y_ij ~ Bernoulli(logit^-1(mu + tau z_j + X_ij b)); b ~ N(0, 1), mu ~ N(0, 2), log tau ~ N(0, 1), z ~ N(0, 1)
    # x = (b[0:k], mu, log tau, z[0:J]); d = [n, k, J, y..., group..., X row-major]
    n, k, J = int(d[0]), int(d[1]), int(d[2])
    mu, lt = x[k], x[k + 1]
    tau = np.exp(lt)
    lp = -0.5 * mu * mu / 4.0 - 0.5 * lt * lt
    for j in range(k):
        g[j] = -x[j]
        lp -= 0.5 * x[j] * x[j]
    g[k] = -mu / 4.0
    g[k + 1] = -lt
    for j in range(J):
        z = x[k + 2 + j]
        g[k + 2 + j] = -z
        lp -= 0.5 * z * z
    for i in range(n):
        grp = int(d[3 + n + i])
        z = x[k + 2 + grp]
        eta = mu + tau * z
        base = 3 + 2 * n + i * k
        for j in range(k):
            eta += d[base + j] * x[j]
        lse = eta + np.log1p(np.exp(-eta)) if eta > 0 else np.log1p(np.exp(eta))
        yi = d[3 + i]
        lp += yi * eta - lse
        r = yi - 1.0 / (1.0 + np.exp(-eta))
        for j in range(k):
            g[j] += r * d[base + j]
        g[k] += r
        g[k + 1] += r * tau * z
        g[k + 2 + grp] += r * tau
    return lp


@njit(cache=False)
def logistic_core(x, g, d):
    n, k = int(d[0]), int(d[1])
    lp = 0.0
    for j in range(k):
        g[j] = -x[j]
        lp -= 0.5 * x[j] * x[j]
    for i in range(n):
        z = 0.0
        base = 2 + n + i * k
        for j in range(k):
            z += d[base + j] * x[j]
        lse = z + np.log1p(np.exp(-z)) if z > 0 else np.log1p(np.exp(z))
        lp += d[2 + i] * z - lse
        r = d[2 + i] - 1.0 / (1.0 + np.exp(-z))
        for j in range(k):
            g[j] += d[base + j] * r
    return lp


def make_posteriors():
    rng = np.random.default_rng(2026)
    out = {}

    reg = _regression_data(rng)
    n, k = reg["X"].shape
    out["regression 26, collinear"] = dict(core=regression_core, dim=k + 1,
                                          data=np.concatenate([[n, k], reg["y"], reg["X"].ravel()]), jax=("regression", reg))
    yrs = _years_data(rng)
    out["straight line, years"] = dict(core=years_core, dim=3,
                                      data=np.concatenate([[yrs["y"].size, 1], yrs["y"], yrs["X"].ravel()]),
                                      jax=("years", yrs))
    q, _ = np.linalg.qr(rng.normal(size=(100, 100)))
    cov = q @ np.diag(np.logspace(0, 3, 100)) @ q.T
    prec = np.linalg.inv(cov)
    prec = (prec + prec.T) / 2
    out["gaussian 100, dense, cond 1e3"] = dict(core=gaussian_core, dim=100, data=np.concatenate([[100], prec.ravel()]),
                                               jax=("gaussian", {"P": prec}))
    var = np.logspace(-2, 2, 1000) ** 2
    out["gaussian 1000, sd 0.01..100"] = dict(core=diag_gaussian_core, dim=1000, data=np.concatenate([[1000], var]),
                                             jax=("diag", {"var": var}))
    J, per, k = 50, 20, 5
    X = rng.normal(size=(J * per, k))
    grp = np.repeat(np.arange(J), per).astype(float)
    eta = 0.3 + 0.8 * rng.normal(size=J)[grp.astype(int)] + X @ (rng.normal(size=k) * 0.5)
    yb = (rng.random(J * per) < 1 / (1 + np.exp(-eta))).astype(float)
    out["hierarchical logit 57"] = dict(core=hier_logit_core, dim=k + 2 + J,
                                       data=np.concatenate([[J * per, k, J], yb, grp, X.ravel()]),
                                       jax=("hier", {"X": X, "y": yb, "g": grp.astype(int), "J": J}))
    out["gauss100 var 1..100"] = dict(core=diag_gaussian_core, dim=100,
                                     data=np.concatenate([[100], np.arange(1, 101.0)]),
                                     jax=("diag", {"var": np.arange(1, 101.0)}))
    eight = json.loads((HERE.parent / "examples" / "data" / "eight_schools.json").read_text())
    out["eight schools nc"] = dict(core=eight_core, dim=10,
                                  data=np.concatenate([eight["y"], eight["sigma"]]).astype(float),
                                  jax=("eight", {"y": np.asarray(eight["y"], float), "sigma": np.asarray(eight["sigma"], float)}))
    # divergences are the figure here: a warm-up that lands too large a step shows them
    out["funnel 10, centred"] = dict(core=funnel_core, dim=10, data=np.array([10.0]), jax=("funnel", {}))
    Xl = rng.normal(size=(2000, 25))
    yl = (rng.random(2000) < 1 / (1 + np.exp(-Xl @ (rng.normal(size=25) * 0.5)))).astype(float)
    out["logistic 2000x25"] = dict(core=logistic_core, dim=25, data=np.concatenate([[2000, 25], yl, Xl.ravel()]),
                                  jax=("logistic", {"X": Xl, "y": yl}))
    for p in out.values():
        p["data"] = np.ascontiguousarray(p["data"], dtype=np.float64)
    return out


_COMPILED = {}


def compiled(p):
    """(orvik fused cfunc, nutpie logp cfunc, nutpie expand cfunc) for a posterior, made once."""
    key = id(p["core"]), p["dim"]
    if key in _COMPILED:
        return _COMPILED[key]
    core = p["core"]
    dim = p["dim"]
    size = p["data"].size

    @cfunc(FUSED)
    def orvik_fn(q, n, g, data):
        return core(carray(q, (n,)), carray(g, (n,)), carray(data, (size,), dtype=np.float64))

    @cfunc(NUTPIE_LOGP)
    def nutpie_logp(n, x_, g_, lp_, data):
        lp = core(carray(x_, (dim,)), carray(g_, (dim,)), carray(data, (size,), dtype=np.float64))
        carray(lp_, (1,))[0] = lp
        return 0 if np.isfinite(lp) else 4

    @cfunc(NUTPIE_EXPAND)
    def nutpie_expand(n, m, x_, out_, data):
        x = carray(x_, (dim,))
        out = carray(out_, (dim,))
        for i in range(dim):
            out[i] = x[i]
        return 0

    _COMPILED[key] = (orvik_fn, nutpie_logp, nutpie_expand)
    return _COMPILED[key]


def jax_logp(recipe):
    import jax.numpy as jnp

    kind, d = recipe
    if kind == "regression":
        X, y = jnp.asarray(d["X"]), jnp.asarray(d["y"])
        return lambda x: -0.5 * jnp.sum((y - x[0] - X @ x[1:]) ** 2) - 0.5 * jnp.sum(x**2) / 100.0
    if kind == "years":
        t, y = jnp.asarray(d["X"][:, 0]), jnp.asarray(d["y"])

        def f(x):
            a, b, ls = x[0], x[1], x[2]
            r = y - a - b * t
            return (-0.5 * a * a / 1e6 - 0.5 * b * b / 100.0 - 0.5 * ls * ls / 4.0 - y.size * ls
                    - 0.5 * jnp.sum(r * r) * jnp.exp(-2.0 * ls))
        return f
    if kind == "gaussian":
        P = jnp.asarray(d["P"])
        return lambda x: -0.5 * x @ (P @ x)
    if kind == "diag":
        var = jnp.asarray(d["var"])
        return lambda x: -0.5 * jnp.sum(x * x / var)
    if kind == "hier":
        X, y, g, J = jnp.asarray(d["X"]), jnp.asarray(d["y"]), jnp.asarray(d["g"]), d["J"]
        k = X.shape[1]

        def f(x):
            b, mu, lt, z = x[:k], x[k], x[k + 1], x[k + 2:]
            eta = mu + jnp.exp(lt) * z[g] + X @ b
            return (jnp.sum(y * eta - jnp.logaddexp(0.0, eta)) - 0.5 * b @ b - 0.5 * mu * mu / 4.0 - 0.5 * lt * lt
                    - 0.5 * z @ z)
        return f
    if kind == "funnel":
        return lambda x: -x[0] ** 2 / 18.0 - 0.5 * jnp.sum(x[1:] ** 2) * jnp.exp(-x[0]) - 0.5 * (x.size - 1) * x[0]
    if kind == "eight":
        y, sigma = jnp.asarray(d["y"]), jnp.asarray(d["sigma"])

        def f(x):
            tt, mu, u = x[:8], x[8], x[9]
            tau = jnp.exp(u)
            r = (y - mu - tau * tt) / sigma
            return -0.5 * tt @ tt - 0.5 * r @ r - 0.5 * (mu / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + u
        return f
    X, y = jnp.asarray(d["X"]), jnp.asarray(d["y"])

    def f(b):
        z = X @ b
        return y @ z - jnp.logaddexp(0.0, z).sum() - 0.5 * b @ b
    return f


# ----------------------------------------------------------------------------------------------
# samplers: each returns a record of draws (chain, draw, dim), gradients in all, gradients in
# warm-up, sampling seconds, divergences after warm-up, mean acceptance after warm-up


def run_orvik(p, seed, metric=None):
    fn = compiled(p)[0]
    kwargs = {} if metric is None else {"metric": metric}
    start = time.perf_counter()
    idata = orvik_chains.sample((fn, p["data"]), np.zeros(p["dim"]), draws=DRAWS, tune=TUNE, chains=CHAINS, seed=seed,
                                cores=1, progressbar=False, save_warmup=True, **kwargs)
    seconds = time.perf_counter() - start
    st, wst = idata.sample_stats, idata.warmup_sample_stats
    warm = int(wst["n_steps"].values.sum())
    return dict(draws=idata.posterior["x"].values, grads=warm + int(st["n_steps"].values.sum()), warm=warm,
                seconds=seconds, div=int(st["diverging"].values.sum()), accept=float(st["acceptance_rate"].values.mean()),
                metric=str(idata.attrs.get("metric", "")))


def run_nutpie(p, seed, low_rank):
    import nutpie
    from nutpie.compile_pymc import CompiledPyMCModel

    fn, logp, expand = compiled(p)
    dim = p["dim"]
    model = CompiledPyMCModel(
        dims={}, compiled_logp_func=logp, compiled_expand_func=expand,
        initial_point_func=lambda s: np.random.default_rng(s).uniform(-0.5, 0.5, dim), shared_data={}, user_data=p["data"], n_expanded=dim,
        shape_info=(["x"], [slice(0, dim)], [(dim,)]), logp_func=None, expand_func=None, _n_dim=dim,
        _shapes={"x": (dim,)}, _coords={})
    start = time.perf_counter()
    trace = nutpie.sample(model, chains=CHAINS, cores=1, tune=TUNE, draws=DRAWS, seed=seed, progress_bar=False,
                          low_rank_modified_mass_matrix=low_rank, save_warmup=True)
    seconds = time.perf_counter() - start
    st, wst = trace.sample_stats, trace.warmup_sample_stats
    warm = int(wst["n_steps"].values.sum())
    return dict(draws=trace.posterior["x"].values, grads=warm + int(st["n_steps"].values.sum()), warm=warm,
                seconds=seconds, div=int(st["diverging"].values.sum()), accept=float(st["mean_tree_accept"].values.mean()))


def run_blackjax(p, seed):
    import blackjax
    import jax

    jax.config.update("jax_enable_x64", True)
    logp = jax_logp(p["jax"])
    dim = p["dim"]

    def one_chain(key):
        k1, k2 = jax.random.split(key)
        warm = blackjax.window_adaptation(blackjax.nuts, logp, is_mass_matrix_diagonal=False)
        (state, params), winfo = warm.run(k1, jax.numpy.zeros(dim), num_steps=TUNE)
        kernel = blackjax.nuts(logp, **params).step

        def step(s, k):
            s, info = kernel(k, s)
            return s, (s.position, info.num_integration_steps, info.is_divergent, info.acceptance_rate)

        _, (pos, steps, div, acc) = jax.lax.scan(step, state, jax.random.split(k2, DRAWS))
        return pos, steps, div, acc, winfo.info.num_integration_steps

    run = jax.jit(jax.vmap(one_chain)) if False else jax.jit(one_chain)
    keys = jax.random.split(jax.random.PRNGKey(seed), CHAINS)
    run(keys[0])[0].block_until_ready()  # compile
    start = time.perf_counter()
    outs = [jax.block_until_ready(run(k)) for k in keys]
    seconds = time.perf_counter() - start
    draws = np.stack([np.asarray(o[0]) for o in outs])
    warm = int(sum(np.asarray(o[4]).sum() for o in outs))
    return dict(draws=draws, grads=warm + int(sum(np.asarray(o[1]).sum() for o in outs)), warm=warm, seconds=seconds,
                div=int(sum(np.asarray(o[2]).sum() for o in outs)), accept=float(np.mean([np.asarray(o[3]).mean() for o in outs])))


def run_numpyro(p, seed):
    import jax
    from numpyro.infer import MCMC, NUTS

    jax.config.update("jax_enable_x64", True)
    logp = jax_logp(p["jax"])
    mcmc = MCMC(NUTS(potential_fn=lambda x: -logp(x), dense_mass=True), num_warmup=TUNE, num_samples=DRAWS,
                num_chains=CHAINS, chain_method="sequential", progress_bar=False)
    init = jax.numpy.zeros((CHAINS, p["dim"]))
    start = time.perf_counter()
    mcmc.warmup(jax.random.PRNGKey(seed), init_params=init, extra_fields=("num_steps",), collect_warmup=True)
    warm = int(np.asarray(mcmc.get_extra_fields()["num_steps"]).sum())
    mcmc.run(jax.random.PRNGKey(seed + 1), extra_fields=("num_steps", "diverging", "accept_prob"))
    seconds = time.perf_counter() - start  # numpyro compiles inside; reported as is
    ex = mcmc.get_extra_fields(group_by_chain=True)
    draws = np.asarray(mcmc.get_samples(group_by_chain=True))
    return dict(draws=draws, grads=warm + int(np.asarray(ex["num_steps"]).sum()), warm=warm, seconds=seconds,
                div=int(np.asarray(ex["diverging"]).sum()), accept=float(np.asarray(ex["accept_prob"]).mean()))


SAMPLERS = {
    "orvik": lambda p, s: run_orvik(p, s),
    "nutpie low-rank": lambda p, s: run_nutpie(p, s, True),
    "nutpie default": lambda p, s: run_nutpie(p, s, False),
    "blackjax dense": run_blackjax,
    "numpyro dense": run_numpyro,
}


def summarise(r):
    d = az.convert_to_dataset(np.asarray(r["draws"]))
    ess = float(np.min(az.ess(d, method="bulk")["x"].values))
    rhat = float(np.max(az.rhat(d)["x"].values))
    return dict(ess_per_k=1000 * ess / r["grads"], ess_per_s=ess / r["seconds"], warm_share=r["warm"] / r["grads"],
                rhat=rhat, div=r["div"], accept=r["accept"])


def low_rank_step_cost():
    """Microseconds per leapfrog step of the engine alone (no warm-up, no output) with the identity
    metric and with a rank-10 metric, against the dimension, on a trivial independent Gaussian so
    that the metric's own work shows."""
    from orvik_chains import _engine
    from orvik_chains import _chain_task as S
    from orvik_chains._config import ChainStart, EngineConfig

    print("\nengine alone, microseconds per leapfrog step (trivial target): identity against rank-10 metric")
    for dim in (250, 500, 1000, 2000, 4000):
        p = dict(core=diag_gaussian_core, dim=dim, data=np.concatenate([[dim], np.ones(dim)]))
        fn = compiled(p)[0]
        q, _ = np.linalg.qr(np.random.default_rng(0).normal(size=(dim, 10)))
        metrics = {"identity": {"kind": "identity"},
                   "rank 10": {"kind": "low_rank", "diag": np.ones(dim), "vectors": q, "values": np.full(10, 2.0)}}
        config = EngineConfig(tune=0, draws=300, target_accept=0.8, max_tree_depth=10, metric="identity", seed=1)
        times = {}
        for name, metric in metrics.items():
            best = np.inf
            for _ in range(3):
                buffers = S.chain_buffers(300, dim)
                start_rec = ChainStart(chain=0, position=np.full(dim, 0.1), step_size=0.5 / dim**0.25, metric=metric)
                start = time.perf_counter()
                _engine.run_chain(((fn, p["data"]), None, None), config.engine_settings, start_rec.engine_start, buffers,
                                  np.zeros(1, np.int64), None)
                best = min(best, (time.perf_counter() - start) / buffers["n_steps"].sum())
            times[name] = best
        extra = times["rank 10"] - times["identity"]
        print(f"  d = {dim:5d}: identity {times['identity'] * 1e6:8.2f}   rank 10 {times['rank 10'] * 1e6:8.2f}   "
              f"extra {extra * 1e6:7.2f} us = {1e9 * extra / (dim * 10):5.2f} ns per (d k)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--samplers", default=",".join(SAMPLERS))
    parser.add_argument("--posteriors", default="")
    parser.add_argument("--step-cost", action="store_true", help="only time the low-rank leapfrog step")
    args = parser.parse_args()
    if args.step_cost:
        low_rank_step_cost()
        return
    names = [s for s in args.samplers.split(",") if s]
    posteriors = make_posteriors()
    chosen = [s for s in args.posteriors.split(";") if s] or list(posteriors)
    print(f"{CHAINS} chains one after another, {TUNE} warm-up + {DRAWS} draws, medians over {args.repeats} seeds")
    print(f"{'posterior':32s} {'sampler':16s} {'ESS/kgrad':>9s} {'ESS/s':>9s} {'warm':>5s} {'R-hat':>6s} {'div':>4s} "
          f"{'accept':>6s} {'orvik ESS/s ratio':>17s}")
    for pname in chosen:
        p = posteriors[pname]
        rows = {}
        for sname in names:
            results = []
            try:
                SAMPLERS[sname](p, 99)  # compiling and first-call costs apart
            except ImportError:
                pass
            for seed in range(args.repeats):
                try:
                    r = SAMPLERS[sname](p, seed)
                except ImportError as err:
                    print(f"  ({sname} not installed: {err})")
                    break
                results.append(summarise(r))
            if results:
                rows[sname] = {k: float(np.median([x[k] for x in results])) for k in results[0]}
        ours = rows.get("orvik")
        for sname, row in rows.items():
            ratio = f"{ours['ess_per_s'] / row['ess_per_s']:16.2f}x" if ours and sname != "orvik" else ""
            print(f"{pname:32s} {sname:16s} {row['ess_per_k']:9.2f} {row['ess_per_s']:9.0f} {row['warm_share']:5.2f} "
                  f"{row['rhat']:6.3f} {row['div']:4.0f} {row['accept']:6.3f} {ratio:>17s}")
        sys.stdout.flush()
    if "orvik" in names and not args.posteriors:
        low_rank_step_cost()


if __name__ == "__main__":
    main()
