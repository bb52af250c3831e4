"""Running the chain tasks: one after another here, in threads, in worker processes (rows in a mapped
file), or on a Dask cluster; each returns the chains' results and whether the run was interrupted."""

from __future__ import annotations

import os
import pickle
import sys
import threading
import time
from concurrent.futures import wait
from dataclasses import dataclass, replace
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _engine
from ._chain_pools import ChainThreads, WorkerDied, WorkerProcesses
from ._chain_records import ChainResult, ChainTask
from ._chain_rows import make_row_file, new_rows
from ._chain_task import batched_tasks, run_chain_task
from ._config import EngineConfig
from ._model import ModelTarget
from ._background import RunControl
from ._interrupts import StopFlag, current, hurried_wait
from ._progress import REPORT_FIELDS, Progress

def _report_of(counter: Any, chain: int) -> Sequence[float]:
    base = chain * REPORT_FIELDS
    return list(counter[base : base + REPORT_FIELDS])


def _poll(futures: List[Any], counter: Any, bar: Progress, interval: float, stop: Any,
          control: Optional[RunControl] = None, pause: Any = None) -> bool:
    """Feeds the bars from the shared counters until the futures finish, and passes a background run's
    pause on to the chains. On Ctrl-C or an abort: sets stop (the running chains end after the call
    of the target in progress), cancels the chains not yet started, and returns True. When a chain
    fails with its own error, stops the others the same way (the caller raises the error)."""
    interrupted = False
    failed = False
    try:
        while not all(f.done() for f in futures):
            for c in range(len(futures)):
                bar.update(c, _report_of(counter, c))
            if not failed and any(_raised(f) for f in futures):
                # a chain's own error ends the run: the others stop at their next call rather than
                # run to their last draw before the user sees it
                failed = True
                stop.set()
                for f in futures:
                    f.cancel()
            if control is not None:
                if control.abort.is_set():
                    raise KeyboardInterrupt
                _mirror(control.pause, pause)
            wait(futures, timeout=interval)
    except KeyboardInterrupt:
        interrupted = True
        _stopped(futures, stop)
    finally:
        for c in range(len(futures)):
            bar.update(c, _report_of(counter, c))
    return interrupted


def _raised(future: Any) -> bool:
    """Did the chain end with an error of its own (the target's), not an interrupt or a dead worker?"""
    if not future.done() or future.cancelled():
        return False
    error = future.exception()
    return error is not None and not isinstance(error, (KeyboardInterrupt, WorkerDied))


def _stopped(futures: List[Any], stop: Any) -> bool:
    """An interrupt: the running chains end at their next call of the target, the rest never start;
    a later Ctrl-C only hurries the wind-down."""
    current().interrupted()
    stop.set()
    for f in futures:
        f.cancel()
    return True


def _mirror(source: Any, target: Any) -> None:
    """Sets or clears target (an event of the executor's kind) as source is set or not."""
    if target is None or source is target:
        return
    if source.is_set() and not target.is_set():
        target.set()
    elif not source.is_set() and target.is_set():
        target.clear()


@dataclass
class Outcomes:
    """The chains' results that came back, whether the run was interrupted, and why chains failed
    (a worker that died), one sentence each."""

    results: List[ChainResult]
    interrupted: bool
    failures: List[str]


def _collect(futures: List[Any], interrupted: bool) -> Outcomes:
    """The results of the futures that ended; a chain's own error is raised (the target's, unchanged),
    a dead worker's chain is a failure, and after an interrupt a chain that sent nothing back is
    left out (its finished rows, when in the run's file or a store, are read from there)."""
    results: List[ChainResult] = []
    failures: List[str] = []
    for f in futures:
        if f.cancelled() or not f.done():
            continue
        try:
            results.append(f.result())
        except WorkerDied as err:
            if not interrupted:
                failures.append(str(err))
        except KeyboardInterrupt:
            if not interrupted:
                raise
    return Outcomes(results, interrupted or any(r.interrupted for r in results), failures)


def run_serial(tasks: List[ChainTask], bar: Progress, control: Optional[RunControl] = None) -> Outcomes:
    results: List[ChainResult] = []
    for task in tasks:
        task = replace(task, keep_partial=True, progress=lambda *report, c=task.chain: bar.update(c, report))
        if control is not None:
            task = replace(task, stop=control.abort, pause=control.pause)
        result = run_chain_task(task)
        results.append(result)
        if result.interrupted:
            current().interrupted()
            return Outcomes(results, True, [])
    return Outcomes(results, False, [])


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))  # the cores this process may use, not the machine's
    except AttributeError:
        return os.cpu_count() or 1


# libraries whose threads make a forked child deadlock-prone (JAX warns so itself)
_THREADED_RUNTIMES = ("jax", "torch", "tensorflow")


def fork_unsafe() -> bool:
    """Worker processes are forked from this one; by default they are not, once a library that
    runs its own threads is loaded (start fresh interpreters instead would import the user's
    script again in every worker)."""
    return any(name in sys.modules for name in _THREADED_RUNTIMES)


def pack_for_workers(target_fns: Any, explicit: bool) -> Optional[bytes]:
    """The target as bytes for worker processes: closures and lambdas travel by value (cloudpickle,
    as Dask sends them). One that cannot travel: a TypeError naming the cause when processes were
    asked for, else None (the chains then run here)."""
    try:
        import cloudpickle

        dumps = cloudpickle.dumps
    except ImportError:
        dumps = pickle.dumps
    try:
        packed: bytes = dumps(target_fns)
    except Exception as err:
        if not explicit:
            return None
        raise TypeError(
            f"the target cannot be sent to worker processes ({type(err).__name__}: {err}); use cores=1, or make it "
            "picklable"
        ) from err
    try:
        pickle.loads(packed)  # what each worker will do first; its failure would only break the pool
    except Exception as err:
        if not explicit:
            return None
        raise TypeError(
            f"the target pickles but cannot be restored from its pickle ({type(err).__name__}: {err}), so "
            "worker processes could not run it; fix its pickling or use cores=1"
        ) from err
    return packed


def run_processes(tasks: List[ChainTask], cores: int, bar: Progress, run_file: Any,
                  control: Optional[RunControl] = None) -> Outcomes:
    """The chains in worker processes; with run_file (a RowFile) they write their rows into it."""
    import multiprocessing

    counter = multiprocessing.Array("d", len(tasks) * REPORT_FIELDS, lock=False)
    stop = StopFlag(multiprocessing.RawArray("b", 1))
    pause = multiprocessing.Event()
    # a background run's workers ignore Ctrl-C in the terminal: only its handle's abort ends it
    shielded = control is not None
    where = None if run_file is None else (run_file.where, len(tasks))
    kept_elsewhere = run_file is not None or tasks[0].packed_writer is not None
    interrupts = current()
    pool: Optional[WorkerProcesses] = None
    try:
        # Ctrl-C in a terminal reaches the workers too; an interrupt of this process alone (a
        # notebook's "interrupt kernel", kill -INT) reaches them through stop
        with interrupts.held():  # a press while the workers are forked is raised after it
            pool = WorkerProcesses([replace(task, keep_partial=True, rows_file=where) for task in tasks], cores,
                                   (counter, stop, pause, os.getpid(), shielded))
        preload_arviz()  # after the workers are forked: a fork must not copy a held import lock
        interrupted = _poll(pool.futures, counter, bar, 0.2, stop, control, pause)
    except KeyboardInterrupt:
        interrupted = _stopped([] if pool is None else pool.futures, stop)
    try:
        if pool is not None and interrupted:
            # a chain inside a long call of the target sees stop only when the call returns: its
            # finished rows are in the file (or the store), so its worker is ended rather than
            # awaited; a second Ctrl-C ends every worker at once
            done = hurried_wait(lambda: all(f.done() for f in pool.futures), 0.5, interrupts.hurry)
            if not done and not kept_elsewhere:
                hurried_wait(lambda: all(f.done() for f in pool.futures), float("inf"), interrupts.hurry)
            if not all(f.done() for f in pool.futures):
                pool.kill()
        outcomes = _collect([] if pool is None else pool.futures, interrupted)
    finally:
        if pool is not None:
            pool.close(timeout=0.0 if interrupted else 5.0)
    if run_file is not None:
        outcomes.results = _rows_from_file(outcomes.results, run_file, tasks)
    return outcomes


def _workers_are_forked() -> bool:
    """Do the worker processes start as forks of this one (and so inherit its mappings)?"""
    import multiprocessing

    return multiprocessing.get_context().get_start_method() == "fork"


def preload_arviz() -> None:
    """Imports ArviZ (about 2 s) beside the chains rather than after them, so that an interrupted
    run returns its draws at once."""
    import importlib
    import threading

    if "arviz" in sys.modules:
        return

    def load() -> None:
        try:
            importlib.import_module("arviz")
        except Exception:  # missing or broken: the result says so when it is built
            pass

    threading.Thread(target=load, name="orvik-chains-import", daemon=True).start()


def _rows_from_file(results: List[ChainResult], run_file: Any, tasks: List[ChainTask]) -> List[ChainResult]:
    """Every chain's rows from the run's file; a chain that sent nothing back (ended by an
    interrupt, its worker dead, or never started) counts the rows it finished, with no end state."""
    by_chain = {r.chain: r for r in results}
    out = []
    for task in tasks:
        chain = task.chain
        completed = int(run_file.completed[chain])
        result = by_chain.get(chain)
        if result is None:
            if completed == 0:
                continue
            result = ChainResult(chain, completed, interrupted=True, in_place=True)
        result.buffers = {k: v[chain] for k, v in run_file.rows.items()}
        out.append(result)
    return out


def run_threads(tasks: List[ChainTask], cores: int, bar: Progress,
                control: Optional[RunControl] = None) -> Outcomes:
    counter = [0.0] * (len(tasks) * REPORT_FIELDS)
    # only the main thread receives Ctrl-C: the chains in the other threads learn of it from stop
    stop = StopFlag() if control is None else control.abort
    pause = None if control is None else control.pause

    def run(task: ChainTask) -> ChainResult:
        return run_chain_task(replace(task, keep_partial=True, counter=counter, stop=stop, pause=pause))

    interrupts = current()
    pool: Optional[ChainThreads] = None
    try:
        pool = ChainThreads(run, tasks, cores)
        interrupted = _poll(pool.futures, counter, bar, 0.1, stop, control, pause)
    except KeyboardInterrupt:  # before the polling: the chains already running must stop too
        interrupted = _stopped([] if pool is None else pool.futures, stop)
    futures = [] if pool is None else pool.futures
    if interrupted and all(task.buffers is not None and task.completed is not None for task in tasks):
        # A chain inside a long call of the target sees stop only when the call returns; its
        # finished rows are in the run's arrays already, so it is not waited for (a compiled call
        # of 15 s cost every draw of the run). Its daemon thread ends when the call returns.
        hurried_wait(lambda: all(f.done() for f in futures), _STOP_GRACE, interrupts.hurry)
        outcomes = _collect(futures, interrupted)
        outcomes.results += [_rows_so_far(task) for f, task in zip(futures, tasks) if not f.done()]
        outcomes.results = [r for r in outcomes.results if r.completed > 0 or r.state is not None]
        return outcomes
    if interrupted:
        hurried_wait(lambda: all(f.done() for f in futures), float("inf"), interrupts.hurry)
    return _collect(futures, interrupted)


# how long an interrupted run waits for its chains to reach their next check before it keeps what
# they finished without them
_STOP_GRACE = 1.0


def _rows_so_far(task: ChainTask) -> ChainResult:
    """A chain still running after an interrupt, as far as it is: the rows it finished, in place in
    the run's arrays, with no end state."""
    assert task.completed is not None
    return ChainResult(task.chain, int(task.completed[0]), interrupted=True, buffers=task.buffers, in_place=True)


class _ClusterFlag:
    """A flag that the chains on a Dask cluster can see: a distributed Event, looked at no more often
    than every 0.2 s (each look is a message to the scheduler). A stop stays set once seen; a pause
    is looked at again."""

    def __init__(self, name: str, sticky: bool = True) -> None:
        self.name = name
        self.sticky = sticky
        self._event: Any = None
        self._last = 0.0
        self._set = False

    def is_set(self) -> bool:
        if self._set and self.sticky:
            return True
        now = time.monotonic()
        if now - self._last < 0.2:
            return self._set
        self._last = now
        if self._event is None:
            from distributed import Event

            self._event = Event(self.name)
        self._set = bool(self._event.is_set())
        return self._set

    def __getstate__(self) -> Dict[str, Any]:
        return {"name": self.name, "sticky": self.sticky}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["name"], state["sticky"])  # type: ignore[misc]


def run_dask(tasks: List[ChainTask], client: Any, control: Optional[RunControl] = None) -> Outcomes:
    import uuid

    from distributed import Event

    name = f"orvik-chains-stop-{uuid.uuid4().hex}"
    event = Event(name, client=client)
    pause_name = f"orvik-chains-pause-{uuid.uuid4().hex}"
    pause = Event(pause_name, client=client) if control is not None else None
    futures: List[Any] = []
    shielded = _shield_local_workers(client, True)
    try:
        try:
            # inside the try: an interrupt while the chains are handed out stops those already sent
            for task in tasks:
                futures.append(client.submit(run_chain_task, replace(
                    task, keep_partial=True, stop=_ClusterFlag(name),
                    pause=None if pause is None else _ClusterFlag(pause_name, sticky=False)), pure=False))
            while not all(f.done() for f in futures):
                if control is not None:
                    if control.abort.is_set():
                        raise KeyboardInterrupt
                    _mirror(control.pause, pause)
                time.sleep(0.1)
            return Outcomes(list(client.gather(futures)), False, [])
        except KeyboardInterrupt:
            current().interrupted()
        # the running chains stop at their next look at the event and send back their finished draws,
        # which exist nowhere else: a second Ctrl-C does not cut this short (it is short anyway)
        event.set()
        if pause is not None:
            pause.clear()
        hurried_wait(lambda: all(f.done() for f in futures), _CLUSTER_GRACE, threading.Event(), step=0.05)
        results = []
        for f in futures:
            if f.done() and f.status == "finished":
                results.append(f.result())
            else:  # a chain that could not report back contributes nothing
                f.cancel()
        return Outcomes(results, True, [])
    finally:
        if shielded:
            _shield_local_workers(client, False)


# how long an interrupted run on a cluster waits for its chains to send back what they finished (they
# stop after the call in progress): a chain that has not by then is lost with its rows
_CLUSTER_GRACE = 1.5


def _shield_local_workers(client: Any, on: bool) -> bool:
    """Ctrl-C in a terminal reaches the worker processes of a cluster this script started (they share
    its process group) and ends them, with their chains' draws. During a run they ignore it (the
    chains stop through the run's event); after it their own handler is back. Workers elsewhere, or
    threads of this process, are left as they are."""
    try:
        answers = client.run(_sigint_shield, os.getpgid(0), on)
    except Exception:  # a cluster that cannot run it: as before
        return False
    return any(answers.values())


_SHIELDED_HANDLER: List[Any] = []


def _sigint_shield(group: int, on: bool) -> bool:
    """In a worker process: ignores (on) or restores its SIGINT handler when it is of this group."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread() or os.getpgid(0) != group or \
            os.getpid() == group:
        return False
    if on:
        _SHIELDED_HANDLER[:] = [signal.signal(signal.SIGINT, signal.SIG_IGN)]
    elif _SHIELDED_HANDLER:
        signal.signal(signal.SIGINT, _SHIELDED_HANDLER.pop())
    return True


@dataclass(frozen=True)
class Execution:
    """How a run's chains run: on a cluster (client), in threads, in worker processes (the target
    packed for them), or one after another here."""

    cores: int
    in_threads: bool
    compiled: bool
    packed: Optional[bytes]
    batched: Any


def plan_execution(target_fns: Any, model: Optional[ModelTarget], chains: int, cores: Optional[int],
                   client: Any) -> Execution:
    """By default the chains run in parallel on the available cores: in threads when the target runs
    without the interpreter (compiled, or a model that allows it), else in worker processes."""
    compiled = _engine.is_compiled(*target_fns)
    batched = None if model is None else model.batched
    chosen_cores = cores
    if cores is None and model is not None and model.default_cores is not None:
        cores = model.default_cores
    if cores is None and batched is not None and client is None:
        cores = chains  # a thread per chain: they mostly wait for the one call of each round
    if cores is None:
        cores = 1 if client is not None else min(chains, available_cores())
    in_threads = compiled or (model is not None and model.threads)
    if chosen_cores is None and not in_threads and fork_unsafe():
        cores = 1
    packed: Optional[bytes] = None
    if client is None and cores > 1 and not in_threads:
        packed = pack_for_workers(target_fns, explicit=chosen_cores is not None)
        if packed is None:
            cores = 1  # the default, with a target that cannot travel: one chain after another here
    return Execution(cores, in_threads, compiled, packed, batched)


@dataclass
class Executed:
    """What running the chains gave: each chain's result, whether the run was interrupted, why chains
    failed, the run's arrays when every chain wrote its rows into them, and the seconds it took."""

    results: List[ChainResult]
    interrupted: bool
    failures: List[str]
    run_rows: Optional[Dict[str, NDArray[Any]]]
    seconds: float


def execute(tasks: List[ChainTask], plan: Execution, config: EngineConfig, target_starts: NDArray[np.float64],
            progressbar: Any, client: Any, writer: Any = None, control: Optional[RunControl] = None) -> Executed:
    """Runs the tasks as planned, each chain writing its rows once: into the run's arrays (in worker
    processes a mapped file), or with a store a block at a time into the store. A background run's
    control is told where the rows are, so that its handle can show them while they are drawn."""
    chains = len(tasks)
    n_vals = target_starts.shape[1]
    target_fns = tasks[0].target
    if plan.batched is not None:
        tasks = batched_tasks(tasks, plan.batched, plan.in_threads and client is None and plan.cores > 1, target_starts)
    run_file = None
    run_rows: Optional[Dict[str, NDArray[Any]]] = None
    completed = np.zeros(chains, dtype=np.int64)
    if writer is not None:
        tasks = [replace(task, writer=writer) for task in tasks]
    elif client is None and plan.packed is not None:
        run_file = make_row_file(chains, config.n_rows, n_vals, inherit=_workers_are_forked())
        if run_file is not None:
            run_rows, completed = run_file.rows, run_file.completed
    elif client is None:
        run_rows = new_rows(chains, config.n_rows, n_vals)
        tasks = [replace(task, buffers={k: v[task.chain] for k, v in run_rows.items()}) for task in tasks]
    if client is None and plan.packed is None:
        tasks = [replace(task, completed=completed[task.chain : task.chain + 1]) for task in tasks]
    if control is not None:
        control.rows = None if run_rows is None else (run_rows, completed)
        control.ready.set()
    bar = Progress(chains, config.tune + config.draws, progressbar)
    started = time.perf_counter()
    try:
        if client is not None:
            if plan.compiled:
                raise TypeError("a compiled target cannot be sent to a cluster; run it with cores= (threads)")
            pack_for_workers(target_fns, explicit=True)  # the same message as for worker processes
            outcomes = run_dask(tasks, client, control)
        elif plan.in_threads and (plan.cores > 1 or plan.compiled):
            # a compiled chain runs in a thread even alone: this thread then takes Ctrl-C at once and
            # stops it at its next call, however long its calls are
            preload_arviz()
            outcomes = run_threads(tasks, min(plan.cores, chains), bar, control)
        elif plan.packed is not None:
            extra: Dict[str, Any] = {} if writer is None else {"writer": None, "packed_writer": _pack_writer(writer)}
            outcomes = run_processes(
                [replace(task, target=None, packed_target=plan.packed, **extra) for task in tasks],
                min(plan.cores, chains), bar, run_file, control
            )
        else:
            preload_arviz()
            outcomes = run_serial(tasks, bar, control)
    finally:
        bar.close()
        if run_file is not None:
            run_file.remove()  # its arrays stay valid while referenced
    return Executed(outcomes.results, outcomes.interrupted, outcomes.failures, run_rows, time.perf_counter() - started)


def _pack_writer(writer: Any) -> bytes:
    """The store's writer for worker processes (a model's own functions travel with it, as the target does)."""
    try:
        import cloudpickle

        return bytes(cloudpickle.dumps(writer))
    except ImportError:
        return pickle.dumps(writer)
