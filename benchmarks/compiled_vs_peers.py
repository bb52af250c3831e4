"""Compiled targets: orvik_chains with numba cfuncs against BlackJAX, NumPyro and nutpie.

One chain on one core, 1,000 warm-up and 1,000 kept draws. Prints, side by side, the smallest bulk
ESS per second of sampling (compile times apart, in their own column) for each sampler on eight
schools (non-centred), a 100-D Gaussian with variances 1..100 and a logistic regression 2,000 x 25;
the time per gradient evaluation of the compiled target against the same target in NumPy through
orvik; and the wall time of 2 chains on 2 cores (threads) against the serial run. Medians over
repeats with different seeds.

The peers are installed only for the benchmark, in an environment that also sees orvik:
    python -m venv --system-site-packages /tmp/peers
    /tmp/peers/bin/pip install numba jax blackjax numpyro nutpie pymc
    /tmp/peers/bin/python benchmarks/compiled_vs_peers.py [--repeats 3] [--samplers orvik,blackjax,...]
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

_start = time.perf_counter()
from numba import carray, cfunc, types  # noqa: E402

import orvik_chains  # noqa: E402
from model_cores import eight_core  # noqa: E402

TUNE, DRAWS = 1000, 1000
P = types.CPointer(types.float64)
FUSED = types.float64(P, types.int64, P, types.voidptr)


def min_ess(draws):
    """draws: (chain, draw, dim)"""
    return float(np.min(az.ess(az.convert_to_dataset(np.asarray(draws)), method="bulk")["x"].values))


# ----------------------------------------------------------------------------------------------
# the targets, each as data, a numba cfunc taking the data, and the same in NumPy


def eight_schools_data():
    data = json.loads((HERE.parent / "examples" / "data" / "eight_schools.json").read_text())
    return np.concatenate([np.asarray(data["y"], float), np.asarray(data["sigma"], float)])


@cfunc(FUSED)
def eight_schools_c(q, n, g, data):
    x = carray(q, (10,))
    out = carray(g, (10,))
    d = carray(data, (16,), dtype=np.float64)
    return eight_core(x, out, d)


def eight_schools_np(data):
    y, sigma = data[:8], data[8:]

    def lg(x):
        tt, mu, u = x[:8], x[8], x[9]
        tau = np.exp(u)
        r = (y - mu - tau * tt) / sigma
        t5 = tau / 5.0
        lp = -0.5 * tt @ tt - 0.5 * r @ r - 0.5 * (mu / 5.0) ** 2 - np.log1p(t5 * t5) + u
        g = np.empty(10)
        g[:8] = -tt + tau * r / sigma
        g[8] = (r / sigma).sum() - mu / 25.0
        g[9] = tau * float(tt @ (r / sigma)) - 2.0 * t5 * t5 / (1.0 + t5 * t5) + 1.0
        return float(lp), g

    return lg


@cfunc(FUSED)
def gauss100_c(q, n, g, data):
    x = carray(q, (n,))
    out = carray(g, (n,))
    v = carray(data, (n,), dtype=np.float64)
    lp = 0.0
    for i in range(n):
        out[i] = -x[i] / v[i]
        lp += x[i] * x[i] / v[i]
    return -0.5 * lp


def gauss100_np(var):
    def lg(x):
        return -0.5 * float(x @ (x / var)), -x / var

    return lg


N_OBS, N_COEF = 2000, 25


def logistic_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_OBS, N_COEF))
    beta = rng.normal(size=N_COEF) * 0.5
    y = (rng.random(N_OBS) < 1.0 / (1.0 + np.exp(-X @ beta))).astype(float)
    return np.concatenate([y, X.ravel()]), X, y


@cfunc(FUSED)
def logistic_c(q, n, g, data):
    b = carray(q, (N_COEF,))
    out = carray(g, (N_COEF,))
    d = carray(data, (N_OBS * (N_COEF + 1),), dtype=np.float64)
    lp = 0.0
    for k in range(N_COEF):
        out[k] = -b[k]
        lp -= 0.5 * b[k] * b[k]
    for i in range(N_OBS):
        z = 0.0
        base = N_OBS + i * N_COEF
        for k in range(N_COEF):
            z += d[base + k] * b[k]
        # log(1 + exp(z)) without overflow
        lse = z + np.log1p(np.exp(-z)) if z > 0 else np.log1p(np.exp(z))
        lp += d[i] * z - lse
        resid = d[i] - 1.0 / (1.0 + np.exp(-z))
        for k in range(N_COEF):
            out[k] += d[base + k] * resid
    return lp


def logistic_np(X, y):
    def lg(b):
        z = X @ b
        lp = float(y @ z - np.logaddexp(0.0, z).sum() - 0.5 * b @ b)
        return lp, X.T @ (y - 1.0 / (1.0 + np.exp(-z))) - b

    return lg


NUMBA_COMPILE_SECONDS = time.perf_counter() - _start  # importing numba and compiling the three cfuncs


def targets():
    eight = eight_schools_data()
    var = np.arange(1, 101.0)
    packed, X, y = logistic_data()
    return {
        "eight schools nc": {"c": (eight_schools_c, eight), "np": eight_schools_np(eight), "dim": 10,
                             "data": {"y": eight[:8], "sigma": eight[8:]}},
        "gauss100 var 1..100": {"c": (gauss100_c, var), "np": gauss100_np(var), "dim": 100, "data": {"var": var}},
        "logistic 2000x25": {"c": (logistic_c, packed), "np": logistic_np(X, y), "dim": 25, "data": {"X": X, "y": y}},
    }


# ----------------------------------------------------------------------------------------------
# samplers: each returns (draws (1, draw, dim), sampling seconds, compile seconds)


def run_orvik(t, seed):
    start = time.perf_counter()
    idata = orvik_chains.sample(t["c"], np.zeros(t["dim"]), draws=DRAWS, tune=TUNE, chains=1, seed=seed,
                                progressbar=False)
    return idata.posterior["x"].values, time.perf_counter() - start, 0.0


def jax_logdensity(name, t):
    import jax.numpy as jnp

    if name.startswith("eight"):
        y, sigma = jnp.asarray(t["data"]["y"]), jnp.asarray(t["data"]["sigma"])

        def logp(x):
            tt, mu, u = x[:8], x[8], x[9]
            tau = jnp.exp(u)
            r = (y - mu - tau * tt) / sigma
            return -0.5 * tt @ tt - 0.5 * r @ r - 0.5 * (mu / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + u

    elif name.startswith("gauss"):
        var = jnp.asarray(t["data"]["var"])

        def logp(x):
            return -0.5 * jnp.sum(x * x / var)

    else:
        X, y = jnp.asarray(t["data"]["X"]), jnp.asarray(t["data"]["y"])

        def logp(b):
            z = X @ b
            return y @ z - jnp.logaddexp(0.0, z).sum() - 0.5 * b @ b

    return logp


def run_blackjax(name, t, seed):
    import jax
    import blackjax

    jax.config.update("jax_enable_x64", True)
    logp = jax_logdensity(name, t)

    def run(key):
        warm = blackjax.window_adaptation(blackjax.nuts, logp)
        (state, params), _ = warm.run(key, jax.numpy.zeros(t["dim"]), num_steps=TUNE)
        kernel = blackjax.nuts(logp, **params).step

        def one(state, k):
            state, _ = kernel(k, state)
            return state, state.position

        _, positions = jax.lax.scan(one, state, jax.random.split(key, DRAWS))
        return positions

    run_jit = jax.jit(run)
    start = time.perf_counter()
    run_jit(jax.random.PRNGKey(seed + 1000)).block_until_ready()
    first = time.perf_counter() - start
    start = time.perf_counter()
    positions = run_jit(jax.random.PRNGKey(seed)).block_until_ready()
    seconds = time.perf_counter() - start
    return np.asarray(positions)[None], seconds, first - seconds


def run_numpyro(name, t, seed):
    import jax
    from numpyro.infer import MCMC, NUTS

    jax.config.update("jax_enable_x64", True)
    logp = jax_logdensity(name, t)
    mcmc = MCMC(NUTS(potential_fn=lambda x: -logp(x)), num_warmup=TUNE, num_samples=DRAWS, progress_bar=False,
                jit_model_args=True)
    start = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(seed + 1000), init_params=jax.numpy.zeros(t["dim"]))
    first = time.perf_counter() - start
    start = time.perf_counter()
    mcmc.run(jax.random.PRNGKey(seed), init_params=jax.numpy.zeros(t["dim"]))
    positions = np.asarray(mcmc.get_samples())
    seconds = time.perf_counter() - start
    return positions[None], seconds, first - seconds


_NUTPIE_CACHE = {}


def run_nutpie(name, t, seed):
    import nutpie
    import pymc as pm

    start = time.perf_counter()
    if name not in _NUTPIE_CACHE:
        with pm.Model() as model:
            if name.startswith("eight"):
                tt = pm.Normal("tt", 0.0, 1.0, shape=8)
                mu = pm.Normal("mu", 0.0, 5.0)
                tau = pm.HalfCauchy("tau", 5.0)
                pm.Normal("y", mu + tau * tt, t["data"]["sigma"], observed=t["data"]["y"])
            elif name.startswith("gauss"):
                pm.Normal("x", 0.0, np.sqrt(t["data"]["var"]), shape=100)
            else:
                b = pm.Normal("b", 0.0, 1.0, shape=N_COEF)
                pm.Bernoulli("y", logit_p=t["data"]["X"] @ b, observed=t["data"]["y"])
        _NUTPIE_CACHE[name] = nutpie.compile_pymc_model(model, backend="numba")
    compiled = _NUTPIE_CACHE[name]
    compile_seconds = time.perf_counter() - start
    start = time.perf_counter()
    trace = nutpie.sample(compiled, chains=1, cores=1, tune=TUNE, draws=DRAWS, seed=seed, progress_bar=False)
    seconds = time.perf_counter() - start
    post = trace.posterior
    parts = [post[v].values.reshape(1, DRAWS, -1) for v in post.data_vars]
    return np.concatenate(parts, axis=-1), seconds, compile_seconds


SAMPLERS = {"orvik_chains (numba)": run_orvik, "blackjax": run_blackjax, "numpyro": run_numpyro, "nutpie": run_nutpie}


def per_gradient(t):
    """Seconds per gradient evaluation inside orvik_chains: compiled and NumPy (no warm-up)."""
    out = {}
    for form in ("c", "np"):
        best = np.inf
        for seed in range(3):
            counted = {"steps": 0}
            start = time.perf_counter()
            idata = orvik_chains.sample(t[form], np.zeros(t["dim"]), draws=2000, tune=0, chains=1, seed=seed,
                                        progressbar=False)
            seconds = time.perf_counter() - start
            counted["steps"] = int(idata.sample_stats["n_steps"].values.sum())
            best = min(best, seconds / counted["steps"])
        out[form] = best
    return out


def parallel(t):
    """Wall time of the chain runs, 2 chains: 2 threads against one after another."""
    from orvik_chains import _executors as S

    from orvik_chains._config import ChainStart, EngineConfig

    config = EngineConfig(tune=TUNE, draws=DRAWS, target_accept=0.8, max_tree_depth=10, metric="auto", seed=1)
    tasks = [{"target": (t["c"], None, None), "config": config, "start": ChainStart(chain=c, position=np.zeros(t["dim"]))}
             for c in range(2)]
    bar = S.Progress(2, TUNE + DRAWS, False)
    serial, threads = [], []
    for _ in range(3):
        start = time.perf_counter()
        S.run_serial(tasks, bar)
        serial.append(time.perf_counter() - start)
        start = time.perf_counter()
        S.run_threads(tasks, 2, bar)
        threads.append(time.perf_counter() - start)
    return min(threads) / min(serial)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--samplers", default=",".join(SAMPLERS))
    args = parser.parse_args()
    names = [s for s in args.samplers.split(",") if s]
    all_targets = targets()

    print("per gradient evaluation inside orvik_chains: compiled vs NumPy")
    for tname, t in all_targets.items():
        pg = per_gradient(t)
        print(f"  {tname:22s} compiled {pg['c'] * 1e6:7.2f} us   NumPy {pg['np'] * 1e6:7.2f} us   "
              f"{pg['np'] / pg['c']:5.1f}x faster")
    print("2 chains on 2 cores (threads) / serial wall time:")
    for tname, t in all_targets.items():
        print(f"  {tname:22s} {parallel(t):.2f}")
    sys.stdout.flush()

    print(f"numba import and compilation of the three cfuncs: {NUMBA_COMPILE_SECONDS:.2f} s")
    print(f"\none chain, {TUNE} warm-up + {DRAWS} draws; medians over {args.repeats} seeds")
    print(f"{'target':22s} {'sampler':22s} {'minESS':>8s} {'sample s':>9s} {'ESS/s':>9s} {'compile s':>10s} "
          f"{'orvik / peer':>13s}")
    for tname, t in all_targets.items():
        rows = {}
        for sname in names:
            results = []
            for seed in range(args.repeats):
                try:
                    if sname.startswith("orvik"):
                        draws, seconds, compile_s = run_orvik(t, seed)
                    else:
                        draws, seconds, compile_s = SAMPLERS[sname](tname, t, seed)
                except ImportError as err:
                    print(f"  ({sname} not installed: {err})")
                    break
                ess = min_ess(draws)
                results.append((ess, seconds, ess / seconds, compile_s))
            if results:
                rows[sname] = np.median(np.array(results), axis=0)
        ours = rows.get("orvik_chains (numba)")
        for sname, (ess, seconds, per_s, compile_s) in rows.items():
            ratio = f"{ours[2] / per_s:12.1f}x" if ours is not None else ""
            print(f"{tname:22s} {sname:22s} {ess:8.0f} {seconds:9.3f} {per_s:9.0f} {compile_s:10.2f} {ratio:>13s}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
