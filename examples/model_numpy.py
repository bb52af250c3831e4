"""Eight schools (non-centred) as a NumPy function with its gradient; tau > 0 through bounds=."""

import numpy as np

import orvik_chains

y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def logp_and_grad(x: np.ndarray) -> tuple[float, np.ndarray]:
    mu, tau, z = x[0], x[1], x[2:]
    r = (y - mu - tau * z) / sigma**2
    logp = -mu**2 / 50 - np.log1p((tau / 5) ** 2) - 0.5 * z @ z - 0.5 * np.sum(r * (y - mu - tau * z))
    grad = np.concatenate([[r.sum() - mu / 25, r @ z - 2 * tau / (25 + tau**2)], tau * r - z])
    return float(logp), grad


idata = orvik_chains.sample(
    logp_and_grad,
    np.r_[0.0, 1.0, np.zeros(8)],
    var_names={"mu": (), "tau": (), "z": 8},
    bounds={"tau": (0, None)},  # the function sees tau > 0; the chains move on log(tau)
    target_accept=0.9,
    seed=1,
)
print("posterior mean of mu: %.2f" % idata.posterior["mu"].mean())
print("posterior mean of tau: %.2f" % idata.posterior["tau"].mean())
print("divergences:", int(idata.sample_stats["diverging"].sum()))
