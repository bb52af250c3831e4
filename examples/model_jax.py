"""Eight schools (non-centred) written with jax.numpy: no gradient by hand (pip install ".[jax]")."""

import jax
import jax.numpy as jnp
import numpy as np

import orvik_chains

y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def log_density(p: dict[str, jax.Array]) -> jax.Array:
    theta = p["mu"] + p["tau"] * p["z"]
    return (-p["mu"] ** 2 / 50 - jnp.log1p((p["tau"] / 5) ** 2) - 0.5 * jnp.sum(p["z"] ** 2)
            - 0.5 * jnp.sum(((y - theta) / sigma) ** 2))


target = orvik_chains.from_jax(log_density, {"mu": 0.0, "tau": 1.0, "z": np.zeros(8)})
idata = orvik_chains.sample(target, bounds={"tau": (0, None)}, target_accept=0.9, seed=1)
print("posterior mean of mu: %.2f" % idata.posterior["mu"].mean())
print("posterior mean of tau: %.2f" % idata.posterior["tau"].mean())
print("divergences:", int(idata.sample_stats["diverging"].sum()))
