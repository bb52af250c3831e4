"""What a PyMC run costs after its chains: turning draws into the model's values (finishing_time
against sampling_time, in memory and into a store) on a latent Gaussian process, and how soon
abort() returns a background run of eight schools with a Deterministic and coords, aborted while
its chains run.

    python benchmarks/finishing_cost.py [--repeats 3]
"""

import argparse
import statistics
import tempfile
import time
import warnings

import numpy as np


def gp_latent():
    import pymc as pm

    rng = np.random.default_rng(1)
    x = np.linspace(0, 10, 40)[:, None]
    y = np.sin(x[:, 0]) + 0.3 * rng.normal(size=40)
    with pm.Model() as model:
        ell = pm.Gamma("ell", 2.0, 1.0)
        eta = pm.HalfNormal("eta", 1.0)
        gp = pm.gp.Latent(cov_func=eta**2 * pm.gp.cov.ExpQuad(1, ell))
        f = gp.prior("f", X=x)
        sigma = pm.HalfNormal("sigma", 1.0)
        pm.Normal("y", f, sigma, observed=y)
    return model


def eight_schools():
    import pymc as pm

    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    with pm.Model(coords={"school": [f"s{i}" for i in range(8)]}) as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        z = pm.Normal("z", 0, 1, dims="school")
        theta = pm.Deterministic("theta", mu + tau * z, dims="school")
        pm.Normal("obs", theta, sigma, observed=y, dims="school")
    return model


def main():
    import orvik_chains.pymc

    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    model = gp_latent()
    for where in ("memory", "store"):
        rows = []
        for seed in range(args.repeats):
            with tempfile.TemporaryDirectory() as folder:
                store = None if where == "memory" else f"{folder}/run.zarr"
                idata = orvik_chains.pymc.sample(model=model, draws=1000, tune=1000, chains=4, random_seed=seed,
                                                 progressbar=False, store=store)
                attrs = idata.posterior.attrs
                rows.append((attrs["sampling_time"], attrs["finishing_time"]))
        sampling = statistics.median(r[0] for r in rows)
        finishing = statistics.median(r[1] for r in rows)
        print(f"GP latent 4 x 1000, {where:6}: sampling {sampling:6.2f} s, finishing {finishing:5.2f} s "
              f"({100 * finishing / sampling:4.1f} % of sampling)", flush=True)
    model = eight_schools()
    latencies = []
    for seed in range(args.repeats):
        handle = orvik_chains.pymc.sample(model=model, draws=2_500_000, tune=1000, chains=4, random_seed=seed,
                                          progressbar=False, blocking=False)
        time.sleep(1.5)
        started = time.perf_counter()
        result = handle.abort()
        latencies.append(time.perf_counter() - started)
        print(f"eight schools in the background: abort() {latencies[-1]:.2f} s, kept {dict(result.posterior.sizes)}"
              f"{'' if result.posterior.sizes['draw'] < 2_500_000 else ' (the run had ended: not an abort)'}",
              flush=True)
    print(f"abort() median {statistics.median(latencies):.2f} s", flush=True)


if __name__ == "__main__":
    main()
