"""The same PyMC models through orvik_chains and nutpie (its default and its low-rank metric), and
orvik_chains on a hand-compiled twin of each posterior (numba, from metrics_vs_peers.py): what the
PyMC route costs against the compiled one, and where orvik stands against nutpie.

4 chains one after another on one core, 1,000 warm-up + 1,000 draws, medians over seeds (the
samplers in turn within each seed, the order reversed every other seed; the ratios are medians of
each seed's own); each model is compiled once, before timing. Prints per model
and sampler: the smallest bulk ESS over the free variables per second of sampling and per 1,000
gradient evaluations (warm-up included), the warm-up share of the gradients, microseconds per
gradient over the whole run, the share of the run spent outside the chains' iterations (orvik:
starts, checks, stacking rows, the result), divergences, and orvik's ESS/s against each.

The peers live in their own environment that also sees orvik and PyMC:
    python -m venv --system-site-packages /tmp/peers && /tmp/peers/bin/pip install nutpie
    /tmp/peers/bin/python benchmarks/pymc_vs_nutpie.py [--repeats 3] [--models "a;b"] [--samplers ...]
"""

import argparse
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
warnings.simplefilter("ignore")

import arviz as az  # noqa: E402
import pymc as pm  # noqa: E402

import metrics_vs_peers as twins  # noqa: E402
import orvik_chains  # noqa: E402

TUNE, DRAWS, CHAINS = 1000, 1000, 4


def diag_gaussian(var):
    with pm.Model() as model:
        pm.Normal("x", 0, np.sqrt(var), shape=var.size)
    return model


def models():
    """name -> (PyMC model, the twin posterior of metrics_vs_peers or None)."""
    posteriors = twins.make_posteriors()
    out = {}
    p = posteriors["gaussian 1000, sd 0.01..100"]
    out["gaussian 1000, sd 0.01..100"] = (diag_gaussian(p["data"][1:]), p)
    var = np.logspace(-2, 2, 10000) ** 2
    twin = dict(core=twins.diag_gaussian_core, dim=10000, data=np.concatenate([[10000], var]))
    out["gaussian 10000, sd 0.01..100"] = (diag_gaussian(var), twin)
    p = posteriors["gaussian 100, dense, cond 1e3"]
    prec = p["data"][1:].reshape(100, 100)
    with pm.Model() as dense:
        pm.MvNormal("x", mu=np.zeros(100), chol=np.linalg.cholesky(np.linalg.inv(prec)), shape=100)
    out["gaussian 100, dense, cond 1e3"] = (dense, p)
    p = posteriors["hierarchical logit 57"]
    n, k, J = (int(v) for v in p["data"][:3])
    y, grp = p["data"][3 : 3 + n], p["data"][3 + n : 3 + 2 * n].astype(int)
    X = p["data"][3 + 2 * n :].reshape(n, k)
    with pm.Model() as logit:
        b = pm.Normal("b", 0, 1, shape=k)
        mu = pm.Normal("mu", 0, 2)
        tau = pm.LogNormal("tau", 0, 1)
        z = pm.Normal("z", 0, 1, shape=J)
        pm.Bernoulli("y", logit_p=mu + tau * z[grp] + X @ b, observed=y)
    out["hierarchical logit 57"] = (logit, p)
    eight = json.loads((HERE.parent / "examples" / "data" / "eight_schools.json").read_text())
    with pm.Model() as schools:
        t = pm.Normal("theta_t", 0, 1, shape=8)
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        pm.Normal("y", mu + tau * t, np.asarray(eight["sigma"], float), observed=np.asarray(eight["y"], float))
    out["eight schools nc"] = (schools, posteriors["eight schools nc"])
    p = posteriors["regression 26, collinear"]
    n, k = int(p["data"][0]), int(p["data"][1])
    y, X = p["data"][2 : 2 + n], p["data"][2 + n :].reshape(n, k)
    with pm.Model() as regression:
        a = pm.Normal("a", 0, 10)
        b = pm.Normal("b", 0, 10, shape=k)
        pm.Normal("y", a + X @ b, 1.0, observed=y)
    out["regression 26, collinear"] = (regression, p)
    return out


def summary(idata, seconds, run_seconds=None):
    ess = az.ess(idata.posterior, method="bulk")
    st, wst = idata.sample_stats, idata.warmup_sample_stats
    warm = int(wst["n_steps"].values.sum())
    grads = warm + int(st["n_steps"].values.sum())
    smallest = min(float(np.min(ess[v].values)) for v in ess.data_vars)
    row = dict(ess_per_s=smallest / seconds, ess_per_k=1000 * smallest / grads, warm=warm / grads,
               us_per_grad=1e6 * seconds / grads, div=int(st["diverging"].values.sum()), outside=float("nan"))
    if run_seconds is not None:
        row["outside"] = 1.0 - run_seconds / seconds
    return row


def run_orvik_pymc(target, seed):
    start = time.perf_counter()
    idata = orvik_chains.sample(target, draws=DRAWS, tune=TUNE, chains=CHAINS, cores=1, seed=seed, progressbar=False,
                                save_warmup=True)
    seconds = time.perf_counter() - start
    inside = float(idata.sample_stats["perf_counter_diff"].values.sum()
                   + idata.warmup_sample_stats["perf_counter_diff"].values.sum())
    return summary(idata, seconds, inside)


def run_orvik_twin(p, seed):
    r = twins.run_orvik(p, seed)
    ess = float(np.min(az.ess(az.convert_to_dataset(np.asarray(r["draws"])), method="bulk")["x"].values))
    return dict(ess_per_s=ess / r["seconds"], ess_per_k=1000 * ess / r["grads"], warm=r["warm"] / r["grads"],
                us_per_grad=1e6 * r["seconds"] / r["grads"], div=r["div"], outside=float("nan"))


def run_nutpie(compiled, seed, low_rank):
    import nutpie

    start = time.perf_counter()
    trace = nutpie.sample(compiled, chains=CHAINS, cores=1, tune=TUNE, draws=DRAWS, seed=seed, progress_bar=False,
                          low_rank_modified_mass_matrix=low_rank, save_warmup=True)
    return summary(trace, time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", default="")
    parser.add_argument("--samplers", default="orvik pymc,orvik compiled,nutpie default,nutpie low-rank")
    args = parser.parse_args()
    chosen = set(s for s in args.models.split(";") if s)
    names = args.samplers.split(",")
    print(f"{CHAINS} chains one after another on one core, {TUNE} warm-up + {DRAWS} draws, medians of {args.repeats} seeds")
    print(f"{'model':30s} {'sampler':16s} {'ESS/s':>8s} {'ESS/kgrad':>9s} {'warm':>5s} {'us/grad':>8s} {'outside':>7s} "
          f"{'div':>4s} {'orvik pymc ESS/s ratio':>22s}", flush=True)
    for name, (model, twin) in models().items():
        if chosen and name not in chosen:
            continue
        runs = {}
        if "orvik pymc" in names:
            target = orvik_chains.from_pymc(model)
            runs["orvik pymc"] = lambda s, t=target: run_orvik_pymc(t, s)
        if "orvik compiled" in names and twin is not None:
            runs["orvik compiled"] = lambda s, p=twin: run_orvik_twin(p, s)
        if any(n.startswith("nutpie") for n in names):
            import nutpie

            compiled = nutpie.compile_pymc_model(model)
            dim = sum(np.size(v) for v in model.initial_point().values())
            for low_rank, label in ((False, "nutpie default"), (True, "nutpie low-rank")):
                if low_rank and dim > 2000:
                    print(f"{name:30s} {label:16s} (not run: its dense updates cost minutes per run above 2,000 "
                          "dimensions, 30x its default at 1,000)", flush=True)
                    continue
                if label in names:
                    runs[label] = lambda s, c=compiled, lr=low_rank: run_nutpie(c, s, lr)
        for run in runs.values():
            run(99)  # first-call costs apart
        # samplers in turn within each seed, in reverse order every other seed, and the ratio the
        # median of each seed's own: this machine's speed drifts and flips within minutes, and a
        # ratio of medians would mix seeds run in different states
        results = {label: [] for label in runs}
        for seed in range(args.repeats):
            for label in (list(runs) if seed % 2 == 0 else list(runs)[::-1]):
                results[label].append(runs[label](seed))
        rows = {label: {k: float(np.median([r[k] for r in rs])) for k in rs[0]} for label, rs in results.items()}
        ours = results.get("orvik pymc")
        for label, row in rows.items():
            paired = [a["ess_per_s"] / b["ess_per_s"] for a, b in zip(ours, results[label])] if ours else []
            ratio = f"{np.median(paired):.2f}x" if ours and label != "orvik pymc" else ""
            outside = "" if np.isnan(row["outside"]) else f"{row['outside']:.3f}"
            print(f"{name:30s} {label:16s} {row['ess_per_s']:8.0f} {row['ess_per_k']:9.1f} {row['warm']:5.2f} "
                  f"{row['us_per_grad']:8.2f} {outside:>7s} {row['div']:4.0f} {ratio:>22s}", flush=True)


if __name__ == "__main__":
    main()
