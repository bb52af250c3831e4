"""orvik_chains against orvik's own NUTS, emcee and mici on the same NumPy callables.

For each target and sampler: the smallest bulk effective sample size over the parameters (ArviZ),
per second of wall time and per 1,000 target evaluations (gradient evaluations for the gradient
samplers, all of them, warm-up included, and also counting only the sampling phase), medians over
repeats with different seeds. Also: target calls per leapfrog step, and the engine's own time per
leapfrog step beyond the callable.

The peers are not dependencies of orvik; install them in a separate environment that sees orvik:
    python -m venv --system-site-packages /tmp/peers && /tmp/peers/bin/pip install emcee mici
    /tmp/peers/bin/python benchmarks/chains_vs_peers.py [--repeats 3] [--quick]
"""

import argparse
import math
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import orvik
import orvik_chains

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from eight_schools import EightSchools  # noqa: E402

warnings.simplefilter("ignore")
import arviz as az  # noqa: E402


# ----------------------------------------------------------------------------------------------
# targets: (name, dim, logp_and_grad, start)


def gaussian(variances, corr=None):
    if corr is None:
        prec_diag = 1.0 / np.asarray(variances, float)

        def lg(x):
            return -0.5 * float(x @ (prec_diag * x)), -prec_diag * x

    else:
        prec = np.linalg.inv(corr)

        def lg(x):
            px = prec @ x
            return -0.5 * float(x @ px), -px

    return lg


def logistic_regression(n=2000, d=25, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    beta = rng.normal(size=d) * 0.5
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-X @ beta))).astype(float)

    def lg(b):
        z = X @ b
        # log likelihood with a N(0, 1) prior
        logp = float(y @ z - np.logaddexp(0.0, z).sum() - 0.5 * b @ b)
        grad = X.T @ (y - 1.0 / (1.0 + np.exp(-z))) - b
        return logp, grad

    return lg


def targets(quick):
    eight = EightSchools()
    out = [
        ("gauss10", 10, gaussian(np.ones(10)), np.zeros(10)),
        ("gauss100 var 1..100", 100, gaussian(np.arange(1, 101.0)), np.zeros(100)),
        ("gauss2 corr 0.99", 2, gaussian(None, np.array([[1.0, 0.99], [0.99, 1.0]])), np.zeros(2)),
        ("eight schools nc", 10, eight.logp_and_grad, np.zeros(10)),
        ("logistic 2000x25", 25, logistic_regression(), np.zeros(25)),
    ]
    return out[:2] if quick else out


class Counted:
    """Counts the calls of a callable."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return self.fn(x)


def min_ess(draws):
    """draws: (chain, draw, dim)"""
    return float(np.min(az.ess(az.convert_to_dataset(draws), method="bulk")["x"].values))


# ----------------------------------------------------------------------------------------------
# samplers: each returns (draws (chain, draw, dim), seconds, calls in all, calls while sampling)

CHAINS, TUNE, DRAWS = 4, 1000, 1000


def run_orvik_chains(lg, x0, seed):
    f = Counted(lg)
    start = time.perf_counter()
    idata = orvik_chains.sample(f, x0, draws=DRAWS, tune=TUNE, chains=CHAINS, seed=seed, progressbar=False)
    seconds = time.perf_counter() - start
    sampling = int(idata.sample_stats["n_steps"].values.sum())
    return idata.posterior["x"].values, seconds, f.calls, sampling


def run_orvik_nuts(lg, x0, seed):
    calls = {"n": 0, "sampling": 0, "phase": "tune"}

    def log_density(x):
        return lg(x)[0]

    def grad(x):
        calls["n"] += 1
        if calls["phase"] == "draws":
            calls["sampling"] += 1
        return lg(x)[1]

    chains = []
    start = time.perf_counter()
    for c in range(CHAINS):
        obj = orvik.NUTS(x0 + 0.1 * np.random.default_rng([seed, c]).uniform(-1, 1, x0.size), seed=seed * 100 + c,
                         target_accept=0.8)
        calls["phase"] = "tune"
        obj.sample(log_density, grad, n_samples=TUNE, n_adapt=TUNE)
        calls["phase"] = "draws"
        chains.append(obj.sample(log_density, grad, n_samples=DRAWS, n_adapt=0))
    seconds = time.perf_counter() - start
    # every leapfrog step evaluates the gradient twice: count gradient evaluations as calls
    return np.stack(chains), seconds, calls["n"], calls["sampling"]


def run_emcee(lg, x0, seed):
    import emcee

    dim = x0.size
    walkers = max(2 * dim + 2, 8)
    f = Counted(lambda x: lg(x)[0])
    rng = np.random.default_rng(seed)
    p0 = x0 + 0.1 * rng.normal(size=(walkers, dim))
    sampler = emcee.EnsembleSampler(walkers, dim, f)
    start = time.perf_counter()
    sampler.run_mcmc(p0, TUNE + DRAWS, progress=False)
    seconds = time.perf_counter() - start
    chain = sampler.get_chain(discard=TUNE)  # (draw, walker, dim)
    # walkers as chains (they are not independent; this flatters emcee slightly)
    return np.transpose(chain, (1, 0, 2)), seconds, f.calls, walkers * DRAWS


def run_mici(lg, x0, seed):
    import mici

    f = Counted(lg)

    def grad_neg_log_dens(q):
        logp, grad = f(q)
        return -grad, -logp

    system = mici.systems.EuclideanMetricSystem(neg_log_dens=lambda q: -lg(q)[0], grad_neg_log_dens=grad_neg_log_dens)
    integrator = mici.integrators.LeapfrogIntegrator(system)
    sampler = mici.samplers.DynamicMultinomialHMC(system, integrator, np.random.default_rng(seed))
    inits = [x0 + 0.1 * np.random.default_rng([seed, c]).uniform(-1, 1, x0.size) for c in range(CHAINS)]
    adapters = [mici.adapters.DualAveragingStepSizeAdapter(0.8), mici.adapters.OnlineVarianceMetricAdapter()]
    start = time.perf_counter()
    out = sampler.sample_chains(TUNE, DRAWS, inits, adapters=adapters, n_process=1, display_progress=False)
    seconds = time.perf_counter() - start
    traces = out.traces
    draws = np.stack([np.asarray(t) for t in traces["pos"]])
    n_step = int(np.sum([np.sum(s) for s in out.statistics["n_step"]]))
    return draws, seconds, f.calls, n_step


SAMPLERS = {"orvik_chains": run_orvik_chains, "orvik NUTS": run_orvik_nuts, "emcee": run_emcee, "mici": run_mici}


def engine_overhead(repeats):
    """Engine time per leapfrog step beyond the callable, at d = 10 and 100 (one chain, no warm-up,
    a fixed step size; the engine called directly, without the result's assembly and checks)."""
    from orvik_chains._config import ChainStart, EngineConfig
    from orvik_chains._chain_task import run_chain_task

    rows = []
    for d in (10, 100):
        lg = gaussian(np.arange(1, d + 1.0))
        best = math.inf
        for r in range(repeats):
            f = Counted(lg)
            config = EngineConfig(tune=0, draws=2000, target_accept=0.8, max_tree_depth=10, metric="diag", seed=r)
            start_rec = ChainStart(chain=0, position=np.ones(d), step_size=0.5,
                                   metric={"kind": "diag", "diag": np.arange(1, d + 1.0)})
            task = {"target": (f, None, None), "config": config, "start": start_rec}
            start = time.perf_counter()
            out = run_chain_task(task)
            sampling = time.perf_counter() - start
            steps = int(out["buffers"]["n_steps"].sum())
            x = np.ones(d)
            start = time.perf_counter()
            for _ in range(f.calls):
                lg(x.copy())
            loop = time.perf_counter() - start
            best = min(best, (sampling - loop) / steps)
            calls_per_step = (f.calls - 1) / steps
        rows.append((d, best * 1e6, calls_per_step))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--samplers", default=",".join(SAMPLERS))
    args = parser.parse_args()
    names = [s for s in args.samplers.split(",") if s]

    print("engine cost per leapfrog step beyond the callable (best of repeats):")
    for d, us, cps in engine_overhead(args.repeats):
        print(f"  d = {d:3d}: {us:6.2f} us per step; target calls per leapfrog step {cps:.3f}")

    print(f"\n{CHAINS} chains, {TUNE} warm-up + {DRAWS} draws each; medians over {args.repeats} seeds")
    header = f"{'target':22s} {'sampler':13s} {'minESS':>8s} {'ESS/s':>9s} {'ESS/1k':>8s} {'ESS/1k smp':>10s} {'vs orvik NUTS':>14s}"
    print(header)
    for tname, dim, lg, x0 in targets(args.quick):
        rows = {}
        for sname in names:
            results = []
            for seed in range(args.repeats):
                try:
                    draws, seconds, calls, sampling = SAMPLERS[sname](lg, x0, seed)
                except ImportError:
                    break
                ess = min_ess(draws)
                results.append((ess, ess / seconds, 1000 * ess / calls, 1000 * ess / max(sampling, 1)))
            if results:
                rows[sname] = np.median(np.array(results), axis=0)
        base = rows.get("orvik NUTS")
        for sname, (ess, per_s, per_k, per_k_s) in rows.items():
            ratio = f"{per_s / base[1]:13.1f}x" if base is not None else ""
            print(f"{tname:22s} {sname:13s} {ess:8.0f} {per_s:9.1f} {per_k:8.1f} {per_k_s:10.1f} {ratio:>14s}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
