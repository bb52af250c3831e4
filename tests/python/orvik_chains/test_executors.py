"""How chains are handed out: Ctrl-C that comes while worker processes are being forked (where
Python would drop it in an at-fork hook) is held and raised after, never lost."""

import os
import signal
import threading

import pytest

from orvik_chains import _executors


def test_ctrl_c_during_a_held_block_is_raised_after_it_and_the_handler_is_restored():
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("Python's own Ctrl-C handler in the main thread is what is held")
    reached_end = False
    with pytest.raises(KeyboardInterrupt):
        with _executors._interrupts_held():
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):  # gives the interpreter its chances to run a handler
                pass
            reached_end = True
    assert reached_end
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # without an interrupt the block passes, and an error inside it is the one raised
    with _executors._interrupts_held():
        pass
    with pytest.raises(ValueError):
        with _executors._interrupts_held():
            raise ValueError("mine")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
