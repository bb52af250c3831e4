"""orvik against Stan's own NUTS (pystan 3) on posteriordb posteriors, side by side in one run: per
posterior the compile seconds, the sampling seconds, the smallest bulk ESS over the parameters,
ESS/s and ESS per 1000 gradients (warm-up included), medians of --repeats seeds; then the ratios.
The ESS is the smallest over every scalar the programs output (parameters, transformed parameters,
generated quantities), the same set for both.

    python benchmarks/stan_vs_stan.py --posteriordb PATH --peers-python /path/to/python [--repeats 3]

Stan runs in the peers' environment (pystan is never a dependency of orvik): --peers-python names
its interpreter. Both samplers use 4 chains, 1000 warm-up iterations and 1000 draws, their defaults
otherwise; ESS is ArviZ's bulk ESS of the constrained parameters, computed the same way for both.
Seconds are the wall clock of the sampling call (pystan's model.sample, orvik_chains.sample with
its result built), compiling not included.
"""

import argparse
import json
import math
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
import zipfile

import numpy as np

POSTERIORS = [
    "diamonds-diamonds",  # 26-D linear regression, collinear
    "eight_schools-eight_schools_noncentered",
    "gp_pois_regr-gp_pois_regr",  # latent Gaussian process
    "arK-arK",  # autoregression
    "garch-garch11",
    "kidiq-kidscore_interaction",
    "low_dim_gauss_mix-low_dim_gauss_mix",  # a mixture
    "hmm_example-hmm_example",  # a hidden Markov model
    "one_comp_mm_elim_abs-one_comp_mm_elim_abs",  # an ODE model
    "sblrc-blr",  # a GLM
    "earnings-logearn_interaction",
]

STAN_RUN = r"""
import json, sys, time
import numpy as np
import stan
program, data, seeds = sys.argv[1], json.load(open(sys.argv[2])), [int(s) for s in sys.argv[3].split(",")]
started = time.perf_counter()
model = stan.build(open(program).read(), data=data, random_seed=seeds[0])
compiled = time.perf_counter() - started
runs = []
for seed in seeds:
    model = stan.build(open(program).read(), data=data, random_seed=seed)  # cached: instant
    started = time.perf_counter()
    fit = model.sample(num_chains=4, num_samples=1000, num_warmup=1000, save_warmup=True)
    seconds = time.perf_counter() - started
    names = list(fit.sample_and_sampler_param_names) + list(fit.constrained_param_names)
    table = fit._draws  # (name, draw, chain), warm-up first
    steps = float(np.sum(table[names.index("n_leapfrog__")]))
    first = len(fit.sample_and_sampler_param_names)
    draws = {name: table[first + i, 1000:, :].T.tolist() for i, name in enumerate(fit.constrained_param_names)}
    runs.append({"seconds": seconds, "gradients": steps, "draws": draws})
json.dump({"compiled": compiled, "runs": runs}, open(sys.argv[4], "w"))
"""


def read_zipped(path):
    with zipfile.ZipFile(path) as z:
        return json.loads(z.read(z.namelist()[0]))


def min_ess(draws):
    """The smallest bulk ESS over every scalar of the parameters; draws: name -> (chain, draw, ...)."""
    import arviz as az

    smallest = math.inf
    for values in draws.values():
        values = np.asarray(values)
        flat = values.reshape(values.shape[0], values.shape[1], -1)
        for k in range(flat.shape[2]):
            if np.ptp(flat[:, :, k]) > 0:
                smallest = min(smallest, float(np.ravel(az.ess(flat[:, :, k], method="bulk"))[0]))
    return smallest


def run_orvik(program, data, seeds):
    import orvik_chains

    started = time.perf_counter()
    target = orvik_chains.from_stan(program, data, quiet=True)
    compiled = time.perf_counter() - started
    runs = []
    for seed in seeds:
        started = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            idata = orvik_chains.sample(target, draws=1000, tune=1000, seed=seed, progressbar=False, save_warmup=True,
                                        compute_convergence_checks=False)
        steps = float(idata.sample_stats["n_steps"].sum() + idata.warmup_sample_stats["n_steps"].sum())
        draws = {name: idata.posterior[name].values for name in idata.posterior.data_vars}
        runs.append({"seconds": time.perf_counter() - started, "gradients": steps, "draws": draws})
    return compiled, runs


def run_stan(peers_python, program, data, seeds):
    with tempfile.TemporaryDirectory() as folder:
        program_path = pathlib.Path(folder) / "model.stan"
        program_path.write_text(program)
        data_path = pathlib.Path(folder) / "data.json"
        data_path.write_text(json.dumps(data))
        out_path = pathlib.Path(folder) / "out.json"
        done = subprocess.run([peers_python, "-c", STAN_RUN, str(program_path), str(data_path),
                               ",".join(map(str, seeds)), str(out_path)], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "pystan failed")
        out = json.loads(out_path.read_text())
    for run in out["runs"]:
        run["draws"] = {k: np.asarray(v) for k, v in run["draws"].items()}  # (chain, draw) per scalar
    return out["compiled"], out["runs"]


def summary(runs):
    ess = [min_ess(r["draws"]) for r in runs]
    return {
        "seconds": statistics.median(r["seconds"] for r in runs),
        "ess": statistics.median(ess),
        "ess_per_s": statistics.median(e / r["seconds"] for e, r in zip(ess, runs)),
        "ess_per_kgrad": statistics.median(1000 * e / r["gradients"] for e, r in zip(ess, runs)),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--posteriordb", required=True, type=pathlib.Path)
    parser.add_argument("--peers-python", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    database = args.posteriordb / "posterior_database" if (args.posteriordb / "posterior_database").exists() \
        else args.posteriordb
    seeds = list(range(1, args.repeats + 1))
    print(f"{'posterior':42} {'sampler':6} {'compile s':>9} {'sample s':>8} {'min ESS':>8} {'ESS/s':>9} "
          f"{'ESS/kgrad':>9}", flush=True)
    ratios = []
    for name in args.only or POSTERIORS:
        info = json.loads((database / "posteriors" / f"{name}.json").read_text())
        program = (database / "models" / "stan" / f"{info['model_name']}.stan").read_text()
        data = read_zipped(database / "data" / "data" / f"{info['data_name']}.json.zip")
        try:
            stan_compiled, stan_runs = run_stan(args.peers_python, program, data, seeds)
        except RuntimeError as err:
            print(f"{name:42} stan failed: {err}", flush=True)
            continue
        orvik_compiled, orvik_runs = run_orvik(program, data, seeds)
        rows = {"orvik": (orvik_compiled, summary(orvik_runs)), "stan": (stan_compiled, summary(stan_runs))}
        for sampler, (compiled, s) in rows.items():
            print(f"{name:42} {sampler:6} {compiled:9.1f} {s['seconds']:8.2f} {s['ess']:8.0f} {s['ess_per_s']:9.0f} "
                  f"{s['ess_per_kgrad']:9.1f}", flush=True)
        ratio = rows["orvik"][1]["ess_per_s"] / rows["stan"][1]["ess_per_s"]
        ratios.append(ratio)
        print(f"{name:42} orvik/stan ESS/s {ratio:.2f}x, ESS/kgrad "
              f"{rows['orvik'][1]['ess_per_kgrad'] / rows['stan'][1]['ess_per_kgrad']:.2f}x", flush=True)
    if ratios:
        print(f"median orvik/stan ESS/s over {len(ratios)} posteriors: {statistics.median(ratios):.2f}x", flush=True)


if __name__ == "__main__":
    sys.exit(main())
