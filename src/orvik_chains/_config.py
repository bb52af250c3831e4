"""The records the chains engine runs from: one configuration for a run, one start per chain."""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class WarmupSchedule:
    """When warm-up estimates the metric (iterations counted from 1).

    Draws after ``collect_from`` iterations feed two windows; the metric is estimated from the
    older window after each iteration in ``updates``, the newer window replaces it after each
    iteration in ``switches``, and after ``metric_end`` only the step size is tuned. From
    ``settle_from`` on the step size stays fixed while its acceptance is measured, then is
    corrected once towards ``target_accept`` (``settle_from`` equal to the number of warm-up
    iterations: never). Until the first update, trajectories stop at ``early_max_depth``; with a
    spectral metric (dense, low-rank, auto) up to 128 coordinates also until an update whose window
    holds n / 2 draws (at the latest ``metric_end``), which no switch renews before. From
    then until ``settle_from`` they stop one tree doubling below the median depth of the chain's
    last five full-length probes, run every ``probe_every``-th iteration (0: full length all
    through); a chain that diverges after the first fifth of warm-up, or accepts
    poorly in its second half, goes back to full length.
    """

    collect_from: int
    updates: List[int]
    switches: List[int]
    metric_end: int
    settle_from: int
    early_max_depth: int = 4
    probe_every: int = 8


@dataclass(frozen=True)
class EngineConfig:
    """Everything every chain of a run shares."""

    tune: int
    draws: int
    target_accept: float
    max_tree_depth: int
    metric: str
    seed: int
    max_rank: int = 10
    schedule: Optional[WarmupSchedule] = None
    integrator: str = "auto"  # "auto", "leapfrog" or "adaptive"
    save_warmup: bool = False  # keep the warm-up rows (else only the draws after it are stored)
    # box bounds per coordinate (-inf / +inf for an open side), None for none: the chains then move
    # on the unbounded scale and the target is evaluated on the bounded one
    lower: Optional[NDArray[np.float64]] = None
    upper: Optional[NDArray[np.float64]] = None

    # The row rule, written once: a chain's rows are its warm-up iterations when they are kept,
    # then its draws.
    @property
    def first_draw_row(self) -> int:
        """The row of the first draw after warm-up."""
        return self.tune if self.save_warmup else 0

    @property
    def n_rows(self) -> int:
        return self.first_draw_row + self.draws

    @property
    def first_stored_iteration(self) -> int:
        """The iteration stored in row 0."""
        return 0 if self.save_warmup else self.tune

    @functools.cached_property
    def engine_settings(self) -> Any:
        """The configuration as the engine takes it (a typed record, made once): the one converter."""
        from . import _engine

        schedule = self.schedule
        return _engine.RunSettings(
            tune=self.tune, draws=self.draws, target_accept=self.target_accept, max_tree_depth=self.max_tree_depth,
            metric=self.metric, max_rank=self.max_rank,
            schedule=None if schedule is None else (schedule.collect_from, list(schedule.updates),
                                                     list(schedule.switches), schedule.metric_end,
                                                     schedule.settle_from, schedule.early_max_depth,
                                                     schedule.probe_every),
            seed=self.seed, n_rows=self.n_rows, first_stored_iteration=self.first_stored_iteration,
            lower=self.lower, upper=self.upper, integrator=self.integrator)


@dataclass(frozen=True)
class ChainStart:
    """Where one chain starts: its number, position, random stream ("" for a fresh one from the
    seed), step size, and metric (None before warm-up; else a record as the engine returns it)."""

    chain: int
    position: NDArray[np.float64]
    engine: str = ""
    step_size: float = 1.0
    metric: Optional[Dict[str, Any]] = None
    metric_reason: str = ""
    integrator: str = ""  # the one a continued chain used ("" before warm-up decides)
    integrator_reason: str = ""

    @functools.cached_property
    def engine_start(self) -> Any:
        """The start as the engine takes it (a typed record, made once and checked as it is made:
        a ValueError for an engine state, step size or metric the engine could not use)."""
        from . import _engine

        return _engine.StartRecord(chain=self.chain, position=np.asarray(self.position, dtype=np.float64),
                                   engine=self.engine, step_size=float(self.step_size), metric=self.metric,
                                   metric_reason=self.metric_reason, integrator=self.integrator,
                                   integrator_reason=self.integrator_reason)


def metric_from_json(stored: Any) -> Optional[Dict[str, Any]]:
    """A stored metric record; also reads the plain inverse metric of earlier runs."""
    if stored is None:
        return None
    if isinstance(stored, dict):
        return {k: (np.asarray(v, dtype=np.float64) if k != "kind" else str(v)) for k, v in stored.items()}
    arr = np.asarray(stored, dtype=np.float64)
    if arr.ndim == 1:
        return {"kind": "diag", "diag": arr}
    return {"kind": "dense", "dense": arr}


__all__ = ["WarmupSchedule", "EngineConfig", "ChainStart"]
