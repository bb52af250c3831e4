"""A run in the background: its handle inspects, pauses, resumes, aborts and waits, in every execution mode."""

import time
import warnings

import numpy as np
import pytest

import orvik_chains
from orvik_chains import SamplingWarning

pytest.importorskip("arviz")

DRAWS = 100000  # never reached: every run here ends by abort()


def slow_gaussian(x):
    time.sleep(0.0005)
    return -0.5 * float(x @ x), -x


def eventually(condition, what, timeout=120.0):
    """Waits for condition() (the run's pace depends on the machine's load), failing after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")


def drawn(handle):
    shown = handle.inspect()
    return 0 if shown is None else shown.posterior.sizes["draw"]


def at_rest(handle):
    """The draw count when it did not move for a second, else None."""
    before = drawn(handle)
    time.sleep(1.0)
    return before if drawn(handle) == before else None


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as local:
        with distributed.Client(local) as client:
            yield client


def start(mode, tmp_path, request):
    kwargs = dict(draws=DRAWS, tune=50, chains=2, seed=5, progressbar=False, blocking=False)
    target = slow_gaussian
    if mode == "serial":
        kwargs["cores"] = 1
    elif mode == "threads":
        target = orvik_chains.ModelTarget(logp_and_grad=slow_gaussian, initial_point=np.zeros(3),
                                          variables=[("x", (3,))], threads=True)
        kwargs["cores"] = 2
    elif mode == "processes":
        kwargs["cores"] = 2
    else:  # a cluster's draws are visible through the store
        pytest.importorskip("zarr")
        kwargs.update(client=request.getfixturevalue("cluster"), store=tmp_path / "run.zarr", store_block=20)
    if not isinstance(target, orvik_chains.ModelTarget):
        kwargs["x0"] = np.zeros(3)
    return orvik_chains.sample(target, **kwargs)


@pytest.mark.xdist_group("background")
@pytest.mark.parametrize("mode", ["serial", "threads", "processes", "dask"])
def test_the_handle_inspects_pauses_resumes_and_aborts(mode, tmp_path, request):
    handle = start(mode, tmp_path, request)
    try:
        first = eventually(lambda: drawn(handle) >= 40 and drawn(handle), "the first draws")
        assert not handle.done()
        handle.pause()
        # once the chains have come to rest, nothing more is drawn while paused
        settled = eventually(lambda: at_rest(handle), "the chains to rest")
        time.sleep(1.0)
        assert drawn(handle) == settled
        handle.resume()
        eventually(lambda: drawn(handle) > settled, "the chains to go on after resume()")
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", SamplingWarning)
            result = handle.abort(timeout=60)
    assert handle.done()
    kept = result.posterior["x"].values
    assert first <= kept.shape[1] < DRAWS and np.all(np.isfinite(kept))
    assert handle.wait() is result


def test_a_background_run_returns_what_the_same_run_returns_here():
    kwargs = dict(draws=60, tune=40, chains=2, seed=2, progressbar=False, cores=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SamplingWarning)
        here = orvik_chains.sample(slow_gaussian, np.zeros(2), **kwargs)
        handle = orvik_chains.sample(slow_gaussian, np.zeros(2), blocking=False, **kwargs)
        there = handle.wait(timeout=120)
    np.testing.assert_array_equal(here.posterior["x"].values, there.posterior["x"].values)
    assert handle.inspect() is there  # a finished run's inspect() is its result


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(draws=0, blocking=False), ValueError, "draws must be at least 1"),
    (dict(blocking="no"), TypeError, "blocking must be True or False"),
    (dict(store=123), TypeError, "store must be a path or a zarr store"),
])
def test_bad_input_is_refused_before_a_background_run_starts(kwargs, error, message):
    if "store" in kwargs:
        pytest.importorskip("zarr")
    with pytest.raises(error, match=message):
        orvik_chains.sample(slow_gaussian, np.zeros(2), **kwargs)


def test_the_targets_own_exception_reaches_wait_unchanged():
    class Boom(Exception):
        pass

    calls = []

    def fails_later(x):
        calls.append(1)
        if len(calls) > 200:
            raise Boom("the user's own")
        return -0.5 * float(x @ x), -x

    handle = orvik_chains.sample(fails_later, np.zeros(2), draws=1000, tune=100, chains=1, progressbar=False,
                                 blocking=False)
    with pytest.raises(Boom, match="the user's own"):
        handle.wait(timeout=120)
    running = orvik_chains.sample(slow_gaussian, np.zeros(2), draws=DRAWS, tune=DRAWS, chains=1,
                                  progressbar=False, blocking=False)
    with pytest.raises(TimeoutError):
        running.wait(timeout=0.01)
    assert running.abort(timeout=60) is None  # still in warm-up: nothing to return


def test_inspect_before_any_draw_shows_nothing_and_never_raises():
    # a model whose draws are finished (deterministics, constrained values) had nothing to finish
    # while the chains were still warming up, and inspect() raised
    pm = pytest.importorskip("pymc")
    with pm.Model(coords={"school": list("abcdefgh")}) as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        z = pm.Normal("z", 0, 1, dims="school")
        pm.Deterministic("theta", mu + tau * z, dims="school")
        pm.Normal("obs", mu + tau * z, 10.0, observed=np.arange(8.0), dims="school")
    handle = orvik_chains.sample(model, 1000, tune=10**7, blocking=False, progressbar=False)  # warm-up for minutes
    try:
        assert handle.inspect() is None
    finally:
        assert handle.abort(timeout=60) is None  # nothing kept: the run was still warming up


def test_ctrl_c_in_wait_stops_the_waiting_and_the_handle_still_tells_the_truth():
    # Ctrl-C while waiting left the handle lying: done() True while the run went on, abort() None
    import _thread
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Ctrl-C reaches the main thread")
    handle = orvik_chains.sample(slow_gaussian, np.zeros(2), draws=DRAWS, tune=20, chains=2, cores=1, seed=1,
                                 progressbar=False, blocking=False)
    eventually(lambda: drawn(handle) > 0, "the first draws")
    # pytest-xdist's workers ignore Ctrl-C, and interrupt_main() then does nothing
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.3, _thread.interrupt_main).start()
        with pytest.raises(KeyboardInterrupt, match="the run goes on in the background"):
            handle.wait()
    finally:
        signal.signal(signal.SIGINT, handler)
    assert not handle.done()
    before = drawn(handle)
    eventually(lambda: drawn(handle) > before, "more draws after the interrupted wait")
    result = handle.abort()
    assert handle.done() and result.posterior.sizes["draw"] >= before
