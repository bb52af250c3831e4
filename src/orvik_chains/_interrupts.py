"""Ctrl-C during a run: the first press stops the chains, later ones only hurry the wind-down (they
must not lose the draws being gathered), and a press while workers are forked is held until after."""

from __future__ import annotations

import contextlib
import signal
import threading
import time
from typing import Any, Iterator, Optional


class Interrupts:
    """The SIGINT handler of a run in the main thread. The first press raises KeyboardInterrupt where
    the run is (or, inside held(), when the block ends); every later one sets hurry, which the
    executors read as "stop waiting for the chains now", and raises nothing."""

    def __init__(self) -> None:
        self.presses = 0
        self.hurry = threading.Event()
        self._holding = 0
        self._held = False

    def _handler(self, signum: int, frame: Any) -> None:
        self.presses += 1
        if self.presses > 1:
            self.hurry.set()
        elif self._holding:
            self._held = True
        else:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        """A first press inside the block is raised once it is done: one that lands in an at-fork
        hook (logging has one) is printed and dropped by Python, and the chains already started
        would run on with nobody stopping them."""
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
        if self._held and not self._holding:
            self._held = False
            raise KeyboardInterrupt

    def interrupted(self) -> None:
        """Counts a first press that reached the run another way (a background run's abort, a
        KeyboardInterrupt raised by a chain), so that a press after it only hurries."""
        self.presses = max(self.presses, 1)


_CURRENT: Optional[Interrupts] = None


def current() -> Interrupts:
    """The running sample's handler; a detached one (nothing ever pressed) outside a run, or where
    the run cannot own SIGINT (not in the main thread, or the user's own handler installed)."""
    return _CURRENT if _CURRENT is not None else Interrupts()


@contextlib.contextmanager
def run_interrupts() -> Iterator[Interrupts]:
    """Installs a run's handler for the block (from the chains' start to the result's return), where
    Python's own handler is in force in the main thread; otherwise the block runs as it would."""
    global _CURRENT
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler or _CURRENT is not None:
        yield current() if _CURRENT is not None else Interrupts()
        return
    handler = Interrupts()
    _CURRENT = handler
    signal.signal(signal.SIGINT, handler._handler)
    try:
        yield handler
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        _CURRENT = None


def hurried_wait(condition: Any, seconds: float, hurry: threading.Event, step: float = 0.02) -> bool:
    """Waits until condition() holds, for at most seconds or until hurry is set; whether it holds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if hurry.is_set() or time.monotonic() >= deadline:
            return bool(condition())
        hurry.wait(step)
    return True


class StopFlag:
    """The stop of a run's chains, with an Event's set/is_set/clear: one int8 the engine reads after
    every call of the target, so that a trajectory of slow calls ends at its next step. Threads share
    it; worker processes map it (shared: a multiprocessing.RawArray of one "b")."""

    def __init__(self, shared: Any = None) -> None:
        import numpy as np

        self._shared = bytearray(1) if shared is None else shared
        self.cell = np.frombuffer(self._shared, dtype=np.int8)

    def set(self) -> None:
        self.cell[0] = 1

    def clear(self) -> None:
        self.cell[0] = 0

    def is_set(self) -> bool:
        return bool(self.cell[0])

    def __reduce__(self) -> Any:
        return StopFlag, (self._shared,)
