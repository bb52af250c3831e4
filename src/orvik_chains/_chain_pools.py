"""Where chain tasks run in parallel: daemon threads of this process, or worker processes each taking
one chain at a time; every task's outcome is a Future, and a worker that dies costs only its chain."""

from __future__ import annotations

import collections
import os
import pickle
import signal
import sys
import time
import threading
import traceback
from concurrent.futures import Future
from dataclasses import replace
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from ._chain_records import ChainResult, ChainTask
from ._chain_task import run_chain_task


class ChainThreads:
    """At most `cores` chains at a time in daemon threads: a chain inside a call of the target that
    never returns must not hold the interpreter at exit (a thread pool's threads are joined there)."""

    def __init__(self, run: Callable[[Any], Any], tasks: Sequence[Any], cores: int) -> None:
        self.futures: List["Future[Any]"] = [Future() for _ in tasks]
        self._queue: Deque[Tuple["Future[Any]", Any]] = collections.deque(zip(self.futures, tasks))
        self._lock = threading.Lock()
        self._run = run
        for k in range(max(1, min(cores, len(tasks)))):
            threading.Thread(target=self._work, name=f"orvik-chains-chain-{k}", daemon=True).start()

    def _work(self) -> None:
        while True:
            with self._lock:
                if not self._queue:
                    return
                future, task = self._queue.popleft()
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(self._run(task))
            except BaseException as err:  # the caller raises it, unchanged
                future.set_exception(err)


class WorkerDied(Exception):
    """The outcome of a chain whose worker process ended without sending it back."""

    def __init__(self, chain: int, reason: str) -> None:
        super().__init__(chain, reason)
        self.chain, self.reason = chain, reason

    def __str__(self) -> str:
        return f"the worker process of chain {self.chain} {self.reason}"


class RemoteTraceback(Exception):
    """The traceback of an error raised in a worker process, attached as its cause."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return self.text


def _death_of(exitcode: Optional[int]) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        why = " (as the out-of-memory killer ends a process)" if name == "SIGKILL" else ""
        return f"was killed by {name}{why}"
    return f"exited with code {exitcode} before it sent its chain back"


class WorkerProcesses:
    """`cores` worker processes, started here at once, each running one chain at a time sent through
    its own pipe; a thread of this process hands out the chains and reads back their outcomes. A
    worker that dies (killed, out of memory, crashed) fails its own chain with WorkerDied; the others
    run on, and the chains not yet started go to the workers left."""

    def __init__(self, tasks: Sequence[ChainTask], cores: int, initargs: Tuple[Any, ...]) -> None:
        import multiprocessing

        context = multiprocessing.get_context()
        self.futures: List["Future[Any]"] = [Future() for _ in tasks]
        self._queue: Deque[int] = collections.deque(range(len(tasks)))
        self._tasks = list(tasks)
        self._lock = threading.Lock()
        self._closing = False
        self._workers: List[Tuple[Any, Any]] = []  # (process, the parent's end of its pipe)
        try:
            for k in range(max(1, min(cores, len(tasks)))):
                mine, theirs = context.Pipe(duplex=True)
                process = context.Process(target=_worker_loop, args=(theirs, initargs),
                                          name=f"orvik-chains-worker-{k}")
                process.start()
                theirs.close()
                self._workers.append((process, mine))
        except BaseException:
            self.kill()
            raise
        self._manager = threading.Thread(target=self._manage, name="orvik-chains-workers", daemon=True)
        self._manager.start()

    def _next(self) -> Optional[int]:
        """The next task to start, its future marked running; None when none is left."""
        with self._lock:
            while self._queue and not self._closing:
                index = self._queue.popleft()
                if self.futures[index].set_running_or_notify_cancel():
                    return index
            return None

    def _manage(self) -> None:
        from multiprocessing.connection import wait

        running: Dict[int, Optional[int]] = {}  # worker -> its task
        for w in range(len(self._workers)):
            running[w] = self._hand_out(w)
        while any(task is not None for task in running.values()):
            busy = [w for w, task in running.items() if task is not None]
            ready = set(wait([self._workers[w][1] for w in busy] + [self._workers[w][0].sentinel for w in busy]))
            for w in busy:
                process, conn = self._workers[w]
                index = running[w]
                assert index is not None
                if conn in ready or process.sentinel in ready:
                    outcome = self._receive(conn)
                    if outcome is None:  # no message: the worker is gone
                        process.join(timeout=1.0)
                        self._fail(index, WorkerDied(self._tasks[index].chain, _death_of(process.exitcode)))
                        del running[w]
                        continue
                    self._settle(index, outcome)
                    running[w] = self._hand_out(w)
            if not running:
                # every worker died: the chains not started have nowhere to run
                while True:
                    index = self._next()
                    if index is None:
                        break
                    self._fail(index, WorkerDied(self._tasks[index].chain, "could not start: every worker "
                                                 "process had died"))
                break
        self._finish()

    def _hand_out(self, w: int) -> Optional[int]:
        index = self._next()
        if index is None:
            return None
        try:
            self._workers[w][1].send((index, self._tasks[index]))
        except (OSError, ValueError) as err:  # the worker is gone already
            self._fail(index, WorkerDied(self._tasks[index].chain, f"could not be reached ({err})"))
            return None
        return index

    @staticmethod
    def _receive(conn: Any) -> Optional[Tuple[Any, ...]]:
        try:
            if conn.poll():
                return tuple(conn.recv())
        except (EOFError, OSError):
            pass
        return None

    def _settle(self, index: int, outcome: Tuple[Any, ...]) -> None:
        kind, payload = outcome[0], outcome[1]
        if kind == "result":
            self.futures[index].set_result(payload)
        else:
            if len(outcome) > 2:
                payload.__cause__ = RemoteTraceback(outcome[2])
            self.futures[index].set_exception(payload)

    def _fail(self, index: int, error: BaseException) -> None:
        if not self.futures[index].done():
            self.futures[index].set_exception(error)

    def _finish(self) -> None:
        """Tells the idle workers to end; any task still without an outcome gets one."""
        for process, conn in self._workers:
            try:
                conn.send(None)
            except (OSError, ValueError):
                pass
        for index, future in enumerate(self.futures):
            if not future.done():
                if not future.cancel():
                    self._fail(index, WorkerDied(self._tasks[index].chain, "ended with the run"))

    def cancel_pending(self) -> None:
        with self._lock:
            self._closing = True
            for index in self._queue:
                self.futures[index].cancel()
            self._queue.clear()

    def kill(self) -> None:
        """Ends every worker now (a chain inside a call that never returns sees no stop)."""
        for process, _ in self._workers:
            try:
                process.kill()
            except (OSError, ValueError, AttributeError):
                pass

    def close(self, timeout: float) -> None:
        """Waits up to timeout for the workers to end, kills those left, and reaps them all."""
        self.cancel_pending()
        self._manager.join(timeout)
        for process, _ in self._workers:
            process.join(timeout=max(0.0, timeout))
            if process.is_alive():
                process.kill()
                process.join(timeout=5.0)
        self._manager.join(5.0)
        for _, conn in self._workers:
            conn.close()


def _worker_loop(conn: Any, initargs: Tuple[Any, ...]) -> None:
    """A worker process: runs each chain it is sent and sends back its outcome, until told to end."""
    try:
        _init_worker(*initargs)
        while True:
            message = conn.recv()
            if message is None:
                return
            index, task = message
            try:
                outcome: Tuple[Any, ...] = ("result", run_chain_in_worker(task))
            except BaseException as err:
                outcome = ("error", err, traceback.format_exc())
            try:
                conn.send(outcome)
            except Exception as err:  # an exception that cannot be pickled: its type and text instead
                conn.send(("error", RuntimeError(f"{type(outcome[1]).__name__}: {outcome[1]} (raised in a worker "
                                                 f"process; it could not be sent back: {err})"), outcome[-1]))
    except (KeyboardInterrupt, EOFError, OSError):
        return  # Ctrl-C in the terminal, or the parent gone: the parent reads the rows it needs


_WORKER_COUNTER: Any = None
_WORKER_STOP: Any = None
_WORKER_PAUSE: Any = None


def _init_worker(counter: Any, stop: Any, pause: Any, parent: int, shielded: bool) -> None:
    global _WORKER_COUNTER, _WORKER_STOP, _WORKER_PAUSE
    _WORKER_COUNTER = counter
    _WORKER_STOP = stop
    _WORKER_PAUSE = pause
    # a background run's workers ignore Ctrl-C in the terminal: only its handle's abort ends it;
    # others get Python's own handler back (a fork copies the parent's run handler)
    signal.signal(signal.SIGINT, signal.SIG_IGN if shielded else signal.default_int_handler)
    _exit_with_parent(parent)


def _exit_with_parent(parent: int) -> None:
    """A worker must not outlive the process that started it (killed, crashed): on Linux the kernel
    ends it with its parent; elsewhere, and for a parent gone before that took hold, a watcher
    thread looks every second."""
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            pr_set_pdeathsig = 1
            libc.prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
        except (OSError, AttributeError):
            pass

    starter = os.getppid()  # this process, or a fork server that ends with it

    def gone() -> bool:
        if os.getppid() != starter:
            return True
        try:
            os.kill(parent, 0)
        except ProcessLookupError:
            return True
        except OSError:
            pass
        return False

    def watch() -> None:
        while not gone():
            time.sleep(1.0)
        os._exit(1)

    if gone():
        os._exit(1)
    threading.Thread(target=watch, name="orvik-chains-parent-watch", daemon=True).start()


def run_chain_in_worker(task: ChainTask) -> ChainResult:
    assert task.packed_target is not None
    writer = task.writer if task.packed_writer is None else pickle.loads(task.packed_writer)
    return run_chain_task(replace(task, target=pickle.loads(task.packed_target), packed_target=None, writer=writer,
                                  packed_writer=None, counter=_WORKER_COUNTER, stop=_WORKER_STOP, pause=_WORKER_PAUSE))
