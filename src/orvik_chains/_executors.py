"""Running the chain tasks: one after another here, in threads, in worker processes (rows in a mapped
file), or on a Dask cluster; each returns the chains' results and whether the run was interrupted."""

from __future__ import annotations

import contextlib
import os
import pickle
import sys
import time
from concurrent.futures import ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _engine
from ._chain_rows import make_row_file, new_rows
from ._chain_task import batched_tasks, run_chain_task
from ._config import EngineConfig
from ._model import ModelTarget
from ._background import RunControl
from ._progress import REPORT_FIELDS, Progress

def _report_of(counter: Any, chain: int) -> Sequence[float]:
    base = chain * REPORT_FIELDS
    return list(counter[base : base + REPORT_FIELDS])


def _poll(futures: List[Any], counter: Any, bar: Progress, interval: float, stop: Any,
          control: Optional[RunControl] = None, pause: Any = None) -> bool:
    """Feeds the bars from the shared counters until the futures finish, and passes a background run's
    pause on to the chains. On Ctrl-C or an abort: sets stop (the running chains end at their next
    report), cancels the chains not yet started, and returns True."""
    interrupted = False
    try:
        while not all(f.done() for f in futures):
            for c in range(len(futures)):
                bar.update(c, _report_of(counter, c))
            if control is not None:
                if control.abort.is_set():
                    raise KeyboardInterrupt
                _mirror(control.pause, pause)
            wait(futures, timeout=interval)
    except KeyboardInterrupt:
        interrupted = True
        stop.set()
        for f in futures:
            f.cancel()
    finally:
        for c in range(len(futures)):
            bar.update(c, _report_of(counter, c))
    return interrupted


def _stopped(futures: List[Any], stop: Any) -> bool:
    """An interrupt while the chains were being handed out: the running ones end at their next
    report, the rest never start."""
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


def _collect(futures: List[Any], interrupted: bool) -> List[Dict[str, Any]]:
    """The results of the futures that ran; after an interrupt, a second Ctrl-C stops waiting."""
    results: List[Dict[str, Any]] = []
    for f in futures:
        if f.cancelled():
            continue
        try:
            results.append(f.result(timeout=30))
        except KeyboardInterrupt:
            if not interrupted:
                raise
            break
        except BrokenProcessPool as err:
            if interrupted:
                continue  # a worker lost to the interrupt contributes nothing
            raise RuntimeError(
                "a worker process ended abruptly while running a chain (it crashed, ran out of memory, or could "
                f"not unpickle the target): {err}; run with cores=1 to see the error in this process"
            ) from err
    return results


def run_serial(tasks: List[Dict[str, Any]], bar: Progress,
               control: Optional[RunControl] = None) -> Tuple[List[Dict[str, Any]], bool]:
    results: List[Dict[str, Any]] = []
    for task in tasks:
        chain = task["start"].chain
        task = dict(task, keep_partial=True)
        task["progress"] = lambda *report, c=chain: bar.update(c, report)
        if control is not None:
            task.update(stop=control.abort, pause=control.pause)
        result = run_chain_task(task)
        results.append(result)
        if result["interrupted"]:
            return results, True
    return results, False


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


_HELD_INTERRUPTS: List[int] = []


def _hold_interrupt(signum: int, frame: Any) -> None:
    _HELD_INTERRUPTS.append(signum)


@contextlib.contextmanager
def _interrupts_held() -> Iterator[None]:
    """Ctrl-C while worker processes are forked can land in an at-fork hook (logging has one),
    whose exceptions Python prints and drops: the chains already sent would then run on with
    nobody stopping them. Here Ctrl-C is held and raised once the block is done."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    _HELD_INTERRUPTS.clear()
    signal.signal(signal.SIGINT, _hold_interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if _HELD_INTERRUPTS:
        _HELD_INTERRUPTS.clear()
        raise KeyboardInterrupt


def run_processes(tasks: List[Dict[str, Any]], cores: int, bar: Progress, run_file: Any,
                  control: Optional[RunControl] = None) -> Tuple[List[Dict[str, Any]], bool]:
    """The chains in worker processes; with run_file (a RowFile) they write their rows into it."""
    import multiprocessing

    counter = multiprocessing.Array("d", len(tasks) * REPORT_FIELDS, lock=False)
    stop = multiprocessing.Event()
    pause = multiprocessing.Event()
    # a background run's workers ignore Ctrl-C in the terminal: only its handle's abort ends it
    shielded = control is not None
    pool = ProcessPoolExecutor(max_workers=cores, initializer=_init_worker,
                               initargs=(counter, stop, pause, os.getpid(), shielded))
    futures: List[Any] = []
    try:
        where = None if run_file is None else (run_file.where, len(tasks))
        # Ctrl-C in a terminal reaches the workers too; an interrupt of this process alone (a
        # notebook's "interrupt kernel", kill -INT) reaches them through stop, also one that comes
        # before the polling starts (else shutdown would wait for chains nobody stops)
        try:
            with _interrupts_held():  # the first submit forks the workers
                for task in tasks:
                    futures.append(pool.submit(_run_chain_in_worker, dict(task, keep_partial=True, rows_file=where)))
            preload_arviz()  # after the workers are forked: a fork must not copy a held import lock
        except KeyboardInterrupt:
            interrupted = _stopped(futures, stop)
        else:
            interrupted = _poll(futures, counter, bar, 0.2, stop, control, pause)
        if interrupted:
            # a chain inside a long call of the target sees stop only when the call returns: its
            # finished rows are in the file (or the store), so the worker is ended instead of awaited
            wait(futures, timeout=0.5)
            if not all(f.done() for f in futures) and (run_file is not None or "packed_writer" in tasks[0]):
                _end_workers(pool)
        results = _collect(futures, interrupted)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    if run_file is not None:
        results = _rows_from_file(results, run_file, tasks)
    return results, interrupted or any(r["interrupted"] for r in results)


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


def _end_workers(pool: ProcessPoolExecutor) -> None:
    """Kills the pool's workers: the executor offers no public way to end a task that is running
    (its processes are a private attribute; without it the workers end at shutdown as before)."""
    for process in list((getattr(pool, "_processes", None) or {}).values()):
        try:
            process.kill()
        except (OSError, ValueError):
            pass


def _rows_from_file(results: List[Dict[str, Any]], run_file: Any, tasks: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """Every chain's rows from the run's file; a chain that sent nothing back (ended by an
    interrupt, or never started) counts the rows it finished, with no end state."""
    by_chain = {r["chain"]: r for r in results}
    out = []
    for task in tasks:
        chain = task["start"].chain
        completed = int(run_file.completed[chain])
        result = by_chain.get(chain)
        if result is None:
            if completed == 0:
                continue
            result = {"chain": chain, "state": None, "interrupted": True, "completed": completed, "in_place": True}
        result["buffers"] = {k: v[chain] for k, v in run_file.rows.items()}
        out.append(result)
    return out


def run_threads(tasks: List[Dict[str, Any]], cores: int, bar: Progress,
                control: Optional[RunControl] = None) -> Tuple[List[Dict[str, Any]], bool]:
    import threading
    from concurrent.futures import ThreadPoolExecutor

    counter = [0.0] * (len(tasks) * REPORT_FIELDS)
    # only the main thread receives Ctrl-C: the chains in the other threads learn of it from stop
    stop = threading.Event()
    pause = None if control is None else control.pause

    def run(task: Dict[str, Any]) -> Dict[str, Any]:
        return run_chain_task(dict(task, keep_partial=True, counter=counter, stop=stop, pause=pause))

    futures: List[Any] = []
    pool = ThreadPoolExecutor(max_workers=cores)
    stuck = False
    try:
        try:
            for task in tasks:
                futures.append(pool.submit(run, task))
        except KeyboardInterrupt:  # before the polling: the chains already running must stop too
            interrupted = _stopped(futures, stop)
        else:
            interrupted = _poll(futures, counter, bar, 0.1, stop, control, pause)
        if interrupted and all("buffers" in task and "completed" in task for task in tasks):
            # A chain inside a long call of the target sees stop only when the call returns; its
            # finished rows are in the run's arrays already, so it is not waited for (a compiled
            # call of 15 s cost every draw of the run). Its thread ends when the call returns.
            wait(futures, timeout=_STOP_GRACE)
            stuck = not all(f.done() for f in futures)
            results = _collect([f for f in futures if f.done()], interrupted)
            results += [_rows_so_far(task) for f, task in zip(futures, tasks) if not f.done()]
            results = [r for r in results if r["completed"] > 0 or r["state"] is not None]
        else:
            results = _collect(futures, interrupted)
    finally:
        pool.shutdown(wait=not stuck, cancel_futures=True)
    return results, interrupted or any(r["interrupted"] for r in results)


# how long an interrupted run waits for its chains to reach their next check before it keeps what
# they finished without them
_STOP_GRACE = 1.0


def _rows_so_far(task: Dict[str, Any]) -> Dict[str, Any]:
    """A chain still running after an interrupt, as far as it is: the rows it finished, in place in
    the run's arrays, with no end state."""
    return {"chain": task["start"].chain, "state": None, "interrupted": True, "buffers": task["buffers"],
            "completed": int(task["completed"][0]), "in_place": True}


_WORKER_COUNTER: Any = None
_WORKER_STOP: Any = None
_WORKER_PAUSE: Any = None


def _init_worker(counter: Any, stop: Any, pause: Any, parent: int, shielded: bool) -> None:
    global _WORKER_COUNTER, _WORKER_STOP, _WORKER_PAUSE
    _WORKER_COUNTER = counter
    _WORKER_STOP = stop
    _WORKER_PAUSE = pause
    import signal

    if shielded:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    elif signal.getsignal(signal.SIGINT) is _hold_interrupt:  # forked while the parent held Ctrl-C
        signal.signal(signal.SIGINT, signal.default_int_handler)
    _exit_with_parent(parent)


def _exit_with_parent(parent: int) -> None:
    """A worker must not outlive the process that started it (killed, crashed): on Linux the kernel
    ends it with its parent; elsewhere, and for a parent gone before that took hold, a watcher
    thread looks every second."""
    import signal
    import threading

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


def _run_chain_in_worker(task: Dict[str, Any]) -> Dict[str, Any]:
    task["target"] = pickle.loads(task.pop("packed_target"))
    if "packed_writer" in task:
        task["writer"] = pickle.loads(task.pop("packed_writer"))
    task["counter"] = _WORKER_COUNTER
    task["stop"] = _WORKER_STOP
    task["pause"] = _WORKER_PAUSE
    return run_chain_task(task)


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


def run_dask(tasks: List[Dict[str, Any]], client: Any,
             control: Optional[RunControl] = None) -> Tuple[List[Dict[str, Any]], bool]:
    import uuid

    from distributed import Event

    name = f"orvik-chains-stop-{uuid.uuid4().hex}"
    event = Event(name, client=client)
    pause_name = f"orvik-chains-pause-{uuid.uuid4().hex}"
    pause = Event(pause_name, client=client) if control is not None else None
    futures: List[Any] = []
    try:
        # inside the try: an interrupt while the chains are handed out stops those already sent
        for task in tasks:
            futures.append(client.submit(run_chain_task, dict(
                task, keep_partial=True, stop=_ClusterFlag(name),
                pause=None if pause is None else _ClusterFlag(pause_name, sticky=False)), pure=False))
        while control is not None and not all(f.done() for f in futures):
            if control.abort.is_set():
                raise KeyboardInterrupt
            _mirror(control.pause, pause)
            time.sleep(0.2)
        return list(client.gather(futures)), False
    except KeyboardInterrupt:
        # the running chains stop at their next look at the event and return their finished draws
        event.set()
        if pause is not None:
            pause.clear()
        results = []
        deadline = time.monotonic() + 10
        for f in futures:
            try:
                results.append(f.result(timeout=max(0.1, deadline - time.monotonic())))
            except Exception:  # a chain that could not report back contributes nothing
                f.cancel()
        return results, True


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
    """What running the chains gave: each chain's result, whether the run was interrupted, the run's
    arrays when every chain wrote its rows into them, and the seconds it took."""

    results: List[Dict[str, Any]]
    interrupted: bool
    run_rows: Optional[Dict[str, NDArray[Any]]]
    seconds: float


def execute(tasks: List[Dict[str, Any]], plan: Execution, config: EngineConfig, target_starts: NDArray[np.float64],
            progressbar: Any, client: Any, writer: Any = None, control: Optional[RunControl] = None) -> Executed:
    """Runs the tasks as planned, each chain writing its rows once: into the run's arrays (in worker
    processes a mapped file), or with a store a block at a time into the store. A background run's
    control is told where the rows are, so that its handle can show them while they are drawn."""
    chains = len(tasks)
    n_vals = target_starts.shape[1]
    target_fns = tasks[0]["target"]
    if plan.batched is not None:
        tasks = batched_tasks(tasks, plan.batched, plan.in_threads and client is None and plan.cores > 1, target_starts)
    run_file = None
    run_rows: Optional[Dict[str, NDArray[Any]]] = None
    completed = np.zeros(chains, dtype=np.int64)
    if writer is not None:
        tasks = [dict(task, writer=writer) for task in tasks]
    elif client is None and plan.packed is not None:
        run_file = make_row_file(chains, config.n_rows, n_vals, inherit=_workers_are_forked())
        if run_file is not None:
            run_rows, completed = run_file.rows, run_file.completed
    elif client is None:
        run_rows = new_rows(chains, config.n_rows, n_vals)
        tasks = [dict(task, buffers={k: v[task["start"].chain] for k, v in run_rows.items()}) for task in tasks]
    if client is None and plan.packed is None:
        tasks = [dict(task, completed=completed[task["start"].chain : task["start"].chain + 1]) for task in tasks]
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
            results, interrupted = run_dask(tasks, client, control)
        elif plan.in_threads and plan.cores > 1:
            preload_arviz()
            results, interrupted = run_threads(tasks, min(plan.cores, chains), bar, control)
        elif plan.packed is not None:
            extra = {} if writer is None else {"writer": None, "packed_writer": _pack_writer(writer)}
            results, interrupted = run_processes(
                [dict(task, target=None, packed_target=plan.packed, **extra) for task in tasks],
                min(plan.cores, chains), bar, run_file, control
            )
        else:
            preload_arviz()
            results, interrupted = run_serial(tasks, bar, control)
    finally:
        bar.close()
        if run_file is not None:
            run_file.remove()  # its arrays stay valid while referenced
    return Executed(results, interrupted, run_rows, time.perf_counter() - started)


def _pack_writer(writer: Any) -> bytes:
    """The store's writer for worker processes (a model's own functions travel with it, as the target does)."""
    try:
        import cloudpickle

        return bytes(cloudpickle.dumps(writer))
    except ImportError:
        return pickle.dumps(writer)
