"""Several NUTS chains with warm-up, sample statistics, diagnostics and ArviZ output."""

from __future__ import annotations

import json
import math
import numbers
import os
import pickle
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Protocol, Sequence, Tuple, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from ._bounds import Bounds, bounds_from_json, parse_bounds
from ._chain_rows import STAT_DTYPES as _STAT_DTYPES
from ._chain_rows import chain_rows, make_row_file, new_rows
from ._progress import Progress as _Progress
from ._model import ModelTarget
from ._config import ChainStart, EngineConfig, WarmupSchedule, metric_from_json, metric_to_json

__all__ = ["sample", "SampleResult", "ChainsResult", "SamplingWarning", "METRICS", "STAT_NAMES"]

METRICS = ("auto", "diag_grad", "diag", "low_rank", "dense", "identity")
# ArviZ's standard names of the sample statistics
STAT_NAMES = ("lp", "acceptance_rate", "step_size", "tree_depth", "n_steps", "diverging", "energy", "energy_error",
              "max_energy_error", "perf_counter_diff")
_STATE_ATTR = "orvik_chains_state"

class _DefaultSeed(int):
    """0, as the default: sample tells it from a seed the caller gave."""


class _DefaultMetric(str):
    """"auto", as the default: sample tells it from a metric the caller gave."""


_DEFAULT_SEED = _DefaultSeed(0)
_DEFAULT_METRIC = _DefaultMetric("auto")

LogpAndGrad = Callable[[NDArray[np.float64]], Tuple[float, ArrayLike]]
LogDensity = Callable[[NDArray[np.float64]], float]
Gradient = Callable[[NDArray[np.float64]], ArrayLike]


class SamplingWarning(RuntimeWarning):
    """A run whose draws should not be trusted as they are (divergences, R-hat, ESS, tree depth)."""


class SampleResult(Protocol):
    """What :func:`sample` returns: an ``arviz.InferenceData`` (a :class:`ChainsResult` where ArviZ
    is not installed). Both have these groups: ``posterior`` (name -> (chain, draw, *shape)),
    ``sample_stats``, and the ``attrs`` that continue a run."""

    @property
    def posterior(self) -> Any: ...

    @property
    def sample_stats(self) -> Any: ...

    @property
    def attrs(self) -> Dict[str, Any]: ...


@dataclass
class ChainsResult:
    """The result of :func:`sample` when ArviZ is not installed.

    Attributes
    ----------
    posterior : dict
        Parameter name to an array of shape ``(chain, draw, *shape)``.
    sample_stats : dict
        Statistic name (see ``STAT_NAMES``) to an array of shape ``(chain, draw)``.
    warmup_posterior, warmup_sample_stats : dict
        The same for the warm-up iterations, when ``save_warmup=True`` (else empty).
    attrs : dict
        What :func:`sample` needs to continue the run (``init=result``).
    """

    posterior: Dict[str, NDArray[Any]]
    sample_stats: Dict[str, NDArray[Any]]
    warmup_posterior: Dict[str, NDArray[Any]] = field(default_factory=dict)
    warmup_sample_stats: Dict[str, NDArray[Any]] = field(default_factory=dict)
    attrs: Dict[str, Any] = field(default_factory=dict)


# --------------------------------------------------------------------------------------------
# argument checks


def _count(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _resolve_target(
    logp_and_grad: Optional[LogpAndGrad],
    log_density: Optional[LogDensity],
    grad_log_density: Optional[Gradient],
) -> Dict[str, Any]:
    if logp_and_grad is not None:
        if log_density is not None or grad_log_density is not None:
            raise TypeError("give either logp_and_grad, or log_density and grad_log_density, not both")
        if not callable(logp_and_grad) and not isinstance(logp_and_grad, tuple):
            raise TypeError("logp_and_grad must be callable: x -> (log density, gradient)")
        return {"logp_and_grad": logp_and_grad, "log_density": None, "grad_log_density": None}
    if log_density is None or grad_log_density is None:
        raise TypeError("sample needs logp_and_grad, or both log_density and grad_log_density")
    for fn in (log_density, grad_log_density):
        if not callable(fn) and not isinstance(fn, tuple):
            raise TypeError("log_density and grad_log_density must be callable")
    return {"logp_and_grad": None, "log_density": log_density, "grad_log_density": grad_log_density}


# enough halvings to bring a jitter of 0.5 down to a scale of 1e-17
_JITTER_HALVINGS = 60


def _log_density_at(target: Mapping[str, Any], x: NDArray[np.float64]) -> float:
    """The log density at x where it and its gradient are finite, else -inf."""
    logp, grad = _engine.evaluate(target["logp_and_grad"], target["log_density"], target["grad_log_density"], x)
    return float(logp) if math.isfinite(logp) and bool(np.all(np.isfinite(grad))) else -math.inf


def _finite_at(target: Mapping[str, Any], x: NDArray[np.float64]) -> bool:
    """One evaluation before sampling (compiled or not, through the engine's own conversions, which
    refuse a gradient of the wrong length): are the log density and the gradient finite at x?"""
    return _log_density_at(target, x) > -math.inf


def _acceptable(logp: float, floor: float) -> bool:
    return logp > -math.inf and logp >= floor


def _starts(
    target: Mapping[str, Any], x0: Any, chains: int, seed_words: Sequence[int], bounds_arg: Any, var_names: Any
) -> Tuple[NDArray[np.float64], Optional[Bounds]]:
    """One starting point per chain, on the chains' (unbounded) scale, and the parsed bounds:
    x0 jittered, one row of x0 per chain, or x0(Generator). With bounds, x0 is on the bounded scale
    and the jitter is applied on the unbounded one."""
    if callable(x0):
        rows = []
        for c in range(chains):
            rng = np.random.default_rng([*seed_words, c, 1])
            rows.append(np.asarray(x0(rng), dtype=np.float64).reshape(-1))
        given = np.stack(rows)
    else:
        given = np.asarray(x0, dtype=np.float64)
        if given.ndim == 2 and given.shape[0] != chains:
            raise ValueError(f"x0 has {given.shape[0]} rows but there are {chains} chains (one start per chain)")
        if given.ndim not in (1, 2):
            raise ValueError(f"x0 must be one start (1-D), one start per chain (2-D) or a callable; got {given.ndim}-D")
    if given.shape[-1] == 0:
        raise ValueError("x0 must hold at least one value")
    if not np.all(np.isfinite(given)):
        raise ValueError("x0 must hold only finite values")
    if given.ndim == 2 and given.shape[0] != chains:
        raise ValueError(f"x0 gave {given.shape[0]} starts for {chains} chains")
    variables = _variables(var_names, given.shape[-1])  # refused here, before any evaluation
    if isinstance(bounds_arg, Mapping):
        bounds_arg = _bounds_by_name(bounds_arg, variables)
    bounds = parse_bounds(bounds_arg, given.shape[-1])

    def unbounded(x: NDArray[np.float64], what: str) -> NDArray[np.float64]:
        return x.copy() if bounds is None else bounds.to_unbounded(x, what)

    def bounded(y: NDArray[np.float64]) -> NDArray[np.float64]:
        return y if bounds is None else bounds.to_bounded(y)

    starts = np.empty((chains, given.shape[-1]))
    checked: List[int] = []  # chains whose start was checked already
    if given.ndim == 1:
        centre = unbounded(given, "x0")
        # The jitter must suit the target's scale, which x0 alone does not show: it is halved until
        # the log density there is finite and no more than the dimension below its value at x0 (the
        # typical set lies about half the dimension below the mode). A target of scale 1e-15 so gets
        # starts 1e-15 apart, where a fixed jitter would start its chains 1e14 scales out.
        centre_logp = _log_density_at(target, bounded(centre))
        floor = centre_logp - max(1.0, float(given.size)) if math.isfinite(centre_logp) else -math.inf
        for c in range(chains):
            rng = np.random.default_rng([*seed_words, c, 1])
            jitter = rng.uniform(-0.5, 0.5, given.size)
            for _ in range(_JITTER_HALVINGS):
                candidate = centre + jitter
                point = bounded(candidate)
                if np.all(np.isfinite(point)) and _acceptable(_log_density_at(target, point), floor):
                    checked.append(c)
                    break
                jitter /= 2
            else:
                candidate = centre
            starts[c] = candidate
    else:
        for c in range(chains):
            starts[c] = unbounded(given[c], f"x0 of chain {c}")
    for c in range(chains):
        if c in checked:
            continue
        point = bounded(starts[c])
        if not _finite_at(target, point):
            raise ValueError(
                f"the log density or its gradient is not finite at the start of chain {c}: {point.tolist()}"
            )
    return starts, bounds


def _bounds_by_name(bounds: Mapping[str, Any], variables: List[Tuple[str, Tuple[int, ...]]]) -> List[Any]:
    """{name: (low, high)}: one pair for every value of that variable; the others are open."""
    known = {name for name, _ in variables}
    unknown = [name for name in bounds if name not in known]
    if unknown:
        raise ValueError(f"bounds names {unknown}, which are not among the parameters {sorted(known)}")
    pairs: List[Any] = []
    for name, shape in variables:
        pairs.extend([bounds.get(name, (None, None))] * int(np.prod(shape, dtype=np.int64)))
    return pairs


def _warn_if_gradient_disagrees(target: Mapping[str, Any], starts: NDArray[np.float64], seed_words: Sequence[int]) -> None:
    """Two extra evaluations per start: the gradient along a random direction against a finite
    difference. A wrong gradient otherwise shows only as slow, biased chains."""
    from ._gradient_check import directional_mismatch

    for c in range(starts.shape[0]):
        found = directional_mismatch(target, starts[c], np.random.default_rng([*seed_words, c, 2]))
        if found is not None:
            analytic, numeric, rel = found
            name = "logp_and_grad" if target["logp_and_grad"] is not None else "grad_log_density"
            warnings.warn(
                f"the gradient from {name} disagrees with the log density at the start of chain {c}: along a "
                f"random direction it gives {analytic:.6g} where finite differences give {numeric:.6g} (relative "
                f"disagreement {rel:.1e}); check the gradient with orvik_chains.check_gradient(target, x)",
                SamplingWarning,
                stacklevel=3,
            )
            return


def _variables(var_names: Any, n_vals: int) -> List[Tuple[str, Tuple[int, ...]]]:
    """(name, shape) of each variable, in the order of the parameter vector."""
    if var_names is None:
        return [("x", (n_vals,))]
    if isinstance(var_names, Mapping):
        out = []
        for key, value in var_names.items():
            sizes = value if isinstance(value, (tuple, list)) else (value,)
            for size in sizes:
                if isinstance(size, bool) or not isinstance(size, numbers.Integral):
                    raise TypeError(f"var_names[{key!r}]: sizes must be integers, got {size!r}")
                if size < 1:
                    raise ValueError(f"var_names[{key!r}]: sizes must be at least 1, got {size}")
            out.append((str(key), tuple(int(size) for size in sizes)))
    elif isinstance(var_names, (list, tuple)) and all(isinstance(v, str) for v in var_names):
        out = [(v, ()) for v in var_names]
    else:
        raise TypeError("var_names must be None, a list of names (one per parameter) or a dict name -> shape")
    total = sum(int(np.prod(shape, dtype=np.int64)) for _, shape in out)
    if total != n_vals:
        raise ValueError(f"var_names describe {total} values but the parameter vector has {n_vals}")
    if len({name for name, _ in out}) != len(out):
        raise ValueError("var_names must not repeat a name")
    return out


# --------------------------------------------------------------------------------------------
# running chains


def _new_buffers(n_rows: int, n_vals: int) -> Dict[str, NDArray[Any]]:
    buffers: Dict[str, NDArray[Any]] = {"positions": np.zeros((n_rows, n_vals))}
    for name, dtype in _STAT_DTYPES.items():
        buffers[name] = np.zeros(n_rows, dtype=dtype)
    return buffers


# per chain, what the engine last reported: finished iterations, still tuning (1/0), divergences
# in this phase, step size, leapfrog steps per iteration
_REPORT_FIELDS = 5


def _batched_tasks(
    tasks: List[Dict[str, Any]], batched: Callable[[Any], Any], together: bool, starts: NDArray[np.float64]
) -> List[Dict[str, Any]]:
    """The tasks of a model that evaluates many points at a time: chains in threads (together)
    share one call per round; otherwise each chain calls alone. Either way the call has a row per
    chain and each chain reads its own row, so the draws do not depend on how the chains run.
    starts: the chains' starts on the target's scale."""
    if not callable(batched):
        raise TypeError(f"ModelTarget.batched must be callable: a (k, n) array to a (k, 1 + n) one, got {batched!r}")
    chains = len(tasks)
    n_vals = starts.shape[1]
    # compiles the call before any chain waits on it, and shows a failure here, once
    shape = (chains, n_vals + 1)
    first = np.asarray(batched(starts))
    if first.shape != shape:
        raise TypeError(f"the model's batched evaluation returned shape {first.shape}, expected {shape}")
    if together:
        shared = _engine.Batch(batched, chains, n_vals)
        return [dict(task, target=shared) for task in tasks]

    def row_of(chain: int) -> Callable[[NDArray[np.float64]], Tuple[float, NDArray[np.float64]]]:
        points = np.empty((chains, n_vals))  # this chain's own, reused at every call

        def logp_and_grad(x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
            points[:] = x
            out = np.asarray(batched(points), dtype=np.float64)
            if out.shape != shape:
                raise RuntimeError(
                    f"the batched target must return a float array of shape {shape}: per row the log density, "
                    "then the gradient"
                )
            return float(out[chain, 0]), out[chain, 1:]

        return logp_and_grad

    return [dict(task, target=(row_of(task["start"].chain), None, None)) for task in tasks]


def _run_chain_task(task: Dict[str, Any]) -> Dict[str, Any]:
    """Runs one chain; returns its buffers, how many iterations finished, and its end state.

    task["stop"], when given, is an event-like object (is_set()) that ends the chain as Ctrl-C
    would: it is looked at before the chain starts and at every progress report (a few times a
    second), which is how chains in threads, worker processes and on a cluster learn of an
    interrupt that only the main thread of the main process received."""
    config: EngineConfig = task["config"]
    start: ChainStart = task["start"]
    stop = task.get("stop")
    if stop is not None and stop.is_set():
        # queued when the run was interrupted: never started, nothing to send back
        return {"chain": start.chain, "buffers": _new_buffers(0, start.position.size), "state": None,
                "interrupted": True, "completed": 0}
    n_rows = (config.tune if config.save_warmup else 0) + config.draws
    rows_file = task.get("rows_file")  # (path, chains): the run's file, mapped by the parent too
    in_place = rows_file is not None or task.get("buffers") is not None
    if rows_file is not None:
        buffers, completed = chain_rows(rows_file[0], rows_file[1], n_rows, start.position.size, start.chain)
    elif task.get("buffers") is not None:
        buffers, completed = task["buffers"], np.zeros(1, dtype=np.int64)
    else:
        buffers = _new_buffers(n_rows, start.position.size)
        completed = np.zeros(1, dtype=np.int64)
    counter = task.get("counter")
    progress = task.get("progress")
    out: Dict[str, Any] = {"chain": start.chain, "buffers": buffers, "state": None, "interrupted": False,
                           "completed": 0, "in_place": in_place}
    if counter is not None or stop is not None:
        base = start.chain * _REPORT_FIELDS
        forward = progress

        def record(done: int, tuning: bool, divergences: int, step_size: float, mean_steps: float) -> None:
            if counter is not None:
                counter[base : base + _REPORT_FIELDS] = [done, float(tuning), divergences, step_size, mean_steps]
            if forward is not None:
                forward(done, tuning, divergences, step_size, mean_steps)
            if stop is not None and stop.is_set():
                raise KeyboardInterrupt

        progress = record

    try:
        out["state"] = _engine.run_chain(task["target"], config, start, buffers, completed, progress)
    except KeyboardInterrupt:
        if not task.get("keep_partial", False):
            raise
        out["interrupted"] = True
        if not in_place:
            # only the finished rows travel back (from a worker they are pickled)
            rows = max(0, int(completed[0]) - (0 if config.save_warmup else config.tune))
            out["buffers"] = {k: v[:rows].copy() for k, v in buffers.items()}
    out["completed"] = int(completed[0])
    if rows_file is not None:
        out["buffers"] = None  # the parent reads them from its own mapping
    return out


def _report_of(counter: Any, chain: int) -> Sequence[float]:
    base = chain * _REPORT_FIELDS
    return list(counter[base : base + _REPORT_FIELDS])


def _poll(futures: List[Any], counter: Any, bar: _Progress, interval: float, stop: Any) -> bool:
    """Feeds the bars from the shared counters until the futures finish. On Ctrl-C: sets stop (the
    running chains end at their next report), cancels the chains not yet started, and returns True."""
    interrupted = False
    try:
        while not all(f.done() for f in futures):
            for c in range(len(futures)):
                bar.update(c, _report_of(counter, c))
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


def _run_serial(tasks: List[Dict[str, Any]], bar: _Progress) -> Tuple[List[Dict[str, Any]], bool]:
    results: List[Dict[str, Any]] = []
    for task in tasks:
        chain = task["start"].chain
        task = dict(task, keep_partial=True)
        task["progress"] = lambda *report, c=chain: bar.update(c, report)
        result = _run_chain_task(task)
        results.append(result)
        if result["interrupted"]:
            return results, True
    return results, False


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))  # the cores this process may use, not the machine's
    except AttributeError:
        return os.cpu_count() or 1


# libraries whose threads make a forked child deadlock-prone (JAX warns so itself)
_THREADED_RUNTIMES = ("jax", "torch", "tensorflow")


def _fork_unsafe() -> bool:
    """Worker processes are forked from this one; by default they are not, once a library that
    runs its own threads is loaded (start fresh interpreters instead would import the user's
    script again in every worker)."""
    return any(name in sys.modules for name in _THREADED_RUNTIMES)


def _pack_for_workers(target_fns: Any, explicit: bool) -> Optional[bytes]:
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


def _run_processes(tasks: List[Dict[str, Any]], cores: int, bar: _Progress,
                   run_file: Any) -> Tuple[List[Dict[str, Any]], bool]:
    """The chains in worker processes; with run_file (a RowFile) they write their rows into it."""
    import multiprocessing

    counter = multiprocessing.Array("d", len(tasks) * _REPORT_FIELDS, lock=False)
    stop = multiprocessing.Event()
    pool = ProcessPoolExecutor(max_workers=cores, initializer=_init_worker, initargs=(counter, stop, os.getpid()))
    try:
        where = None if run_file is None else (run_file.path, len(tasks))
        futures = [pool.submit(_run_chain_in_worker, dict(task, keep_partial=True, rows_file=where)) for task in tasks]
        _preload_arviz()  # after the workers are forked: a fork must not copy a held import lock
        # Ctrl-C in a terminal reaches the workers too; an interrupt of this process alone (a
        # notebook's "interrupt kernel", kill -INT) reaches them through stop
        interrupted = _poll(futures, counter, bar, 0.2, stop)
        if interrupted and run_file is not None:
            # a chain inside a long call of the target sees stop only when the call returns: its
            # finished rows are in the file, so the worker is ended instead of awaited
            wait(futures, timeout=0.5)
            if not all(f.done() for f in futures):
                _end_workers(pool)
        results = _collect(futures, interrupted)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    if run_file is not None:
        results = _rows_from_file(results, run_file, tasks)
    return results, interrupted or any(r["interrupted"] for r in results)


def _preload_arviz() -> None:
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


def _run_threads(tasks: List[Dict[str, Any]], cores: int, bar: _Progress) -> Tuple[List[Dict[str, Any]], bool]:
    import threading
    from concurrent.futures import ThreadPoolExecutor

    counter = [0.0] * (len(tasks) * _REPORT_FIELDS)
    # only the main thread receives Ctrl-C: the chains in the other threads learn of it from stop
    stop = threading.Event()

    def run(task: Dict[str, Any]) -> Dict[str, Any]:
        return _run_chain_task(dict(task, keep_partial=True, counter=counter, stop=stop))

    with ThreadPoolExecutor(max_workers=cores) as pool:
        futures = [pool.submit(run, task) for task in tasks]
        interrupted = _poll(futures, counter, bar, 0.1, stop)
        results = _collect(futures, interrupted)
    return results, interrupted or any(r["interrupted"] for r in results)


_WORKER_COUNTER: Any = None
_WORKER_STOP: Any = None


def _init_worker(counter: Any, stop: Any, parent: int) -> None:
    global _WORKER_COUNTER, _WORKER_STOP
    _WORKER_COUNTER = counter
    _WORKER_STOP = stop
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
    task["counter"] = _WORKER_COUNTER
    task["stop"] = _WORKER_STOP
    return _run_chain_task(task)


class _ClusterStop:
    """A stop flag that the chains on a Dask cluster can see: a distributed Event, looked at no more
    often than every 0.2 s (each look is a message to the scheduler)."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._event: Any = None
        self._last = 0.0
        self._set = False

    def is_set(self) -> bool:
        if self._set:
            return True
        now = time.monotonic()
        if now - self._last < 0.2:
            return False
        self._last = now
        if self._event is None:
            from distributed import Event

            self._event = Event(self.name)
        self._set = bool(self._event.is_set())
        return self._set

    def __getstate__(self) -> Dict[str, Any]:
        return {"name": self.name}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["name"])  # type: ignore[misc]


def _run_dask(tasks: List[Dict[str, Any]], client: Any) -> Tuple[List[Dict[str, Any]], bool]:
    import uuid

    from distributed import Event

    name = f"orvik-chains-stop-{uuid.uuid4().hex}"
    event = Event(name, client=client)
    futures = [
        client.submit(_run_chain_task, dict(task, keep_partial=True, stop=_ClusterStop(name)), pure=False)
        for task in tasks
    ]
    try:
        return list(client.gather(futures)), False
    except KeyboardInterrupt:
        # the running chains stop at their next look at the event and return their finished draws
        event.set()
        results = []
        deadline = time.monotonic() + 10
        for f in futures:
            try:
                results.append(f.result(timeout=max(0.1, deadline - time.monotonic())))
            except Exception:  # a chain that could not report back contributes nothing
                f.cancel()
        return results, True


# --------------------------------------------------------------------------------------------
# results


def _split(positions: NDArray[np.float64], variables: List[Tuple[str, Tuple[int, ...]]]) -> Dict[str, NDArray[Any]]:
    """(chain, draw, n_vals) -> name: (chain, draw, *shape)."""
    out: Dict[str, NDArray[Any]] = {}
    start = 0
    for name, shape in variables:
        size = int(np.prod(shape, dtype=np.int64))
        out[name] = positions[:, :, start : start + size].reshape(positions.shape[:2] + shape)
        start += size
    return out


def _keep_chains(completed_draws: List[int]) -> Tuple[List[int], int]:
    """After an interruption: the chains and the common length that keep the most draws."""
    order = sorted(range(len(completed_draws)), key=lambda c: -completed_draws[c])
    best_k, best_total = 0, 0
    for k in range(1, len(order) + 1):
        total = k * completed_draws[order[k - 1]]
        if total > best_total:
            best_k, best_total = k, total
    if best_total == 0:
        return [], 0
    keep = sorted(order[:best_k])
    return keep, completed_draws[order[best_k - 1]]


def _to_output(
    posterior: Dict[str, NDArray[Any]],
    stats: Dict[str, NDArray[Any]],
    warmup_posterior: Dict[str, NDArray[Any]],
    warmup_stats: Dict[str, NDArray[Any]],
    variables: List[Tuple[str, Tuple[int, ...]]],
    state: Dict[str, Any],
    model: Optional[ModelTarget] = None,
    group_attrs: Optional[Dict[str, Any]] = None,
    log_likelihood: bool = False,
) -> Any:
    # sample refused log_likelihood=True without a model that computes it
    pointwise = model.log_likelihood(posterior) if log_likelihood and model and model.log_likelihood else {}
    if model is not None and model.finish is not None:
        posterior = model.finish(posterior)
        if warmup_posterior:
            warmup_posterior = model.finish(warmup_posterior)
    attrs = {_STATE_ATTR: json.dumps(state), "sampler": "orvik_chains NUTS"}
    # the metric each chain ended with, and why (metric="auto" chooses during warm-up)
    attrs["metric"] = ", ".join(
        (c["metric"]["kind"] if c["metric"] else "unknown")
        + (f" (rank {len(c['metric']['values'])})" if c["metric"] and c["metric"]["kind"] == "low_rank" else "")
        for c in state["chains"]
    )
    attrs["metric_reason"] = "\n".join(f"chain {c['chain']}: {c['metric_reason']}" for c in state["chains"])
    try:
        import arviz as az
    except ImportError:
        warnings.warn(
            "ArviZ is not installed, so sample returns a plain ChainsResult and makes no R-hat or ESS checks; "
            'install the extra for InferenceData and diagnostics: pip install "orvik[arviz]"',
            UserWarning,
            stacklevel=3,
        )
        return ChainsResult(posterior, stats, warmup_posterior, warmup_stats, attrs)
    # the model's dims where it names them; else name_dim_0, name_dim_1, ...
    dims = {name: [f"{name}_dim_{i}" for i in range(np.ndim(values) - 2)] for name, values in posterior.items()}
    coords: Dict[str, Any] = {}
    kwargs: Dict[str, Any] = {}
    if model is not None:
        shown = set(posterior) | set(model.observed_data) | set(model.constant_data)
        dims.update({name: list(d) for name, d in model.dims.items() if name in shown})
        coords = dict(model.coords)
        if model.observed_data:
            kwargs["observed_data"] = model.observed_data
        if model.constant_data:
            kwargs["constant_data"] = model.constant_data
        if pointwise:
            kwargs["log_likelihood"] = pointwise
    if coords:
        kwargs["coords"] = coords
    if warmup_posterior:
        kwargs.update(warmup_posterior=warmup_posterior, warmup_sample_stats=warmup_stats, save_warmup=True)
    idata = az.from_dict(posterior=posterior, sample_stats=stats, dims=dims, attrs=attrs, **kwargs)
    for name in ("posterior", "sample_stats"):
        getattr(idata, name).attrs.update(group_attrs or {})
    return idata


def _state_of(result: Any) -> Dict[str, Any]:
    raw = (getattr(result, "attrs", None) or {}).get(_STATE_ATTR)
    if raw is None:
        group = getattr(result, "sample_stats", None)
        raw = None if group is None else group.attrs.get(_STATE_ATTR)
    if raw is None:
        raise ValueError("init must be the result of an earlier orvik_chains.sample call")
    try:
        state: Dict[str, Any] = json.loads(raw)
        chains = state["chains"]
        if not isinstance(chains, list) or not chains:
            raise ValueError("it holds no chains")
        for c in chains:
            if c["engine"] is None:
                raise ValueError(
                    "an interrupted run cannot be continued exactly; start a new run from its draws"
                )
            position = np.asarray(c["position"], dtype=np.float64)
            if position.ndim != 1 or position.size != len(chains[0]["position"]) or position.size == 0:
                raise ValueError("its chains' positions must be non-empty vectors of one length")
            if not isinstance(c["engine"], str):
                raise ValueError("a chain's engine state must be text")
            float(c["step_size"])
    except (KeyError, TypeError, ValueError) as err:
        raise ValueError(f"init: the stored state of the earlier run is not usable: {err}") from err
    return state


def _warn_diagnostics(
    positions: NDArray[np.float64],
    variables: List[Tuple[str, Tuple[int, ...]]],
    stats: Dict[str, NDArray[Any]],
    max_tree_depth: int,
    chains: int,
    labels: Optional[Mapping[str, str]] = None,
) -> None:
    n_div = int(stats["diverging"].sum())
    if n_div:
        warnings.warn(
            f"{n_div} divergent transitions after tuning: the draws may be biased; raise target_accept "
            "(for example 0.95), reparameterise the model, or, where the log density is -inf outside some "
            "bounds, give them as bounds= so that the chains never leave them",
            SamplingWarning,
            stacklevel=3,
        )
    at_limit = float(np.mean(stats["tree_depth"] >= max_tree_depth))
    if at_limit > 0:
        # a share that rounds to zero still says that some draws hit the limit
        share = f"{at_limit:.1%}" if at_limit >= 0.001 else "under 0.1%"
        warnings.warn(
            f"{share} of the draws reached max_tree_depth={max_tree_depth}: the trajectories were cut short; "
            "raise max_tree_depth or use a metric that matches the target's scales",
            SamplingWarning,
            stacklevel=3,
        )
    neck = _acceptance_against_density(stats)
    if neck < _NECK_CORRELATION:
        warnings.warn(
            f"the acceptance statistic falls where the log density is high (rank correlation {neck:.2f} over the "
            "kept draws): the step size suits most of the posterior but not a narrow, dense region such as a "
            "funnel's neck, which the chains then visit too rarely; the draws can be biased even without "
            "divergences or a high R-hat. Reparameterise (for example non-centred: x = mu + tau * z with z ~ "
            "N(0, 1)), or compare with a run at target_accept=0.99",
            SamplingWarning,
            stacklevel=3,
        )
    try:
        import scipy  # noqa: F401  (the rank normalisation needs its normal quantiles)
    except ImportError:
        return
    from ._diagnostics import worst_rhat_and_ess

    names = _coordinate_names(variables, labels)
    per_chain = positions.shape[1]
    if per_chain < _MIN_DRAWS_FOR_DIAGNOSTICS:
        warnings.warn(
            f"{per_chain} draws per chain are too few to estimate R-hat or the effective sample size (they need "
            f"at least {_MIN_DRAWS_FOR_DIAGNOSTICS} per chain), so neither was checked; draw more before trusting "
            "these draws",
            SamplingWarning,
            stacklevel=3,
        )
        return
    # coordinates whose draws are one value within every chain (or not finite) have no R-hat or ESS
    with np.errstate(invalid="ignore"):
        spread = np.ptp(positions, axis=1)  # (chain, value), without a temporary the size of the draws
    unusable = np.all(spread == 0, axis=0) | ~np.all(np.isfinite(spread), axis=0)
    if np.any(unusable):
        which = [names[i] for i in np.flatnonzero(unusable)[:5]] + (["..."] if np.count_nonzero(unusable) > 5 else [])
        warnings.warn(
            f"no R-hat or effective sample size could be computed for {', '.join(which)}: their draws are constant or "
            "not finite (chains that never moved, or parameters the log density ignores)",
            SamplingWarning,
            stacklevel=3,
        )
    usable = np.flatnonzero(~unusable)
    if usable.size == 0:
        return
    # only the usable coordinates (a copy only when some are left out)
    worst, worst_at, lowest, lowest_at = worst_rhat_and_ess(positions if usable.size == unusable.size
                                                            else positions[..., usable])
    worst_at, lowest_at = int(usable[worst_at]), int(usable[lowest_at])
    if chains > 1 and math.isfinite(worst) and not worst <= 1.01:
        warnings.warn(
            f"the largest R-hat is {worst:.3f} (above 1.01), for {names[worst_at]}: the chains have not "
            "mixed; run longer or check the model",
            SamplingWarning,
            stacklevel=3,
        )
    if math.isfinite(lowest) and not lowest >= 100 * chains:
        warnings.warn(
            f"the smallest bulk effective sample size is {lowest:.0f}, for {names[lowest_at]}, below the "
            f"{100 * chains} (100 per chain) that reliable estimates need; draw more",
            SamplingWarning,
            stacklevel=3,
        )


# Where the acceptance statistic and the log density are ranked against each other over the kept
# draws: smooth targets give about 0, heavy tails and logistic regressions +0.2 to +0.3 (acceptance
# falls in the tails), a centred hierarchy's or random walk's funnel -0.3 to -0.6 (it falls in the
# dense neck that the tuned step size does not fit; the stochastic-volatility model's posterior
# mean of its scale then came out 6 % high over many seeds without a divergence).
_NECK_CORRELATION = -0.15


def _acceptance_against_density(stats: Dict[str, NDArray[Any]]) -> float:
    """Spearman's rank correlation of the acceptance statistic and lp (0 when undefined)."""
    accept = np.asarray(stats["acceptance_rate"], dtype=np.float64).ravel()
    lp = np.asarray(stats["lp"], dtype=np.float64).ravel()
    if accept.size < 100 or not (np.all(np.isfinite(accept)) and np.all(np.isfinite(lp))):
        return 0.0
    if np.ptp(accept) == 0 or np.ptp(lp) == 0:
        return 0.0
    ranks = [np.argsort(np.argsort(v, kind="stable"), kind="stable").astype(np.float64) for v in (accept, lp)]
    return float(np.corrcoef(ranks[0], ranks[1])[0, 1])


# fewer draws per chain give R-hat and ESS estimates that mean nothing (R-hat 1e15 from 5 draws)
_MIN_DRAWS_FOR_DIAGNOSTICS = 50


def _coordinate_names(variables: List[Tuple[str, Tuple[int, ...]]], labels: Optional[Mapping[str, str]] = None) -> List[str]:
    """The name of each coordinate of the parameter vector: x[0], mu, theta[1, 2], ...; labels
    rename variables (a model's tau_log__ is "tau (log scale)")."""
    out: List[str] = []
    for name, shape in variables:
        name = (labels or {}).get(name, name)
        if shape == ():
            out.append(name)
        else:
            out.extend(f"{name}[{', '.join(map(str, idx))}]" for idx in np.ndindex(*shape))
    return out


def sample(
    logp_and_grad: Union[LogpAndGrad, ModelTarget, Any, None] = None,
    x0: Any = None,
    draws: int = 1000,
    tune: int = 1000,
    chains: Optional[int] = None,
    seed: Optional[int] = _DEFAULT_SEED,
    target_accept: float = 0.8,
    metric: str = _DEFAULT_METRIC,
    max_tree_depth: int = 10,
    cores: Optional[int] = None,
    progressbar: Union[bool, str] = True,
    var_names: Any = None,
    client: Any = None,
    *,
    log_density: Optional[LogDensity] = None,
    grad_log_density: Optional[Gradient] = None,
    init: Any = None,
    save_warmup: bool = False,
    max_rank: int = 10,
    warmup_schedule: Optional[WarmupSchedule] = None,
    bounds: Union[Sequence[Tuple[Optional[float], Optional[float]]], Mapping[str, Tuple[Optional[float], Optional[float]]], None] = None,
    compute_convergence_checks: bool = True,
    log_likelihood: bool = False,
) -> SampleResult:
    """Draw several NUTS chains with warm-up; return an ArviZ ``InferenceData``.

    Parameters
    ----------
    logp_and_grad : callable or ModelTarget
        ``logp_and_grad(x) -> (log density, gradient)`` for a 1-D float64 array ``x``; called
        exactly once per leapfrog step. Instead, ``log_density=`` and ``grad_log_density=`` may be
        given (two calls per step, the gradient first). Or a model made by :func:`from_jax` or
        :func:`from_pymc`, which names the variables and knows where to start.
    x0 : array_like or callable
        One start for all chains (1-D; each chain starts at a small uniform jitter of it), one
        start per chain (2-D, ``(chains, n)``), or a callable taking a ``numpy.random.Generator``
        and returning a 1-D start. Not needed with ``init`` or a model target.
    draws, tune : int
        Kept iterations per chain, and warm-up iterations before them (0 with ``init`` continues
        without a new warm-up).
    chains : int or None
        Number of chains (None: 4, or as many as ``init`` holds); each has its own random stream
        from ``seed`` and its number.
    seed : int or None
        Seed of all streams; the same seed gives the same draws whatever ``cores`` or ``client``.
        None draws a seed from the operating system.
    target_accept : float
        Mean acceptance statistic that the step size is tuned towards, in (0, 1). Raise it
        (0.9 to 0.99) when there are divergences.
    metric : {"auto", "diag_grad", "diag", "low_rank", "dense", "identity"}
        How warm-up estimates the inverse mass matrix. "auto" (the default) starts from the
        diagonal and decides at each update, from the draws and gradients seen so far and a fixed
        model of the cost of a gradient (never the clock, so the seed decides the draws), whether
        the diagonal suffices or a low-rank or dense correction pays for itself; ``idata.attrs["metric"]`` and ``["metric_reason"]`` say what it
        chose and why. "diag_grad": the ratio of the standard deviations of the draws and of their
        gradients per coordinate; "diag": regularised variances of the draws; "low_rank": diag_grad
        plus up to ``max_rank`` directions in which the target is more than twice as narrow or wide
        (O(n k) per leapfrog step); "dense": the full matrix from draws and gradients (O(n^2) per
        step); "identity": none.
    max_tree_depth : int
        A trajectory has at most ``2**max_tree_depth - 1`` leapfrog steps.
    cores : int or None
        How many chains run at once. None (the default): as many as there are chains and cores
        this process may use. Chains run in threads when the target runs without the interpreter
        (a compiled function, a PyMC model compiled with numba, a JAX model), else in worker
        processes, to which the target is sent with cloudpickle (lambdas and closures too; a
        target that cannot be sent runs its chains here, one after another, unless ``cores`` was
        given). Worker processes are forked from this one, so by default none are started once
        JAX, PyTorch or TensorFlow (which run threads of their own) are loaded. 1 runs the chains
        one after another in this process.
    progressbar : bool or "always"
        A bar per chain (tqdm when installed, else a status line) while attached to a terminal;
        ``"always"`` shows it anyway.
    var_names : None, list of str, or dict
        Names of the parameters: a list with one name per coordinate, or a dict name -> shape in
        the order of the parameter vector. None names the whole vector ``x``.
    client : dask.distributed.Client, optional
        Runs the chains as tasks on this cluster.
    init : InferenceData or ChainsResult, optional
        A finished run to continue: same metric, step size, positions and random streams.
    save_warmup : bool
        Also return the warm-up iterations (``warmup_posterior``, ``warmup_sample_stats``).
    max_rank : int
        The most directions a low-rank metric corrects.
    warmup_schedule : WarmupSchedule, optional
        When warm-up estimates the metric; by default a first estimate after 15 iterations, then
        at growing intervals, with the last tenth of the warm-up for the step size alone.
    bounds : sequence of (low, high) pairs, or dict, optional
        One pair per parameter, ``None`` (or an infinity) for an open side, as
        ``scipy.optimize.minimize`` takes them; or a dict variable name -> pair, applied to every
        value of that variable (names from ``var_names`` or the model). The target stays on the bounded scale; the chains
        move on an unbounded one (log for one side, log-odds for two) with the log-Jacobian added,
        and the draws come back on the bounded scale, never exactly on a bound. ``x0`` must lie
        strictly inside. The ``lp`` statistic is then the log density on the unbounded scale.

    Returns
    -------
    arviz.InferenceData or ChainsResult
        ``posterior`` with dims ``(chain, draw, ...)`` and ``sample_stats`` with ``lp``,
        ``acceptance_rate``, ``step_size``, ``tree_depth``, ``n_steps``, ``diverging``, ``energy``.
        Without ArviZ (``pip install "orvik[arviz]"``) a :class:`ChainsResult` of NumPy arrays.

    compute_convergence_checks : bool
        False skips the checks after sampling (divergences, R-hat, ESS, tree depth) and their warnings.
    log_likelihood : bool
        Add a ``log_likelihood`` group (each observation's log density per draw, for ``az.loo``
        and ``az.waic``); needs a model target that knows its observations (:func:`from_pymc`).

    A PyMC model may be given in place of ``logp_and_grad`` (it is compiled as by
    :func:`from_pymc`), and then a draw count as the second argument, as ``pm.sample`` takes it:
    ``sample(model, 500)``. :func:`orvik_chains.pymc.sample` takes ``pm.sample``'s keywords.

    Warns
    -----
    SamplingWarning
        After sampling: divergences, R-hat above 1.01, bulk ESS below 100 per chain, draws at the
        tree-depth limit. Also when Ctrl-C stopped the run; the finished draws are returned.
    """
    model: Optional[ModelTarget] = None
    if _is_pymc_model(logp_and_grad):
        # a PyMC model itself, as pm.sample takes it: sample(model, 500) draws 500
        if isinstance(x0, numbers.Integral) and not isinstance(x0, bool):
            if draws != 1000:
                raise TypeError("draws given twice: as the second argument and as draws=")
            draws, x0 = int(x0), None
        from ._pymc import from_pymc

        logp_and_grad = from_pymc(logp_and_grad)
    if isinstance(logp_and_grad, ModelTarget):
        model = logp_and_grad
        if model.check is not None:
            model.check()
        if var_names is not None:
            raise TypeError("var_names cannot be given with a model target: the model names its variables")
        logp_and_grad = model.logp_and_grad
    if log_likelihood and (model is None or model.log_likelihood is None):
        raise TypeError("log_likelihood=True needs a model target that knows its observations (from_pymc)")
    target = _resolve_target(cast(Optional[LogpAndGrad], logp_and_grad), log_density, grad_log_density)
    draws = _count("draws", draws, 1)
    tune = _count("tune", tune, 0)
    max_tree_depth = _count("max_tree_depth", max_tree_depth, 1)
    if max_tree_depth > 30:
        raise ValueError(f"max_tree_depth must be at most 30 (2**30 leapfrog steps per draw), got {max_tree_depth}")
    if not isinstance(target_accept, numbers.Real) or not 0.0 < float(target_accept) < 1.0:
        raise ValueError(f"target_accept must lie strictly between 0 and 1, got {target_accept!r}")
    max_rank = _count("max_rank", max_rank, 1)
    if warmup_schedule is not None and not isinstance(warmup_schedule, WarmupSchedule):
        raise TypeError("warmup_schedule must be an orvik_chains.WarmupSchedule or None")
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(repr(m) for m in METRICS)}; got {metric!r}")
    if cores is not None:
        cores = _count("cores", cores, 1)
    if client is not None and cores is not None and cores > 1:
        raise ValueError("give either cores or client, not both")

    previous: Optional[Dict[str, Any]] = None
    if init is not None:
        previous = _state_of(init)
        # the run continues where its chains ended: neither their number nor their starts can change
        if chains is not None and chains != len(previous["chains"]):
            raise ValueError(
                f"init holds {len(previous['chains'])} chains but chains={chains} was given; leave chains out to "
                "continue them all"
            )
        if x0 is not None:
            raise ValueError("x0 cannot be given with init: the chains continue from where they ended")
        if seed is not _DEFAULT_SEED and seed != previous.get("seed"):
            raise ValueError(
                f"seed={seed!r} cannot be given with init: the chains continue their own random streams (of seed "
                f"{previous.get('seed')!r}); leave seed out, or start a new run for new streams"
            )
        if metric is not _DEFAULT_METRIC and tune == 0 and metric != previous.get("metric"):
            raise ValueError(
                f"metric={metric!r} has no effect with init and tune=0: the chains keep the metric they ended with "
                f"(warm-up with {previous.get('metric')!r}); give tune > 0 to estimate a {metric!r} metric anew"
            )
        chains = len(previous["chains"])
        if metric is _DEFAULT_METRIC and isinstance(previous.get("metric"), str):
            metric = previous["metric"]
    chains = _count("chains", 4 if chains is None else chains, 1)

    if seed is None:
        seed = int(np.random.SeedSequence().entropy) % (2**63)
    seed = _count("seed", seed, 0)
    if seed >= 2**64:
        raise ValueError(f"seed must be below 2**64, got {seed}")
    seed_words = [seed & 0xFFFFFFFF, seed >> 32]

    parsed_bounds: Optional[Bounds]
    if previous is not None:
        # positions are stored on the chains' (unbounded) scale, with the bounds they were drawn under
        starts = np.array([c["position"] for c in previous["chains"]], dtype=np.float64)
        parsed_bounds = bounds_from_json(previous.get("bounds"))
        if bounds is not None:
            if isinstance(bounds, Mapping):
                bounds = _bounds_by_name(bounds, _variables(var_names if model is None else dict(model.variables),
                                                            starts.shape[1]))
            given = parse_bounds(bounds, starts.shape[1])
            if (given is None) != (parsed_bounds is None) or (
                given is not None
                and parsed_bounds is not None
                and not (np.array_equal(given.lower, parsed_bounds.lower) and np.array_equal(given.upper, parsed_bounds.upper))
            ):
                raise ValueError("bounds differ from those of the run given as init; leave bounds out to keep them")
        for c in range(chains):
            at = starts[c] if parsed_bounds is None else parsed_bounds.to_bounded(starts[c])
            if not _finite_at(target, at):
                raise ValueError(f"the log density or its gradient is not finite at the position chain {c} ended at")
    else:
        if x0 is None and model is not None:
            x0 = model.initial_point
        elif model is not None and not callable(x0):
            size = sum(int(np.prod(shape, dtype=np.int64)) for _, shape in model.variables)
            given_size = np.shape(x0)[-1] if np.ndim(x0) > 0 else 1
            if given_size != size:
                described = ", ".join(f"{name} {tuple(shape)}" for name, shape in model.variables)
                raise ValueError(f"x0 has {given_size} values per start but the model has {size} ({described})")
        if x0 is None:
            raise TypeError("sample needs x0 (or init=an earlier result)")
        starts, parsed_bounds = _starts(target, x0, chains, seed_words, bounds, var_names if model is None else dict(model.variables))
    n_vals = starts.shape[1]
    variables = _variables(var_names if model is None else dict(model.variables), n_vals)
    target_starts = starts if parsed_bounds is None else parsed_bounds.to_bounded(starts)
    _warn_if_gradient_disagrees(target, target_starts, seed_words)

    config = EngineConfig(
        tune=tune,
        draws=draws,
        target_accept=float(target_accept),
        max_tree_depth=max_tree_depth,
        metric=metric,
        seed=seed,
        max_rank=max_rank,
        schedule=warmup_schedule,
        save_warmup=bool(save_warmup),
        lower=None if parsed_bounds is None else parsed_bounds.lower,
        upper=None if parsed_bounds is None else parsed_bounds.upper,
    )
    target_fns = (target["logp_and_grad"], target["log_density"], target["grad_log_density"])
    tasks = []
    for c in range(chains):
        start = ChainStart(chain=c, position=starts[c])
        if previous is not None:
            stored = previous["chains"][c]
            start = ChainStart(
                chain=c,
                position=starts[c],
                engine=stored["engine"],
                step_size=float(stored["step_size"]),
                metric=metric_from_json(stored.get("metric", stored.get("inv_metric"))),
                metric_reason=str(stored.get("metric_reason", "")),
            )
        _engine.check_start(start)  # the engine state, step size and metric, before any chain runs
        tasks.append({"target": target_fns, "config": config, "start": start})

    compiled = _engine.is_compiled(target["logp_and_grad"], target["log_density"], target["grad_log_density"])
    batched = None if model is None else model.batched
    # by default the chains run in parallel on the available cores: in threads when the target
    # runs without the interpreter (compiled, or a model that allows it), else in worker processes
    chosen_cores = cores
    if cores is None and model is not None and model.default_cores is not None:
        cores = model.default_cores
    if cores is None and batched is not None and client is None:
        cores = chains  # a thread per chain: they mostly wait for the one call of each round
    if cores is None:
        cores = 1 if client is not None else min(chains, _available_cores())
    in_threads = compiled or (model is not None and model.threads)
    if batched is not None:
        tasks = _batched_tasks(tasks, batched, in_threads and client is None and cores > 1, target_starts)
    if chosen_cores is None and not in_threads and _fork_unsafe():
        cores = 1
    packed: Optional[bytes] = None
    if client is None and cores > 1 and not in_threads:
        packed = _pack_for_workers(target_fns, explicit=chosen_cores is not None)
        if packed is None:
            cores = 1  # the default, with a target that cannot travel: one chain after another here
    # every chain writes its rows once into the run's arrays (in worker processes: a mapped file)
    n_rows = (tune if save_warmup else 0) + draws
    run_file = None
    run_rows: Optional[Dict[str, NDArray[Any]]] = None
    if client is None and packed is not None:
        run_file = make_row_file(chains, n_rows, n_vals)
        run_rows = None if run_file is None else run_file.rows
    elif client is None:
        run_rows = new_rows(chains, n_rows, n_vals)
        tasks = [dict(task, buffers={k: v[task["start"].chain] for k, v in run_rows.items()}) for task in tasks]
    bar = _Progress(chains, tune + draws, progressbar)
    started = time.perf_counter()
    try:
        if client is not None:
            if compiled:
                raise TypeError("a compiled target cannot be sent to a cluster; run it with cores= (threads)")
            _pack_for_workers(target_fns, explicit=True)  # the same message as for worker processes
            results, interrupted = _run_dask(tasks, client)
        elif in_threads and cores > 1:
            _preload_arviz()
            results, interrupted = _run_threads(tasks, min(cores, chains), bar)
        elif packed is not None:
            results, interrupted = _run_processes(
                [dict(task, target=None, packed_target=packed) for task in tasks], min(cores, chains), bar, run_file
            )
        else:
            _preload_arviz()
            results, interrupted = _run_serial(tasks, bar)
    finally:
        bar.close()
        if run_file is not None:
            run_file.remove()  # its arrays stay valid while referenced

    results.sort(key=lambda r: r["chain"])
    kept_chains = [r["chain"] for r in results]
    completed_draws = [max(0, r["completed"] - tune) for r in results]
    keep_rows = draws
    if interrupted:
        keep_idx, keep_rows = _keep_chains(completed_draws)
        results = [results[i] for i in keep_idx]
        kept_chains = [r["chain"] for r in results]
        warnings.warn(
            f"sampling was interrupted: returning {keep_rows} draws from each of {len(results)} chain(s) "
            f"{kept_chains}; finished draws per chain were {completed_draws}",
            SamplingWarning,
            stacklevel=2,
        )
        if not results:
            raise KeyboardInterrupt("sampling was interrupted before any draw was kept")

    first = tune if save_warmup else 0  # buffer row of the first draw after warm-up
    whole = run_rows is not None and [r["chain"] for r in results] == list(range(chains)) and all(
        r.get("in_place") for r in results)

    def rows_of(name: str, a: int, b: int) -> NDArray[Any]:
        # every chain wrote into the run's arrays: the result is a view of them, else the kept
        # chains' rows are gathered
        if whole and run_rows is not None:
            return run_rows[name][:, a:b]
        return np.stack([r["buffers"][name][a:b] for r in results])

    positions = rows_of("positions", first, first + keep_rows)
    stats = {k: rows_of(k, first, first + keep_rows) for k in STAT_NAMES}
    warmup_posterior: Dict[str, NDArray[Any]] = {}
    warmup_stats: Dict[str, NDArray[Any]] = {}
    if save_warmup and tune > 0:
        warmup_positions = rows_of("positions", 0, tune)
        warmup_posterior = _split(warmup_positions, variables)
        warmup_stats = {k: rows_of(k, 0, tune) for k in STAT_NAMES}

    chain_states = []
    for r in results:
        end = r["state"]
        chain_states.append(
            {
                "chain": r["chain"],
                "engine": end["engine"] if end is not None else None,
                "position": (
                    end["position"].tolist() if end is not None else r["buffers"]["positions"][first + keep_rows - 1].tolist()
                ),
                "step_size": float(end["step_size"]) if end is not None else None,
                "metric": metric_to_json(end["metric"]) if end is not None else None,
                "metric_reason": end["metric_reason"] if end is not None else "",
            }
        )
    state = {
        "seed": seed,
        "metric": metric,
        "bounds": None if parsed_bounds is None else parsed_bounds.to_json(),
        "chains": chain_states,
    }
    if parsed_bounds is not None:
        # draws on the bounded scale, where the target is defined (in place: the chains' end
        # states were read above)
        for part in ([positions, warmup_positions] if warmup_posterior else [positions]):
            for c in range(part.shape[0]):
                parsed_bounds.to_bounded_in_place(part[c])
        if warmup_posterior:
            warmup_posterior = _split(warmup_positions, variables)
    sampling_time = time.perf_counter() - started
    # the statistics PyMC's tools read, under its names
    for group in (stats, warmup_stats) if warmup_stats else (stats,):
        group["reached_max_treedepth"] = group["tree_depth"] >= max_tree_depth
        group["step_size_bar"] = group["step_size"]  # fixed after warm-up; the step in use during it
    group_attrs = {
        "sampling_time": sampling_time,
        "tuning_steps": tune,
        "inference_library": "orvik_chains",
        "inference_library_version": _library_version(),
    }
    if model is not None and model.compile_seconds is not None:
        group_attrs["compile_time"] = model.compile_seconds
    result = _to_output(_split(positions, variables), stats, warmup_posterior, warmup_stats, variables, state, model,
                        group_attrs, log_likelihood)
    if not interrupted and compute_convergence_checks:
        _warn_diagnostics(positions, variables, stats, max_tree_depth, len(results),
                          None if model is None else model.labels)
    return result


def _library_version() -> str:
    from . import __version__

    return __version__


def _is_pymc_model(obj: Any) -> bool:
    """A pm.Model, recognised without importing PyMC."""
    return any(k.__name__ == "Model" and k.__module__.startswith("pymc") for k in type(obj).__mro__)
