"""The records a chain crosses the executors with: its task (what to run and where its rows go) and
its result (how far it got, its end state, where its rows are)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._config import ChainStart, EngineConfig

if TYPE_CHECKING:
    from ._engine import EndState


@dataclass(frozen=True)
class ChainTask:
    """One chain to run. Where its rows go: buffers (its slices of the run's arrays, with completed,
    its finished-iteration counter, in this process), rows_file (the run's mapped file: a token or
    path, and the number of chains) or writer (a store, a block at a time); with none of them the
    chain makes its own buffers and sends them back. stop and pause are event-like (is_set());
    counter, when given, takes the chain's progress reports for a parent to read."""

    target: Any
    config: EngineConfig
    start: ChainStart
    keep_partial: bool = False  # after an interrupt, return the finished rows rather than raise
    progress: Optional[Callable[..., None]] = None
    counter: Any = None
    stop: Any = None
    pause: Any = None
    buffers: Optional[Dict[str, NDArray[Any]]] = None
    completed: Optional[NDArray[np.int64]] = None
    rows_file: Optional[Tuple[str, int]] = None
    writer: Any = None
    # for worker processes: the target and the store's writer as pickled bytes
    packed_target: Optional[bytes] = None
    packed_writer: Optional[bytes] = None

    @property
    def chain(self) -> int:
        return self.start.chain


@dataclass
class ChainResult:
    """How a chain ended: the iterations it finished (warm-up counted), its end state (the engine's
    record; None when an interrupt or a failure ended it), whether an interrupt did, and where its
    rows are: in the run's arrays (in_place), in buffers of its own, or in a store (stored; then
    last_position is its last kept position)."""

    chain: int
    completed: int
    state: Optional[EndState] = None  # None when an interrupt or a failure ended the chain
    interrupted: bool = False
    buffers: Optional[Dict[str, NDArray[Any]]] = None
    in_place: bool = False
    stored: bool = False
    last_position: Optional[List[float]] = None
    finishing_time: float = 0.0
