"""Eight schools (non-centred) as a PyMC model, compiled without Python in the loop (pip install ".[pymc]")."""

import numpy as np
import pymc as pm

import orvik_chains

y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])

with pm.Model(coords={"school": list("ABCDEFGH")}) as model:
    mu = pm.Normal("mu", 0, 5)
    tau = pm.HalfCauchy("tau", 5)  # PyMC samples log(tau) and returns tau
    z = pm.Normal("z", 0, 1, dims="school")
    theta = pm.Deterministic("theta", mu + tau * z, dims="school")
    pm.Normal("obs", theta, sigma, observed=y, dims="school")

idata = orvik_chains.sample(orvik_chains.from_pymc(model), target_accept=0.9, seed=1, cores=2)
print("posterior mean of mu: %.2f" % idata.posterior["mu"].mean())
print("posterior mean of tau: %.2f" % idata.posterior["tau"].mean())
print("theta by school:", idata.posterior["theta"].mean(("chain", "draw")).values.round(1))
print("divergences:", int(idata.sample_stats["diverging"].sum()))
