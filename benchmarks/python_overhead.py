"""Per-call overhead of the samplers over the cost of calling the user's functions.

For each target, the time per target call inside `sample` is divided by the time per call of
the same functions in a plain Python loop that passes each call a fresh copy of the point.
A ratio of 1.0 means the sampler adds nothing on top of the user's own functions.

Run: python benchmarks/python_overhead.py
"""

import time

import numpy as np

import orvik


def gaussian(n):
    prec = np.eye(n)

    def log_density(x):
        return -0.5 * float(x @ x)

    def grad(x):
        return -x

    return log_density, grad, prec


def counting(fn):
    def wrapped(x):
        wrapped.calls += 1
        return fn(x)

    wrapped.calls = 0
    return wrapped


def plain_loop(fns, x, n_calls):
    """Seconds per round of calls to fns, each with a fresh copy of x."""
    start = time.perf_counter()
    for _ in range(n_calls):
        for fn in fns:
            fn(x.copy())
    return (time.perf_counter() - start) / n_calls


def best_of(fn, repeats=5):
    return min(fn() for _ in range(repeats))


def bench_rwmh(n, n_samples):
    log_density, _, _ = gaussian(n)
    x0 = np.zeros(n)
    sampler = orvik.RWMH(x0, n_samples=n_samples, scale=2.4 / np.sqrt(n))
    counted = counting(log_density)
    sampler.sample(counted)
    calls = counted.calls

    def run():
        start = time.perf_counter()
        sampler.sample(log_density, x0=x0)
        return (time.perf_counter() - start) / calls

    per_call = best_of(run)
    baseline = best_of(lambda: plain_loop([log_density], x0 + 0.1, calls))
    return per_call, baseline


def bench_gradient(cls, n, n_samples, **kwargs):
    """Time per gradient request (one call of each callable) against a loop of the two callables."""
    log_density, grad, _ = gaussian(n)
    x0 = np.full(n, 0.1)
    sampler = cls(x0, n_samples=n_samples, **kwargs)
    counted_ld = counting(log_density)
    counted_grad = counting(grad)
    sampler.sample(counted_ld, counted_grad, x0=x0)
    grad_calls = counted_grad.calls
    ld_only = counted_ld.calls - grad_calls

    def run():
        fresh = cls(x0, n_samples=n_samples, **kwargs)
        start = time.perf_counter()
        fresh.sample(log_density, grad, x0=x0)
        return time.perf_counter() - start

    total = best_of(run)
    pair = best_of(lambda: plain_loop([grad, log_density], x0, 20000))
    single = best_of(lambda: plain_loop([log_density], x0, 20000))
    baseline_total = grad_calls * pair + ld_only * single
    return total / grad_calls, baseline_total / grad_calls


def main():
    print("RWMH: time per log-density evaluation inside sample / plain Python loop")
    for n in (2, 100):
        per_call, baseline = bench_rwmh(n, 20000)
        print(f"  n = {n:4d}: {per_call * 1e6:7.3f} us vs {baseline * 1e6:7.3f} us   ratio {per_call / baseline:5.2f}")

    print("Gradient samplers: time per gradient evaluation (both callables) / plain Python loop")
    cases = [
        ("MALA", orvik.MALA, dict(scale=0.5)),
        ("HMC", orvik.HMC, dict(scale=0.1, n_leap=16)),
        ("NUTS", orvik.NUTS, dict(n_adapt=100)),
        ("AutoMALA", orvik.AutoMALA, dict()),
    ]
    for name, cls, kwargs in cases:
        for n in (2, 100):
            per_call, baseline = bench_gradient(cls, n, 2000, **kwargs)
            print(
                f"  {name:8s} n = {n:4d}: {per_call * 1e6:7.3f} us vs {baseline * 1e6:7.3f} us"
                f"   ratio {per_call / baseline:5.2f}"
            )


if __name__ == "__main__":
    main()
