"""The engine's trajectories sample the right distribution where the stopping rule matters: long
trajectories (an unscaled metric on a target whose scales span two orders of magnitude), where a
U-turn criterion that depended on the order of the doublings biased the wide coordinates' variance
by 9 %."""

import warnings

import arviz as az
import numpy as np

import orvik_chains

SD = np.array([0.1, 1.0, 3.0, 10.0, 0.5])


def _gaussian(x):
    return -0.5 * float(np.dot(x * x, 1 / SD**2)), -x / SD**2


def test_long_trajectories_sample_the_variances_within_monte_carlo_error():
    scaled_squares = []
    for seed in (11, 12):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            idata = orvik_chains.sample(_gaussian, x0=np.zeros(5), draws=15000, tune=500, chains=4, seed=seed,
                                        metric="identity", progressbar=False, compute_convergence_checks=False)
        assert float(idata.sample_stats.tree_depth.mean()) > 4  # the trajectories are long
        scaled_squares.append(idata.posterior["x"].values ** 2 / SD**2)
    values = np.concatenate(scaled_squares)  # 8 chains
    mean = values.mean(axis=(0, 1))
    mcse = np.array([np.asarray(az.mcse(values[:, :, i], method="mean")).item() for i in range(5)])
    z = (mean - 1.0) / mcse
    assert np.all(np.abs(z) < 4.5), (mean, mcse, z)
