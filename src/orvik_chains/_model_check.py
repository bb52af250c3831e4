"""A compiled model checked against the model's own log density: every route (fused loops, rewritten
graphs, any backend) must give PyMC's unrewritten log density and gradient at the start and at
random points of the unconstrained space, or it is not used."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _engine

Variables = Sequence[Tuple[str, Tuple[int, ...]]]
Evaluate = Callable[[NDArray[np.float64]], Tuple[float, NDArray[np.float64]]]

# how many random points beside the start, and how far out (in units of the unconstrained scale)
_NEAR_POINTS = 4
_FAR_POINTS = 2
_NEAR, _FAR = 1.0, 6.0


@dataclass(frozen=True)
class Tolerance:
    """Agreement allowed, relative to the values' size: rounding of the arithmetic's precision
    times the number of terms summed, not a modelling error."""

    rtol: float
    atol: float


def tolerance_for(dtype: str) -> Tolerance:
    return Tolerance(1e-3, 1e-3) if dtype == "float32" else Tolerance(1e-7, 1e-8)


def reference_of(model: Any, variables: Variables) -> Evaluate:
    """The model's own log density (with the transforms' Jacobian, as the chains see it) and its
    gradient, compiled by PyMC from its own graphs with PyTensor's standard rewrites (those
    pm.sample runs: without its stabilisations, log(1 - sigmoid(x)) would lose the digits a
    right rewrite keeps), evaluated by NumPy (no C compiler), at a flat vector of the value variables."""
    from pytensor.compile.mode import Mode

    mode = Mode(linker="py", optimizer="fast_run").excluding("inplace")  # in-place ops fail on the py linker
    with warnings.catch_warnings():
        # the rewrites look for a BLAS the py linker never calls
        warnings.filterwarnings("ignore", message="PyTensor could not link to a BLAS")
        logp_fn = model.compile_logp(jacobian=True, mode=mode)
        dlogp_fn = model.compile_dlogp(jacobian=True, mode=mode)

    def evaluate(x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        point, at = {}, 0
        for name, shape in variables:
            size = math.prod(shape)
            point[name] = x[at : at + size].reshape(shape)
            at += size
        try:
            value = float(np.asarray(logp_fn(point)))
            grad = np.asarray(dlogp_fn(point), dtype=np.float64).reshape(-1)
        except Exception:  # noqa: BLE001  (a parameter check failed: a point outside the support)
            return math.nan, np.full(x.size, math.nan)
        return value, grad

    return evaluate


def compiled_evaluator(logp_and_grad: Any) -> Evaluate:
    """A target as the chains call it (compiled or not), evaluated from here."""

    def evaluate(x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        value, grad = _engine.evaluate(logp_and_grad, None, None, np.ascontiguousarray(x, dtype=np.float64))
        return float(value), np.asarray(grad, dtype=np.float64)

    return evaluate


def check_points(start: NDArray[np.float64], seed: int = 0) -> List[NDArray[np.float64]]:
    """The start, points around it on the unconstrained scale, and a few far out (where a rewrite
    that is right near the mode may not be)."""
    rng = np.random.default_rng([seed, 41])
    points = [start]
    points += [start + rng.uniform(-_NEAR, _NEAR, start.size) for _ in range(_NEAR_POINTS)]
    points += [start + rng.uniform(-_FAR, _FAR, start.size) for _ in range(_FAR_POINTS)]
    return points


@dataclass(frozen=True)
class Disagreement:
    """Where a route first disagreed with the model: the point, what differed, and the values."""

    point: NDArray[np.float64]
    what: List[str]  # "the log density", or the variables whose gradient differs
    got: float
    want: float

    def describe(self) -> str:
        return (f"{', '.join(self.what)} at a point where the model gives log density {self.want:.10g} "
                f"and the compiled function {self.got:.10g}")


def _names_of(indices: NDArray[np.int64], variables: Variables) -> List[str]:
    names, at = [], 0
    for name, shape in variables:
        size = math.prod(shape)
        if np.any((indices >= at) & (indices < at + size)):
            names.append(name)
        at += size
    return names


def first_disagreement(route: Evaluate, reference: Evaluate, points: Sequence[NDArray[np.float64]],
                       variables: Variables, tolerance: Tolerance) -> Optional[Disagreement]:
    """None when the route agrees with the reference at every point the reference can judge (a
    point where the model's own value is not finite judges nothing: the route may be the stabler)."""
    for x in points:
        want_lp, want_g = reference(x)
        if not (math.isfinite(want_lp) and np.all(np.isfinite(want_g))):
            continue
        got_lp, got_g = route(x)
        size = abs(want_lp) + 1.0
        what: List[str] = []
        if not (math.isfinite(got_lp) and abs(got_lp - want_lp) <= tolerance.rtol * size + tolerance.atol):
            what.append("the log density")
        scale = float(np.max(np.abs(want_g))) + 1.0 if want_g.size else 1.0
        bad = ~(np.abs(got_g - want_g) <= tolerance.rtol * (np.abs(want_g) + scale) + tolerance.atol)
        if bad.any():
            what.append("the gradient of " + ", ".join(_names_of(np.flatnonzero(bad), variables)))
        if what:
            return Disagreement(x, what, got_lp, want_lp)
    return None
