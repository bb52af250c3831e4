"""The record that lets a run continue (init=): what each chain ended with, stored in the result's
attributes and read back."""

from __future__ import annotations

import base64
import json
import os
from typing import Any, Callable, Dict, Optional

import numpy as np
from numpy.typing import NDArray

STATE_ATTR = "orvik_chains_state"


def packed(values: Any) -> Dict[str, Any]:
    """Float values for the record: their bytes in base64, exact and quick (writing each float as
    decimal text costs about a microsecond, tens of milliseconds at a thousand coordinates)."""
    array = np.ascontiguousarray(values, dtype="<f8")
    return {"f64": base64.b64encode(array.tobytes()).decode("ascii"), "shape": list(array.shape)}


def packed_metric(metric: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """A chain's metric for the record: its kind, and its arrays packed."""
    return None if metric is None else {k: v if k == "kind" else packed(v) for k, v in metric.items()}


def unpacked(stored: Any) -> NDArray[np.float64]:
    """Values written by packed, or as a plain list (the records of earlier versions)."""
    if isinstance(stored, dict):
        raw = base64.b64decode(stored["f64"], validate=True)
        values: NDArray[np.float64] = np.frombuffer(raw, dtype="<f8").reshape(stored["shape"]).astype(np.float64)
        return values
    return np.asarray(stored, dtype=np.float64)


def state_of(result: Any, store_attrs: Callable[[Any], Dict[str, Any]]) -> Dict[str, Any]:
    """The continuation record of an earlier result, or of a store (a path or a zarr store, whose
    root attributes store_attrs reads), checked."""
    if isinstance(result, (str, os.PathLike)) or type(result).__module__.startswith("zarr"):
        raw = store_attrs(result).get(STATE_ATTR)
        if raw is None:
            raise ValueError(f"init={result!r}: the store holds no finished run (a run killed or interrupted "
                             "cannot be continued exactly; start a new run from its draws)")
    else:
        raw = (getattr(result, "attrs", None) or {}).get(STATE_ATTR)
    if raw is None:
        group = getattr(result, "sample_stats", None)
        raw = None if group is None else group.attrs.get(STATE_ATTR)
    if raw is None:
        raise ValueError("init must be the result of an earlier orvik_chains.sample call")
    try:
        state: Dict[str, Any] = json.loads(raw)
        chains = state["chains"]
        if not isinstance(chains, list) or not chains:
            raise ValueError("it holds no chains")
        for c in chains:
            if c["engine"] is None:
                raise ValueError(
                    "an interrupted run cannot be continued exactly; start a new run from its draws"
                )
            c["position"] = position = unpacked(c["position"])
            if isinstance(c.get("metric"), dict):
                c["metric"] = {k: v if k == "kind" else unpacked(v) for k, v in c["metric"].items()}
            if position.ndim != 1 or position.size != len(chains[0]["position"]) or position.size == 0:
                raise ValueError("its chains' positions must be non-empty vectors of one length")
            if not isinstance(c["engine"], str):
                raise ValueError("a chain's engine state must be text")
            float(c["step_size"])
    except (KeyError, TypeError, ValueError) as err:
        raise ValueError(f"init: the stored state of the earlier run is not usable: {err}") from err
    return state
