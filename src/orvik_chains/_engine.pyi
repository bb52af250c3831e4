"""Compiled NUTS engine of orvik_chains (internal; use orvik_chains.sample)."""

from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray


build: str  # which compiled build was loaded: "avx2" or "portable"

def cpu_runs_avx2() -> bool: ...

def metric_names() -> Tuple[str, ...]:
    """Every metric's name, the default first (the engine's own spelling)."""

def integrator_names() -> Tuple[str, ...]:
    """Every integrator's name, the default first."""

class Batch:
    """A vectorised target shared by the chains of one run in threads: fn maps a (slots, size) array
    to a (slots, 1 + size) one; chain c evaluates in row c, one call per round for all chains."""

    def __init__(self, fn: Callable[[NDArray[np.float64]], Any], slots: int, size: int) -> None: ...

class RunSettings:
    """What every chain of a run shares, as the engine takes it (EngineConfig.engine_settings)."""

    def __init__(self, tune: int, draws: int, target_accept: float, max_tree_depth: int, metric: str, max_rank: int,
                 schedule: Optional[Tuple[int, List[int], List[int], int, int, int, int]], seed: int, n_rows: int,
                 first_stored_iteration: int, lower: Optional[NDArray[np.float64]],
                 upper: Optional[NDArray[np.float64]], integrator: str = "auto",
                 max_energy_range: float = 0.5) -> None: ...

class EndState:
    """What a chain ended with: the engine's stream as text, position, step size, the metric's
    record, why it was chosen, step-size searches made afresh, NaN log densities met."""

    engine: str
    position: NDArray[np.float64]
    step_size: float
    metric: Optional[Dict[str, Any]]
    metric_reason: str
    step_size_restarts: int
    nan_log_density: int
    integrator: str
    integrator_reason: str
    macro_steps: int
    refined_steps: int

class StartRecord:
    """Where one chain starts, as the engine takes it (ChainStart.engine_start); a ValueError when
    its engine state, step size or metric could not be used."""

    def __init__(self, chain: int, position: NDArray[np.float64], engine: str, step_size: float,
                 metric: Optional[Dict[str, Any]], metric_reason: str, integrator: str = "",
                 integrator_reason: str = "") -> None: ...

def run_chain(
    target: Union[
        Tuple[Optional[Callable[..., Any]], Optional[Callable[..., Any]], Optional[Callable[..., Any]]], Batch
    ],
    config: RunSettings,
    start: StartRecord,
    buffers: Dict[str, NDArray[Any]],
    completed: NDArray[np.int64],
    progress: Optional[Callable[[int, bool, int, float, float], None]],
    flush: Optional[Callable[[int, int], None]] = None,
    block_rows: int = 0,
    flush_seconds: float = 0.0,
    stop_cell: Optional[NDArray[np.int8]] = None,
) -> EndState:
    """Runs one chain into the given buffers; returns its end state. With flush, the buffers hold block_rows rows and
    flush(first, n) is called with each whole block, and with flush_seconds > 0 also with the rows
    finished when that long has passed since the last call. With stop_cell (one int8), the chain ends
    as at Ctrl-C once another thread or process sets it, after the call of the target in progress."""


def evaluate(
    logp_and_grad: Optional[Callable[..., Any]],
    log_density: Optional[Callable[..., Any]],
    grad_log_density: Optional[Callable[..., Any]],
    x: NDArray[np.float64],
) -> Tuple[float, NDArray[np.float64]]:
    """One evaluation of the target, compiled or not."""

def draw_moments(draws: NDArray[np.float64]) -> Dict[str, Any]: ...
def is_compiled(
    logp_and_grad: Optional[Callable[..., Any]],
    log_density: Optional[Callable[..., Any]],
    grad_log_density: Optional[Callable[..., Any]],
) -> bool:
    """True when the target calls no Python code (the chains may then run in threads)."""

class BoundsTransform:
    """The maps between the bounded scale and the engine's unbounded one, built once."""

    def __init__(self, lower: Optional[NDArray[np.float64]], upper: Optional[NDArray[np.float64]]) -> None: ...
    def to_bounded(self, unbounded: NDArray[np.float64]) -> NDArray[np.float64]:
        """Rows of values on the engine's unbounded scale, mapped to the bounded scale (a new array)."""
    def to_unbounded(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        """One point strictly inside its bounds on the unbounded scale (ValueError naming the value otherwise)."""
    def log_offsets(self) -> NDArray[np.float64]:
        """Per coordinate, how far this version's unbounded scale is shifted from the one measured from the
        bound (log of the bound's distance from zero where zero lies inside a one-sided bound, else 0)."""
