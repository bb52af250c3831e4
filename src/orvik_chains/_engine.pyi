"""Compiled NUTS engine of orvik_chains (internal; use orvik_chains.sample)."""

from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

def run_chain(
    logp_and_grad: Optional[Callable[..., Any]],
    log_density: Optional[Callable[..., Any]],
    grad_log_density: Optional[Callable[..., Any]],
    x0: NDArray[np.float64],
    engine_text: str,
    seed: int,
    chain: int,
    step_size: float,
    inv_metric: Optional[NDArray[np.float64]],
    n_tune: int,
    n_draws: int,
    target_accept: float,
    max_tree_depth: int,
    metric: str,
    windows: Tuple[int, int, int],
    buffers: Dict[str, NDArray[Any]],
    completed: NDArray[np.int64],
    progress: Optional[Callable[[int], None]],
) -> Dict[str, Any]:
    """Runs one chain into the given buffers; returns its end state (engine text, position, step size,
    inverse metric)."""

def evaluate(
    logp_and_grad: Optional[Callable[..., Any]],
    log_density: Optional[Callable[..., Any]],
    grad_log_density: Optional[Callable[..., Any]],
    x: NDArray[np.float64],
) -> Tuple[float, NDArray[np.float64]]:
    """One evaluation of the target, compiled or not."""

def is_compiled(
    logp_and_grad: Optional[Callable[..., Any]],
    log_density: Optional[Callable[..., Any]],
    grad_log_density: Optional[Callable[..., Any]],
) -> bool:
    """True when the target calls no Python code (the chains may then run in threads)."""
