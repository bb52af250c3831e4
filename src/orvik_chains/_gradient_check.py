"""The gradient check: a target's gradient against central finite differences of its log density."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, List, Mapping, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from ._model import ModelTarget
from ._target import resolve_target

# a disagreement beyond this share of the derivative's size cannot be rounding or truncation
_RELATIVE_TOLERANCE = 1e-3


def _evaluate(target: Mapping[str, Any], x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
    logp, grad = _engine.evaluate(target["logp_and_grad"], target["log_density"], target["grad_log_density"], x)
    return float(logp), np.asarray(grad, dtype=np.float64)


def _relative(x: NDArray[np.float64], direction: NDArray[np.float64], share: float) -> float:
    """The step along direction that moves its coordinates by share of their size (at least share):
    relative to the coordinates the direction moves, not the largest of all (a location at 3e4
    beside a log scale at 9 made steps of 0.1 in the log scale)."""
    largest = max(float(np.max(np.abs(direction))), 1e-300)
    scale = max(1.0, float(np.max(np.abs(x) * np.abs(direction))) / largest)
    return share * scale / largest


def _step(x: NDArray[np.float64], direction: NDArray[np.float64]) -> float:
    # central differences: truncation error ~ h^2, rounding ~ eps / h; h ~ eps^(1/3) balances them
    return _relative(x, direction, 6e-6)


# A right gradient agrees with the differences at some step; a wrong one at none. Where the first
# step disagrees (its truncation or rounding may not suit the target's curvature, or a function in
# single precision went unrecognised), these others are tried too, relative to it.
_OTHER_STEPS = (0.1, 10.0, 100.0, 1000.0)
_OTHER_LONGER_STEPS = (0.1, 0.01, 10.0)


def _disagreement(analytic: float, numeric: float, logp: float, h: float, rounding: float = 1e-10) -> float:
    """|analytic - numeric| relative to what rounding (relative to the log density) and
    truncation could explain."""
    noise = rounding * (1.0 + abs(logp)) / h
    return abs(analytic - numeric) / (abs(analytic) + abs(numeric) + noise)


# A function computed in single precision (a float32 model) rounds its log density to ~1e-7: at
# the step that suits double precision its finite differences are noise. It is compared at a step
# this much longer (about single precision's own best step, eps^(1/3)), where that rounding weighs
# 1000x less and truncation is still small.
_LONGER_STEP = 1000.0


def _single_precision(target: Mapping[str, Any], x: NDArray[np.float64], u: NDArray[np.float64], analytic: float,
                      logp: float) -> bool:
    """Does the log density ignore a step that double precision would show? (A function computed
    in float32 rounds x + 1e-9 x back to x.)"""
    delta = _relative(x, u, 1e-9)
    expected = abs(analytic) * delta
    if not expected > 1e-12 * (1.0 + abs(logp)):
        return False
    moved, _ = _evaluate(target, x + delta * u)
    return moved == logp


def _directional(target: Mapping[str, Any], x: NDArray[np.float64], u: NDArray[np.float64], analytic: float,
                 logp: float) -> Tuple[float, float]:
    """(finite difference of the log density along u, its disagreement with analytic). A function
    computed in single precision is compared at its own precision: at a longer step, allowing ten
    units in the last place of its log density and a gradient good to about 1e-2 (the disagreement
    is reported scaled to double precision's tolerance, so that one threshold judges both)."""
    def central(h: float) -> float:
        plus, _ = _evaluate(target, x + h * u)
        minus, _ = _evaluate(target, x - h * u)
        return (plus - minus) / (2 * h) if math.isfinite(plus) and math.isfinite(minus) else math.nan

    def best(h: float, rounding: float, weight: float, found: Tuple[float, float],
             factors: Tuple[float, ...]) -> Tuple[float, float]:
        """found, or a step of the ones tried from h that agrees better: (difference, disagreement)."""
        for factor in factors:
            if found[1] <= _RELATIVE_TOLERANCE:
                break
            numeric = central(h * factor)
            if math.isfinite(numeric):
                rel = weight * _disagreement(analytic, numeric, logp, h * factor, rounding)
                if rel < found[1]:
                    found = (numeric, rel)
        return found

    h = _step(x, u)
    numeric = central(h)
    if not math.isfinite(numeric):
        return math.nan, math.nan  # at the edge of the support
    rel = _disagreement(analytic, numeric, logp, h)
    if rel <= _RELATIVE_TOLERANCE:
        return numeric, rel
    if not _single_precision(target, x, u, analytic, logp):
        return best(h, 1e-10, 1.0, (numeric, rel), _OTHER_STEPS)
    longer = central(h * _LONGER_STEP)
    if not math.isfinite(longer):
        return numeric, rel
    found = (longer, 0.1 * _disagreement(analytic, longer, logp, h * _LONGER_STEP, rounding=1.2e-6))
    return best(h * _LONGER_STEP, 1.2e-6, 0.1, found, _OTHER_LONGER_STEPS)


def directional_mismatch(
    target: Mapping[str, Any], x: NDArray[np.float64], rng: np.random.Generator
) -> Optional[Tuple[float, float, float]]:
    """(gradient . u, finite difference along u, relative disagreement) for a random direction u
    when they disagree beyond rounding, else None. Two extra evaluations of the log density where
    they agree at the first step."""
    logp, grad = _evaluate(target, x)
    # each coordinate moved in proportion to its size, so that one step suits them all (a unit
    # direction moved a log scale at 9 as far as a location at 3e4)
    u = rng.normal(size=x.size)
    u *= np.maximum(1.0, np.abs(x)) / np.linalg.norm(u)
    analytic = float(grad @ u)
    numeric, rel = _directional(target, x, u, analytic, logp)
    if not math.isfinite(numeric):
        return None  # at the edge of the support: nothing to compare
    return (analytic, numeric, rel) if rel > _RELATIVE_TOLERANCE else None


@dataclass
class GradientCheck:
    """The result of :func:`check_gradient`, per coordinate.

    Attributes
    ----------
    gradient : ndarray
        The gradient the target returned.
    finite_difference : ndarray
        Central finite differences of the log density.
    relative_error : ndarray
        The disagreement of the two, relative to their size and to what rounding explains.
    ok : bool
        True when every coordinate agrees to within rounding and truncation.
    """

    gradient: NDArray[np.float64]
    finite_difference: NDArray[np.float64]
    relative_error: NDArray[np.float64]
    ok: bool

    def __str__(self) -> str:
        lines = [f"gradient check: {'agrees' if self.ok else 'DISAGREES'} with finite differences"]
        lines.append(f"{'coordinate':>10} {'gradient':>14} {'finite diff.':>14} {'rel. error':>10}")
        for i, (g, f, e) in enumerate(zip(self.gradient, self.finite_difference, self.relative_error)):
            flag = "" if e <= _RELATIVE_TOLERANCE else "  <-"
            lines.append(f"{i:>10} {g:14.6g} {f:14.6g} {e:10.2e}{flag}")
        return "\n".join(lines)


def check_gradient(
    logp_and_grad: Optional[Callable[..., Any]] = None,
    x: Optional[ArrayLike] = None,
    *,
    log_density: Optional[Callable[..., Any]] = None,
    grad_log_density: Optional[Callable[..., Any]] = None,
) -> GradientCheck:
    """Compares the target's gradient at ``x`` with central finite differences of its log density,
    coordinate by coordinate (two evaluations per coordinate; where they disagree and the log
    density shows itself computed in single precision, it is compared at that precision, so that
    float32 rounding is not mistaken for a wrong gradient). The target is given as to
    :func:`orvik_chains.sample` (a callable, compiled or not, two callables, or a model target made
    by :func:`from_pymc` or :func:`from_jax`, at a point of its unconstrained scale).

    Returns
    -------
    GradientCheck
        Per coordinate: the gradient, the finite difference and their relative disagreement;
        ``ok`` is False when any coordinate disagrees beyond rounding. ``print`` it for a table.
    """
    if isinstance(logp_and_grad, ModelTarget):  # from_pymc, from_jax: its function on the chains' scale
        logp_and_grad = logp_and_grad.logp_and_grad
    target = resolve_target(logp_and_grad, log_density, grad_log_density)
    if x is None:
        raise TypeError("check_gradient needs the point x")
    point = np.asarray(x, dtype=np.float64)
    if point.ndim != 1 or point.size == 0 or not np.all(np.isfinite(point)):
        raise ValueError("x must be a non-empty 1-D array of finite values")
    logp, grad = _evaluate(target, point)
    if not math.isfinite(logp):
        raise ValueError(f"the log density is not finite at x ({logp})")
    numeric: List[float] = []
    errors: List[float] = []
    for i in range(point.size):
        e = np.zeros(point.size)
        e[i] = 1.0
        fd, err = _directional(target, point, e, float(grad[i]), logp)
        numeric.append(fd)
        errors.append(err)
    rel = np.asarray(errors)
    return GradientCheck(grad, np.asarray(numeric), rel, bool(np.all(np.nan_to_num(rel, nan=0.0) <= _RELATIVE_TOLERANCE)))
