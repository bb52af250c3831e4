"""The record that lets a run continue (init=): what each chain ended with, stored in the result's
attributes and read back."""

from __future__ import annotations

import json
import os
from typing import Any, Dict

import numpy as np

STATE_ATTR = "orvik_chains_state"


def state_of(result: Any) -> Dict[str, Any]:
    if isinstance(result, (str, os.PathLike)) or type(result).__module__.startswith("zarr"):
        from ._store import state_attrs

        raw = state_attrs(result).get(STATE_ATTR)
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
            position = np.asarray(c["position"], dtype=np.float64)
            if position.ndim != 1 or position.size != len(chains[0]["position"]) or position.size == 0:
                raise ValueError("its chains' positions must be non-empty vectors of one length")
            if not isinstance(c["engine"], str):
                raise ValueError("a chain's engine state must be text")
            float(c["step_size"])
    except (KeyError, TypeError, ValueError) as err:
        raise ValueError(f"init: the stored state of the earlier run is not usable: {err}") from err
    return state
