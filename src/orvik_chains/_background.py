"""A run in the background (sample(..., blocking=False)): the handle a notebook keeps to look at the
draws so far, pause, resume, abort, or wait for the result; and the control it runs under."""

from __future__ import annotations

import threading
from typing import Any, Callable, Optional, Tuple

from numpy.typing import NDArray


class RunControl:
    """What a background run's chains are told by its handle. The executors look at abort and pause
    at every progress report of every chain (a few times a second), in whatever executor they run."""

    def __init__(self) -> None:
        self.abort = threading.Event()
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
    Ctrl-C does not reach a background run; ``abort()`` does."""

    def __init__(self, run: Callable[[RunControl], Any], snapshot: Callable[[RunControl], Any]) -> None:
        self._control = RunControl()
        self._snapshot = snapshot
        self._result: Any = None
        self._error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, args=(run,), name="orvik-chains-run", daemon=True)
        self._thread.start()

    def _run(self, run: Callable[[RunControl], Any]) -> None:
        try:
            self._result = run(self._control)
        except BaseException as err:  # the caller of wait() gets it, unchanged
            self._error = err

    def done(self) -> bool:
        """True once the run has ended (finished, aborted, or failed)."""
        return not self._thread.is_alive()

    def inspect(self) -> Any:
        """The draws after warm-up so far (InferenceData): the chains and common length that show the
        most draws, as an interrupted run keeps them; None while no chain has a draw after warm-up."""
        while not self._control.ready.is_set():
            if self.done():
                return self.wait()
            self._control.ready.wait(0.05)
        if self.done():
            return self.wait()
        return self._snapshot(self._control)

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
        exception of the run (the target's own, say) is raised here, unchanged."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError(f"the run is still going after {timeout} s; wait longer, or abort() it")
        if self._error is not None:
            raise self._error
        return self._result

    @property
    def aborted(self) -> bool:
        return self._control.abort.is_set()

    def __repr__(self) -> str:
        state = "ended" if self.done() else ("paused" if self._control.pause.is_set() else "running")
        return f"<orvik_chains run in the background: {state}>"
