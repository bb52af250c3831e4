"""Where the chains start: x0 jittered or one row per chain, or where a continued run's chains
ended; every start checked before any chain runs."""

from __future__ import annotations

import math
import warnings
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._bounds import Bounds, bounds_from_json, parse_bounds
from ._model import ModelTarget
from ._convergence_checks import SamplingWarning, stacklevel_of_caller
from ._gradient_check import directional_mismatch
from ._target import bounds_by_name, finite_at, log_density_at, variables_of

# enough halvings to bring a jitter of 0.5 down to a scale of 1e-17
_JITTER_HALVINGS = 60


def _acceptable(logp: float, floor: float) -> bool:
    return logp > -math.inf and logp >= floor


def starts_from_x0(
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
    variables = variables_of(var_names, given.shape[-1])  # refused here, before any evaluation
    if isinstance(bounds_arg, Mapping):
        bounds_arg = bounds_by_name(bounds_arg, variables)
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
        centre_logp = log_density_at(target, bounded(centre))
        floor = centre_logp - max(1.0, float(given.size)) if math.isfinite(centre_logp) else -math.inf
        for c in range(chains):
            rng = np.random.default_rng([*seed_words, c, 1])
            jitter = rng.uniform(-0.5, 0.5, given.size)
            for _ in range(_JITTER_HALVINGS):
                candidate = centre + jitter
                point = bounded(candidate)
                if np.all(np.isfinite(point)) and _acceptable(log_density_at(target, point), floor):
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
        if not finite_at(target, point):
            raise ValueError(
                f"the log density or its gradient is not finite at the start of chain {c}: {point.tolist()}"
            )
    return starts, bounds


def warn_if_gradient_disagrees(target: Mapping[str, Any], starts: NDArray[np.float64], seed_words: Sequence[int]) -> None:
    """Two extra evaluations per start: the gradient along a random direction against a finite
    difference. A wrong gradient otherwise shows only as slow, biased chains."""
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
                stacklevel=stacklevel_of_caller(),
            )
            return


def run_starts(target: Mapping[str, Any], previous: Optional[Dict[str, Any]], x0: Any, model: Optional[ModelTarget],
               chains: int, seed_words: Sequence[int], bounds: Any,
               names: Any) -> Tuple[NDArray[np.float64], Optional[Bounds]]:
    """The chains' starts on their (unbounded) scale and the run's bounds: where a continued run's
    chains ended, else from x0 (a model's initial point by default)."""
    if previous is not None:
        return _continued_starts(target, previous, chains, bounds, names)
    if x0 is None and model is not None:
        x0 = model.initial_point if model.start is None else model.start
    elif model is not None and not callable(x0):
        size = sum(int(np.prod(shape, dtype=np.int64)) for _, shape in model.variables)
        given_size = np.shape(x0)[-1] if np.ndim(x0) > 0 else 1
        if given_size != size:
            described = ", ".join(f"{name} {tuple(shape)}" for name, shape in model.variables)
            raise ValueError(f"x0 has {given_size} values per start but the model has {size} ({described})")
    if x0 is None:
        raise TypeError("sample needs x0 (or init=an earlier result)")
    return starts_from_x0(target, x0, chains, seed_words, bounds, names)


def _continued_starts(target: Mapping[str, Any], previous: Dict[str, Any], chains: int, bounds: Any,
                      names: Any) -> Tuple[NDArray[np.float64], Optional[Bounds]]:
    # positions are stored on the chains' (unbounded) scale, with the bounds they were drawn under
    starts = np.array([c["position"] for c in previous["chains"]], dtype=np.float64)
    parsed_bounds = bounds_from_json(previous.get("bounds"))
    if bounds is not None:
        if isinstance(bounds, Mapping):
            bounds = bounds_by_name(bounds, variables_of(names, starts.shape[1]))
        given = parse_bounds(bounds, starts.shape[1])
        if (given is None) != (parsed_bounds is None) or (
            given is not None
            and parsed_bounds is not None
            and not (np.array_equal(given.lower, parsed_bounds.lower) and np.array_equal(given.upper, parsed_bounds.upper))
        ):
            raise ValueError("bounds differ from those of the run given as init; leave bounds out to keep them")
    if parsed_bounds is not None:
        starts = parsed_bounds.from_map(int(previous.get("bounds_map", 1)), starts)
    for c in range(chains):
        at = starts[c] if parsed_bounds is None else parsed_bounds.to_bounded(starts[c])
        if not finite_at(target, at):
            raise ValueError(f"the log density or its gradient is not finite at the position chain {c} ended at")
    return starts, parsed_bounds
