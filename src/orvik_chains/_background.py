"""A run in the background (sample(..., blocking=False)): the handle a notebook keeps to look at the
draws so far, pause, resume, abort, or wait for the result; and the control it runs under."""

from __future__ import annotations

import threading
import time
import weakref
from typing import Any, Callable, Optional, Tuple

from numpy.typing import NDArray

from ._interrupts import StopFlag


class RunControl:
    """What a background run's chains are told by its handle. The chains look at abort after every
    call of the target (on a cluster at every progress report) and at pause at every progress report
    (a few times a second), in whatever executor they run."""

    def __init__(self) -> None:
        self.abort = StopFlag()
        self.pause = threading.Event()
        # where the chains write their rows (the run's arrays, and the finished iterations per chain),
        # once the executor has made them; None with a store or on a cluster
        self.rows: Optional[Tuple[Any, NDArray[Any]]] = None
        self.ready = threading.Event()  # set once the executor has said where the rows are


class RunHandle:
    """A run of :func:`sample` going on in the background. ``inspect()`` gives the draws so far as
    InferenceData, ``pause()`` and ``resume()`` hold and release the chains, ``abort()`` stops them
    (within about a second) and returns the draws they finished (None before any), ``wait()`` returns
    the result.
    Ctrl-C does not reach a background run: during ``wait()`` it stops the waiting, not the run;
    ``abort()`` stops the run. When the interpreter exits, a run still going is aborted: a store
    keeps every block its chains handed over; draws held only in memory end with the process."""

    def __init__(self, run: Callable[[RunControl], Any], snapshot: Callable[[RunControl], Any]) -> None:
        self._control = RunControl()
        self._snapshot = snapshot
        self._result: Any = None
        self._error: Optional[BaseException] = None
        # the run's end, told by the run itself: a Thread interrupted in join() may say it has ended
        self._ended = threading.Event()
        # how a result is shown to the user (orvik_chains.pymc adds PyMC's statistics), once
        self.present: Callable[[Any], Any] = lambda result: result
        self._presented = False
        self._thread = threading.Thread(target=self._run, args=(run,), name="orvik-chains-run", daemon=True)
        _RUNNING.add(self)
        self._thread.start()

    def _run(self, run: Callable[[RunControl], Any]) -> None:
        try:
            self._result = run(self._control)
        except BaseException as err:  # the caller of wait() gets it, unchanged
            self._error = err
        finally:
            self._ended.set()
            _RUNNING.discard(self)

    def done(self) -> bool:
        """True once the run has ended (finished, aborted, or failed)."""
        return self._ended.is_set()

    def inspect(self) -> Any:
        """The draws after warm-up so far (InferenceData): the chains and common length that show the
        most draws, as an interrupted run keeps them; None while no chain has a draw after warm-up."""
        while not self._control.ready.is_set():
            if self.done():
                return self.wait()
            self._control.ready.wait(0.05)
        if self.done():
            return self.wait()
        shown = self._snapshot(self._control)
        return None if shown is None else self.present(shown)

    def pause(self) -> None:
        """Holds every chain at its next progress report; resume() releases them."""
        self._control.pause.set()

    def resume(self) -> None:
        self._control.pause.clear()

    def abort(self, timeout: Optional[float] = None) -> Any:
        """Stops the chains and returns the draws they finished (as an interrupted run does); None when
        no draw after warm-up was finished."""
        self._control.abort.set()
        return self.wait(timeout)

    def wait(self, timeout: Optional[float] = None) -> Any:
        """The run's result once it has ended; TimeoutError if it has not within timeout seconds. An
        exception of the run (the target's own, say) is raised here, unchanged. Ctrl-C ends the
        waiting with KeyboardInterrupt; the run goes on (abort() stops it)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            # in short waits, so that Ctrl-C is taken at once on every platform
            while not self._ended.wait(0.1 if deadline is None else max(0.0, min(0.1, deadline - time.monotonic()))):
                if deadline is not None and time.monotonic() >= deadline:
                    raise TimeoutError(f"the run is still going after {timeout} s; wait longer, or abort() it")
        except KeyboardInterrupt:
            if self._ended.is_set():
                raise
            raise KeyboardInterrupt("stopped waiting; the run goes on in the background (abort() stops it)") \
                from None
        if self._error is not None:
            raise self._error
        if not self._presented:
            self._presented = True
            if self._result is not None:
                self._result = self.present(self._result)
        return self._result

    @property
    def aborted(self) -> bool:
        return self._control.abort.is_set()

    def __repr__(self) -> str:
        state = "ended" if self.done() else ("paused" if self._control.pause.is_set() else "running")
        return f"<orvik_chains run in the background: {state}>"


# the runs going on, aborted when the interpreter exits (the handle may be gone: the run keeps it)
_RUNNING: "weakref.WeakSet[RunHandle]" = weakref.WeakSet()

# how long exit waits for the aborted runs to hand over their last rows
_EXIT_WAIT = 1.0


def _abort_at_exit() -> None:
    runs = list(_RUNNING)
    for run in runs:
        run._control.abort.set()
        run._control.pause.clear()
    deadline = time.monotonic() + _EXIT_WAIT
    for run in runs:
        run._ended.wait(max(0.0, deadline - time.monotonic()))


def _register_exit() -> None:
    """Runs _abort_at_exit before the interpreter joins its threads and worker processes (which a run
    still going would hold for as long as it lasts)."""
    register = getattr(threading, "_register_atexit", None)
    if register is not None:
        register(_abort_at_exit)
    else:  # pragma: no cover - an interpreter without it
        import atexit

        atexit.register(_abort_at_exit)


_register_exit()
