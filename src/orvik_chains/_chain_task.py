"""One chain as a task any executor can run: its rows, its progress reports and stop checks, and
the engine call."""

from __future__ import annotations

import threading
import time
from dataclasses import replace
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

import numpy as np
from numpy.typing import NDArray

from . import _engine
from ._chain_records import ChainResult, ChainTask
from ._chain_rows import STAT_DTYPES, chain_rows
from ._config import ChainStart, EngineConfig, metric_from_json
from ._interrupts import StopFlag
from ._progress import REPORT_FIELDS
from ._store import FLUSH_SECONDS

def chain_buffers(n_rows: int, n_vals: int) -> Dict[str, NDArray[Any]]:
    buffers: Dict[str, NDArray[Any]] = {"positions": np.zeros((n_rows, n_vals))}
    for name, dtype in STAT_DTYPES.items():
        buffers[name] = np.zeros(n_rows, dtype=dtype)
    return buffers


def batched_tasks(
    tasks: List[ChainTask], batched: Callable[[Any], Any], together: bool, starts: NDArray[np.float64]
) -> List[ChainTask]:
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
        return [replace(task, target=shared) for task in tasks]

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

    return [replace(task, target=(row_of(task.chain), None, None)) for task in tasks]


def _reporter(task: ChainTask, chain: int) -> Optional[Callable[..., None]]:
    """The chain's progress callback: it feeds the shared counters and the bars, ends the chain when
    task.stop is set (raising KeyboardInterrupt, as Ctrl-C would) and holds it while task.pause
    is set. Both are event-like objects (is_set()), looked at every report (a few times a second):
    how chains in threads, worker processes and on a cluster learn of an interrupt that only the main
    thread of the main process received, or of a background run's handle."""
    counter, forward, stop, pause = task.counter, task.progress, task.stop, task.pause
    if counter is None and stop is None and pause is None:
        return forward
    base = chain * REPORT_FIELDS

    def record(done: int, tuning: bool, divergences: int, step_size: float, mean_steps: float) -> None:
        if counter is not None:
            counter[base : base + REPORT_FIELDS] = [done, float(tuning), divergences, step_size, mean_steps]
        if forward is not None:
            forward(done, tuning, divergences, step_size, mean_steps)
        while pause is not None and pause.is_set() and not (stop is not None and stop.is_set()):
            time.sleep(0.05)
        if stop is not None and stop.is_set():
            raise KeyboardInterrupt

    return record


class _BlockFlush:
    """Hands each block of a chain's rows to the store's writer (when the block is full, and at least
    every few seconds), and at an interrupt the rows finished since."""

    def __init__(self, writer: Any, chain: int, buffers: Dict[str, NDArray[Any]]) -> None:
        self.writer, self.chain, self.buffers = writer, chain, buffers
        self.flushed = 0  # rows written so far

    def __call__(self, first: int, n: int) -> None:
        at = first % self.writer.block  # where the rows lie in the buffers
        self.writer.write(self.chain, first, {name: values[at : at + n] for name, values in self.buffers.items()}, n)
        self.flushed = first + n

    def rest(self, rows: int) -> None:
        if rows > self.flushed:
            self(self.flushed, rows - self.flushed)

    def last_position(self, rows: int) -> Optional[List[float]]:
        if rows == 0:
            return None
        return cast(List[float], self.buffers["positions"][(rows - 1) % self.writer.block].tolist())


def run_chain_task(task: ChainTask) -> ChainResult:
    """Runs one chain; its result has its buffers (None when they stay with the parent or went to a
    store), how many iterations finished, and its end state. See _reporter for task.stop and
    task.pause; task.writer, when given, takes the rows a block at a time (a store)."""
    stop = task.stop
    if stop is not None and stop.is_set():
        # queued when the run was interrupted: never started, nothing to send back
        return ChainResult(task.chain, 0, interrupted=True, buffers=chain_buffers(0, task.start.position.size))
    if stop is None or hasattr(stop, "cell"):
        return _run_chain(task)
    # a flag the engine cannot read after each call (a cluster's): a thread copies it into one it can
    cell, ended = StopFlag(), threading.Event()

    def watch() -> None:
        while not ended.wait(0.1):
            try:
                told = stop.is_set()
            except Exception:  # the cluster is gone: nobody is left to take the rows
                told = True
            if told:
                cell.set()
                return

    watcher = threading.Thread(target=watch, name="orvik-chains-stop-watch", daemon=True)
    watcher.start()
    try:
        return _run_chain(replace(task, stop=cell))
    finally:
        ended.set()


def _run_chain(task: ChainTask) -> ChainResult:
    config, start, writer, rows_file = task.config, task.start, task.writer, task.rows_file
    n_vals = start.position.size
    in_place = rows_file is not None or task.buffers is not None
    completed = task.completed if task.completed is not None else np.zeros(1, dtype=np.int64)
    if rows_file is not None:  # the run's file, mapped by the parent too
        buffers, completed = chain_rows(rows_file[0], rows_file[1], config.n_rows, n_vals, start.chain)
    elif writer is not None:
        buffers = chain_buffers(writer.block, n_vals)
    else:
        buffers = task.buffers if task.buffers is not None else chain_buffers(config.n_rows, n_vals)
    flush = None if writer is None else _BlockFlush(writer, start.chain, buffers)
    out = ChainResult(start.chain, 0, buffers=buffers, in_place=in_place, stored=writer is not None)
    try:
        out.state = _engine.run_chain(task.target, config.engine_settings, start.engine_start, buffers, completed, _reporter(task, start.chain),
                                      flush, 0 if writer is None else writer.block,
                                      0.0 if writer is None else FLUSH_SECONDS, getattr(task.stop, "cell", None))
    except KeyboardInterrupt:
        if not task.keep_partial:
            raise
        out.interrupted = True
        rows = max(0, int(completed[0]) - config.first_stored_iteration)
        if flush is not None:
            flush.rest(rows)
        elif not in_place:
            # only the finished rows travel back (from a worker they are pickled)
            out.buffers = {k: v[:rows].copy() for k, v in buffers.items()}
    except BaseException:
        if writer is not None:
            writer.close(start.chain, quiet=True)  # the chain's own error is the one to raise
        raise
    if writer is not None:
        writer.close(start.chain)  # every block handed over is in the store before the chain ends
        out.finishing_time = writer.finishing_time(start.chain)
    out.completed = int(completed[0])
    if flush is not None:
        out.last_position = flush.last_position(max(0, out.completed - config.first_stored_iteration))
    if rows_file is not None or flush is not None:
        out.buffers = None  # the parent reads them from its own mapping, or from the store
    return out


def chain_tasks(target_fns: Any, config: EngineConfig, starts: NDArray[np.float64],
                previous: Optional[Dict[str, Any]]) -> List[ChainTask]:
    """A task per chain: a fresh start from the seed, or where a continued run's chain ended with its
    stream, step size and metric; each start checked by the engine before any chain runs."""
    tasks = []
    for c in range(starts.shape[0]):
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
                integrator=str(stored.get("integrator") or ""),
                integrator_reason=str(stored.get("integrator_reason", "")),
            )
        start.engine_start  # made and checked (engine state, step size, metric) before any chain runs
        tasks.append(ChainTask(target_fns, config, start))
    return tasks
