"""How a run takes Ctrl-C: the first press raises where the run is (or after a held block, such as
the forking of worker processes, where Python would drop it in an at-fork hook); later presses only
hurry the ending, so that the draws being gathered are never lost."""

import os
import signal
import threading

import pytest

from orvik_chains import _interrupts


def _press():
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):  # gives the interpreter its chances to run a handler
        pass


def test_the_first_press_raises_later_ones_hurry_and_the_handler_is_restored():
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("Python's own Ctrl-C handler in the main thread is what a run replaces")
    reached_end = False
    with _interrupts.run_interrupts() as interrupts:
        with pytest.raises(KeyboardInterrupt):
            with interrupts.held():
                _press()
                reached_end = True  # held: raised only once the block is done
        assert reached_end and not interrupts.hurry.is_set()
        _press()
        _press()  # while the run winds down: no exception, only hurry
        assert interrupts.hurry.is_set() and interrupts.presses == 3
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # without a press a held block passes, and an error inside it is the one raised
    with _interrupts.run_interrupts() as interrupts:
        with interrupts.held():
            pass
        with pytest.raises(ValueError):
            with interrupts.held():
                raise ValueError("mine")
        # an interrupt that came another way (a chain ended by stop) makes the next press a hurry
        interrupts.interrupted()
        _press()
        assert interrupts.hurry.is_set()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_stop_flag_travels_to_a_forked_worker_as_shared_memory():
    import multiprocessing

    flag = _interrupts.StopFlag(multiprocessing.get_context("fork").RawArray("b", 1))
    seen = multiprocessing.get_context("fork").Queue()

    def child():
        while not flag.is_set():
            pass
        seen.put(True)

    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    flag.set()
    assert seen.get(timeout=30)
    process.join(30)


def test_a_chain_stops_after_the_call_in_progress_not_at_the_end_of_its_trajectory():
    # chains in threads with trajectories of hundreds of slow calls: after Ctrl-C each makes a few
    # more calls at most (it ran on to the end of its trajectory, hundreds of calls, seconds)
    import time
    import warnings

    import numpy as np

    import orvik_chains

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Ctrl-C reaches the main thread")
    sd = np.array([1e-3, 10.0])  # under the identity metric about 600 steps per draw
    calls = []

    def target(x):
        calls.append(time.monotonic())
        time.sleep(0.001)
        return -0.5 * float(np.sum((x / sd) ** 2)), -x / sd**2

    model = orvik_chains.ModelTarget(logp_and_grad=target, initial_point=np.zeros(2), variables=[("x", (2,))],
                                     threads=True)
    pressed = []

    def press():
        while len(calls) < 3000:  # well into the long trajectories after warm-up
            time.sleep(0.01)
        pressed.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)  # a real signal wakes the main thread's wait at once

    handler = signal.signal(signal.SIGINT, signal.default_int_handler)  # xdist's workers ignore Ctrl-C
    try:
        threading.Thread(target=press, daemon=True).start()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                orvik_chains.sample(model, draws=10**6, tune=100, chains=2, cores=2, metric="identity", seed=1,
                                    progressbar=False)
            except KeyboardInterrupt:  # stopped in warm-up: no draw to keep, which is not the point here
                pass
    finally:
        signal.signal(signal.SIGINT, handler)
    after = sum(t > pressed[0] for t in calls)
    assert after <= 40, after  # two chains, the call in progress and those before the stop is seen
