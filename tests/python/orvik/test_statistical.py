"""Each sampler draws from known distributions. Tolerances come from the Monte Carlo standard
error of the chain (batch means), so a correct sampler fails only by a 4-sigma accident, and the
seeds are fixed."""

import sys
from pathlib import Path

import numpy as np
import pytest

import orvik
from support import mean_and_mcse

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "examples"))
from eight_schools import EightSchools, reference_means  # noqa: E402


def assert_moments(draws, mean, cov, n_sigma=4.0):
    m, se = mean_and_mcse(draws)
    assert np.all(np.abs(m - mean) < n_sigma * se), (m, se)
    centred = draws - mean
    for i in range(len(mean)):
        for j in range(i, len(mean)):
            v, se_v = mean_and_mcse(centred[:, i] * centred[:, j])
            assert abs(v - cov[i][j]) < n_sigma * se_v, (i, j, v, se_v)


COV = np.array([[1.0, 1.2], [1.2, 4.0]])  # correlation 0.6, scales 1 and 2
PREC = np.linalg.inv(COV)


def log_density(x):
    return -0.5 * float(x @ PREC @ x)


def grad(x):
    return -(PREC @ x)


@pytest.mark.parametrize(
    "make, n_samples",
    [
        (lambda: orvik.RWMH(np.zeros(2), n_burnin=1000, scale=1.5, precond=COV, seed=11), 60000),
        (lambda: orvik.MALA(np.zeros(2), n_burnin=500, scale=0.9, precond=COV, seed=12), 30000),
        (lambda: orvik.HMC(np.zeros(2), n_burnin=200, n_leap=10, scale=0.15, precond=PREC, seed=13), 8000),
        (lambda: orvik.NUTS(np.zeros(2), n_burnin=1000, n_adapt=1000, target_accept=0.8, seed=14), 10000),
        (lambda: orvik.AutoMALA(np.zeros(2), n_burnin=500, seed=15), 30000),
    ],
    ids=["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"],
)
def test_correlated_normal(make, n_samples):
    sampler = make()
    draws = sampler.sample(log_density, grad, n_samples=n_samples)
    assert 0 < sampler.n_accept <= n_samples
    assert_moments(draws, np.zeros(2), COV)


def test_hmc_mass_matrix_matches_the_target():
    # with the precision as mass matrix the dynamics see an isotropic target; the chain must
    # still sample the original covariance
    sampler = orvik.HMC(np.zeros(2), n_leap=3, scale=0.5, precond=PREC, seed=3)
    draws = sampler.sample(log_density, grad, n_samples=20000)
    assert sampler.n_accept > 0.8 * 20000
    assert_moments(draws, np.zeros(2), COV)


def test_automala_on_a_badly_scaled_target():
    # standard deviations 3 and 0.1: the initial step 1 is ten times too large for the narrow
    # direction, so every iteration has to find its own step size
    sd = np.array([3.0, 0.1])
    sampler = orvik.AutoMALA(np.zeros(2), n_burnin=1000, seed=21)
    draws = sampler.sample(lambda x: -0.5 * float(np.sum((x / sd) ** 2)), lambda x: -x / sd**2, n_samples=40000)
    assert sampler.n_accept > 0.3 * 40000
    assert_moments(draws, np.zeros(2), np.diag(sd**2))


def test_eight_schools_against_reference_draws():
    model = EightSchools()
    x = np.zeros(10)
    h = 1e-6
    numeric = [(model.log_density(x + h * e) - model.log_density(x - h * e)) / (2 * h) for e in np.eye(10)]
    np.testing.assert_allclose(model.grad(x + 0.1), [
        (model.log_density(x + 0.1 + h * e) - model.log_density(x + 0.1 - h * e)) / (2 * h) for e in np.eye(10)
    ], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(model.grad(x), numeric, rtol=1e-5, atol=1e-6)

    sampler = orvik.NUTS(x, n_burnin=1000, n_adapt=1000, target_accept=0.8, seed=7)
    draws = EightSchools.constrained(sampler.sample(model.log_density, model.grad, n_samples=8000))
    m, se = mean_and_mcse(draws)
    ref, ref_se = reference_means()
    z = (m - ref) / np.sqrt(se**2 + ref_se**2)
    assert np.all(np.abs(z) < 4.0), z
