"""Box bounds on parameters: the user's (low, high) pairs, and points moved between the bounded
scale the target sees and the unbounded scale the chains move on (the maps are the engine's)."""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, field
from typing import Any, List, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _engine


# The version of the maps to the unbounded scale: 1 measured every one-sided map from its bound,
# 2 measures it from zero's image where zero lies inside the bound (the engine's bounds_transform).
BOUNDS_MAP = 2


@dataclass(frozen=True)
class Bounds:
    """Lower and upper bound per coordinate, -inf / +inf for an open side."""

    lower: NDArray[np.float64]
    upper: NDArray[np.float64]
    # the engine's maps, built once
    transform: Any = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "transform", _engine.BoundsTransform(self.lower, self.upper))

    def to_unbounded(self, x: NDArray[np.float64], what: str) -> NDArray[np.float64]:
        if x.size != self.lower.size:
            raise ValueError(f"{what} has {x.size} values but bounds has {self.lower.size} pairs")
        try:
            return np.asarray(self.transform.to_unbounded(x))
        except ValueError as err:
            raise ValueError(f"{what}: {err}; a start must lie strictly inside the bounds") from None

    def to_bounded(self, rows: NDArray[np.float64]) -> NDArray[np.float64]:
        """Any array whose last axis is the parameter vector."""
        flat = np.ascontiguousarray(rows, dtype=np.float64).reshape(-1, self.lower.size)
        return np.asarray(self.transform.to_bounded(flat)).reshape(rows.shape)

    def to_bounded_in_place(self, rows: NDArray[np.float64], block: int = 65536) -> None:
        """The same, written back into rows (a float64 array), a block of rows at a time, so that
        no second copy of the draws is made."""
        if not rows.flags.c_contiguous:
            rows[...] = self.to_bounded(rows)
            return
        flat = rows.reshape(-1, self.lower.size)  # a view: rows is one block of memory
        for start in range(0, flat.shape[0], block):
            part = flat[start : start + block]
            part[...] = self.transform.to_bounded(np.ascontiguousarray(part))

    def from_map(self, version: int, positions: NDArray[np.float64]) -> NDArray[np.float64]:
        """Positions on the unbounded scale of maps of an earlier version, on this version's: the
        same bounded values."""
        if version >= BOUNDS_MAP:
            return positions
        shifted: NDArray[np.float64] = positions - np.asarray(self.transform.log_offsets())
        return shifted

    def to_json(self) -> List[List[Optional[float]]]:
        return [[_finite_or_none(lo), _finite_or_none(hi)] for lo, hi in zip(self.lower, self.upper)]


def _finite_or_none(v: float) -> Optional[float]:
    return float(v) if math.isfinite(v) else None


def _side(value: Any, where: str, open_value: float) -> float:
    if value is None:
        return open_value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{where} must be a number or None, got {type(value).__name__}")
    v = float(value)
    if math.isnan(v):
        raise ValueError(f"{where} is NaN; use None for an open side")
    return v


def parse_bounds(bounds: Any, n: int) -> Optional[Bounds]:
    """One (low, high) pair per parameter, None or -inf/+inf for an open side; None when every
    side is open."""
    if bounds is None:
        return None
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, (Sequence, np.ndarray)):
        raise TypeError("bounds must be a sequence of (low, high) pairs, one per parameter")
    if len(bounds) != n:
        raise ValueError(f"bounds has {len(bounds)} pairs but the parameter vector has {n} values")
    lower = np.empty(n)
    upper = np.empty(n)
    for i, pair in enumerate(bounds):
        if isinstance(pair, (str, bytes)) or not isinstance(pair, (Sequence, np.ndarray)) or len(pair) != 2:
            raise TypeError(f"bounds[{i}] must be a pair (low, high), got {pair!r}")
        lower[i] = _side(pair[0], f"bounds[{i}][0]", -math.inf)
        upper[i] = _side(pair[1], f"bounds[{i}][1]", math.inf)
        if not lower[i] < upper[i] or lower[i] == math.inf or upper[i] == -math.inf:
            raise ValueError(f"bounds[{i}]: the lower bound {lower[i]:g} must be below the upper bound {upper[i]:g}")
        if math.isinf(upper[i] - lower[i]) and math.isfinite(lower[i]) and math.isfinite(upper[i]):
            raise ValueError(f"bounds[{i}]: the interval ({lower[i]:g}, {upper[i]:g}) is too wide to represent")
    if np.all(np.isneginf(lower)) and np.all(np.isposinf(upper)):
        return None
    return Bounds(lower, upper)


def bounds_from_json(stored: Any) -> Optional[Bounds]:
    return None if stored is None else parse_bounds(stored, len(stored))
