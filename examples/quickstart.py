"""Quick start: the eight schools model sampled with NUTS.

Eight schools ran coaching programmes for a test; y holds each school's estimated effect and
sigma its standard error. The hierarchical model pools the effects towards a common mean mu
with spread tau. NUTS samples its ten unconstrained parameters.
"""

import time

import numpy as np

import orvik
from eight_schools import NAMES, EightSchools, reference_means


def main() -> None:
    model = EightSchools()
    sampler = orvik.NUTS(x0=np.zeros(model.dim), n_burnin=1000, n_adapt=1000, n_samples=4000,
                         target_accept=0.8, seed=2026)

    start = time.perf_counter()
    draws = sampler.sample(model.log_density, model.grad)
    seconds = time.perf_counter() - start

    values = EightSchools.constrained(draws)
    ref_mean, _ = reference_means()
    print(f"NUTS: {draws.shape[0]} draws of {draws.shape[1]} parameters in {seconds:.2f} s")
    print(f"adapted step size {sampler.scale:.4f}; iterations that moved: {sampler.n_accept}")
    print(f"{'parameter':>10} {'mean':>8} {'sd':>8} {'reference mean':>15}")
    for name, mean, sd, ref in zip(NAMES, values.mean(axis=0), values.std(axis=0), ref_mean):
        print(f"{name:>10} {mean:8.3f} {sd:8.3f} {ref:15.3f}")


if __name__ == "__main__":
    main()
