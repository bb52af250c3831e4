"""A target built from a model: the flat log density and gradient the engine calls, where the
chains start, how the flat vector splits into named variables, and what the result adds."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

Variables = List[Tuple[str, Tuple[int, ...]]]


@dataclass(frozen=True)
class ModelTarget:
    """What :func:`sample` takes in place of ``logp_and_grad``; made by :func:`from_jax` and
    :func:`from_pymc`.

    Attributes
    ----------
    logp_and_grad : callable or compiled function
        The flat vector to (log density, gradient).
    initial_point : ndarray
        A 1-D start; chains start at a small jitter of it when ``x0`` is left out.
    variables : list of (name, shape)
        How the flat vector splits into the named variables of the result.
    threads : bool
        The chains may run in threads of this process (the target cannot travel to worker
        processes, or need not).
    finish : callable, optional
        Turns the posterior of the flat vector's variables (name to ``(chain, draw, *shape)``
        arrays) into the one returned (for example values on their constrained scale and
        deterministics).
    dims, coords : dict, optional
        Dimension names per variable and their coordinates, for the ArviZ result.
    batched : callable, optional
        The log density and gradient of many points at once: a ``(k, n)`` array to a ``(k, 1 + n)``
        one (per row the log density, then the gradient). Chains in threads then share one call per
        leapfrog step, which pays a per-call cost (JAX's dispatch) once for all of them.
    default_cores : int, optional
        What ``cores=None`` means for this target (None: as many as there are chains and cores).
    backend : str
        How the log density is computed: "python", "jax" or "numba" (called without the
        interpreter).
    route : str
        Which compiled form computes it (a PyMC model: fused loops or PyTensor's function, of
        the simplified graph or the model's own), checked against the model's log density; the
        result's ``model_route`` attribute.
    labels : dict, optional
        What warnings call a variable of the flat vector (PyMC's ``tau_log__``: "tau (log
        scale)"), where that differs from its name.
    check : callable, optional
        Called when sampling starts; raises when the target no longer matches its model (data
        changed since it was made).
    compile_seconds : float, optional
        How long making the target took (the result's ``compile_time`` attribute).
    observed_data, constant_data : dict, optional
        The model's observations and data (name to array), for the result's groups of those names.
    log_likelihood : callable, optional
        Like ``finish``, from the posterior of the flat vector's variables to each observed
        variable's pointwise log likelihood, ``(chain, draw, *shape)``.
    finish_seeded : callable, optional
        In place of ``finish`` for a model whose values draw random numbers (a Stan program's
        generated quantities): also told where the draws lie in the run (a :class:`DrawsAt`), so
        that each draw's numbers depend only on its chain, iteration and the run's seed.
    start : callable, optional
        A chain's start when ``x0`` is left out, from its own NumPy Generator (Stan's uniform(-2,
        2) on the unconstrained scale); by default a jitter of ``initial_point``.
    """

    logp_and_grad: Any
    initial_point: NDArray[np.float64]
    variables: Variables
    threads: bool = False
    finish: Optional[Callable[[Dict[str, NDArray[Any]]], Dict[str, NDArray[Any]]]] = None
    dims: Dict[str, List[str]] = field(default_factory=dict)
    coords: Dict[str, Any] = field(default_factory=dict)
    backend: str = "python"
    route: str = ""
    batched: Optional[Callable[[Any], Any]] = None
    default_cores: Optional[int] = None
    labels: Dict[str, str] = field(default_factory=dict)
    check: Optional[Callable[[], None]] = None
    compile_seconds: Optional[float] = None
    observed_data: Dict[str, Any] = field(default_factory=dict)
    constant_data: Dict[str, Any] = field(default_factory=dict)
    log_likelihood: Optional[Callable[[Dict[str, NDArray[Any]]], Dict[str, NDArray[Any]]]] = None
    finish_seeded: Optional[Callable[[Dict[str, NDArray[Any]], "DrawsAt"], Dict[str, NDArray[Any]]]] = None
    start: Optional[Callable[[Any], NDArray[np.float64]]] = None


@dataclass(frozen=True)
class DrawsAt:
    """Where a block of draws lies in its run: the chain of each of its rows, the iteration of its
    first draw (warm-up counted from 0), and the run's seed."""

    chains: Tuple[int, ...]
    first_iteration: int
    seed: int


def finished(model: Optional[ModelTarget], posterior: Dict[str, NDArray[Any]],
             at: DrawsAt) -> Dict[str, NDArray[Any]]:
    """The posterior of the flat vector's variables as the model shows it (its finish)."""
    if model is None:
        return posterior
    if model.finish_seeded is not None:
        return model.finish_seeded(posterior, at)
    if model.finish is not None:
        return model.finish(posterior)
    return posterior


def split_names(example: Any, what: str) -> Tuple[Variables, NDArray[np.float64]]:
    """(name, shape) per entry of a dict of arrays, and its values as one flat vector."""
    from collections.abc import Mapping

    if not isinstance(example, Mapping) or not example:
        raise TypeError(f"{what} must be a non-empty dict: parameter name -> value (a number or an array)")
    variables: Variables = []
    flat = []
    for name, value in example.items():
        if not isinstance(name, str):
            raise TypeError(f"{what}: parameter names must be strings, got {name!r}")
        try:
            arr = np.asarray(value, dtype=np.float64)
        except (TypeError, ValueError) as err:
            raise TypeError(f"{what}[{name!r}] must be a number or an array of numbers: {err}") from None
        if arr.size == 0:
            raise ValueError(f"{what}[{name!r}] is empty")
        variables.append((name, arr.shape))
        flat.append(arr.reshape(-1))
    return variables, np.concatenate(flat)
