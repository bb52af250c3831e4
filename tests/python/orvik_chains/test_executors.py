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
