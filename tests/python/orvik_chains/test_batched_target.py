"""Batched model targets: chains in threads share one vectorised call per round, draw exactly what
they draw one after another, sample the right distribution, and pass failures on without hanging."""

import threading
import time

import arviz as az
import numpy as np
import pytest

import orvik_chains

SCALES = np.array([0.5, 1.0, 3.0])


class Rows:
    """A Gaussian with SCALES as standard deviations, many points per call, counting its calls."""

    def __init__(self, fail_after=None, error=None, shape=None):
        self.calls = 0
        self.fail_after, self.error, self.shape = fail_after, error, shape
        self.lock = threading.Lock()

    def __call__(self, points):
        with self.lock:
            self.calls += 1
            calls = self.calls
        if self.fail_after is not None and calls > self.fail_after:
            if self.error is not None:
                raise self.error
            return np.zeros(self.shape)
        z = points / SCALES
        return np.hstack([-0.5 * np.sum(z * z, axis=1, keepdims=True), -z / SCALES])


def one_point(x):
    return -0.5 * float(np.sum((x / SCALES) ** 2)), -x / SCALES**2


def model(rows):
    return orvik_chains.ModelTarget(logp_and_grad=one_point, initial_point=np.ones(3), variables=[("x", (3,))],
                                    threads=True, batched=rows)


def run(rows, **kwargs):
    return orvik_chains.sample(model(rows), draws=kwargs.pop("draws", 500), tune=300, seed=3, progressbar=False,
                               metric="diag", **kwargs)


def test_chains_in_threads_share_calls_and_draw_what_they_draw_one_after_another():
    alone, together = Rows(), Rows()
    serial = run(alone, cores=1)
    threads = run(together)  # the default: a thread per chain
    assert np.array_equal(serial.posterior["x"].values, threads.posterior["x"].values)
    # every call of the serial run serves one chain; together, chains that run at the same time
    # share calls (how many depends on how the threads are scheduled: never more than alone)
    assert together.calls <= alone.calls, (together.calls, alone.calls)


def test_fewer_threads_than_chains_draw_the_same():
    serial = run(Rows(), cores=1, chains=3)
    two = run(Rows(), cores=2, chains=3)
    assert np.array_equal(serial.posterior["x"].values, two.posterior["x"].values)


def test_batched_chains_sample_the_target():
    idata = run(Rows(), draws=2000)
    draws = idata.posterior["x"].values
    for i, scale in enumerate(SCALES):
        ess = float(az.ess(draws[..., i]))
        assert abs(draws[..., i].mean()) < 4 * scale / np.sqrt(ess)
        assert abs(draws[..., i].std() - scale) < 5 * scale / np.sqrt(2 * ess)


class ModelError(Exception):
    pass


@pytest.mark.parametrize("cores", [1, None])
@pytest.mark.parametrize(
    "rows, error, message",
    [
        # the user's own exception, raised in the middle of the run, reaches them unchanged
        (lambda: Rows(fail_after=50, error=ModelError("bad model")), ModelError, "bad model"),
        (lambda: Rows(fail_after=0, error=ModelError("at the start")), ModelError, "at the start"),
        # a wrong shape before sampling is refused by name; later, every chain stops with it
        (lambda: Rows(fail_after=0, shape=(4, 3)), TypeError, r"batched evaluation returned shape \(4, 3\)"),
        (lambda: Rows(fail_after=50, shape=(2, 4)), RuntimeError, r"must return a float array of shape \(4, 4\)"),
    ],
)
def test_failures_of_the_batched_call_end_the_run_without_hanging(rows, error, message, cores):
    start = time.perf_counter()
    with pytest.raises(error, match=message):
        run(rows(), cores=cores)
    assert time.perf_counter() - start < 30


def test_a_batched_evaluation_that_is_not_callable_is_refused_by_name():
    with pytest.raises(TypeError, match="ModelTarget.batched must be callable"):
        run("rows")
