"""Writes golden pickles: sampler objects after a call, with non-default settings, and the draws
of their next call. Run once with the version whose pickles must keep loading; the test suite
loads the files and checks those draws."""

import pathlib
import pickle

import numpy as np

import orvik

HERE = pathlib.Path(__file__).parent


# Plain float arithmetic, so the values do not depend on the BLAS in use.
def log_density(x):
    a, b = float(x[0]), float(x[1])
    return -0.5 * (a * a + 1.2 * a * b + 2.0 * b * b)


def grad(x):
    a, b = float(x[0]), float(x[1])
    return np.array([-(a + 0.6 * b), -(0.6 * a + 2.0 * b)])


def objects():
    precond = np.array([[1.5, 0.3], [0.3, 0.8]])
    x0 = np.array([0.4, -0.7])
    return {
        "RWMH": orvik.RWMH(x0, n_burnin=3, n_samples=25, seed=11, scale=0.9, precond=precond),
        "MALA": orvik.MALA(x0, n_burnin=2, n_samples=25, seed=12, scale=0.7, precond=precond),
        "HMC": orvik.HMC(x0, n_burnin=2, n_samples=25, seed=13, n_leap=5, scale=0.3, precond=precond),
        "NUTS": orvik.NUTS(x0, n_burnin=4, n_samples=25, n_adapt=10, seed=14, target_accept=0.8,
                           max_tree_depth=6, gamma=0.04, t0=7, kappa=0.7, scale=0.5, precond=precond),
        "AutoMALA": orvik.AutoMALA(x0, n_burnin=2, n_samples=25, n_adapt=1, seed=15, scale=0.4,
                                   precond=precond),
    }


def main():
    for name, obj in objects().items():
        obj.sample(log_density, grad)  # the pickled object has run once
        blob = pickle.dumps(obj, protocol=2)
        following = obj.sample(log_density, grad)
        (HERE / f"{name}.pkl").write_bytes(blob)
        np.save(HERE / f"{name}_next.npy", following)


if __name__ == "__main__":
    main()
