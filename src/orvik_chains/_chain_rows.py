"""Where a run's rows go: one array per output for all chains, each chain writing its own slice once,
in this process or in a file that the parent and its worker processes both map (so that the parent
reads every finished row even of a worker it had to end)."""

from __future__ import annotations

import os
import shutil
import tempfile
import uuid
from typing import Any, Dict, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

# ArviZ's standard names of the sample statistics, in the order of the result's sample_stats
STAT_NAMES = ("lp", "acceptance_rate", "step_size", "tree_depth", "n_steps", "diverging", "energy", "energy_error",
              "max_energy_error", "perf_counter_diff")

# the per-row statistics, in the order they lie in the file after the positions
STAT_DTYPES: Dict[str, Any] = {
    "lp": np.float64,
    "acceptance_rate": np.float64,
    "step_size": np.float64,
    "energy": np.float64,
    "energy_error": np.float64,
    "max_energy_error": np.float64,
    "perf_counter_diff": np.float64,  # the iteration's wall-clock seconds, as PyMC names it
    "tree_depth": np.int64,
    "n_steps": np.int64,
    "diverging": np.bool_,
}


def _layout(chains: int, n_rows: int, n_vals: int) -> Tuple[Dict[str, Tuple[int, Any, Tuple[int, ...]]], int]:
    """name -> (byte offset, dtype, shape) of the run's arrays, and the file's size; each part
    8-byte aligned. The finished-iteration counters come first."""
    parts: Dict[str, Tuple[int, Any, Tuple[int, ...]]] = {}
    offset = 0
    for name, dtype, shape in [("completed", np.int64, (chains,)), ("positions", np.float64, (chains, n_rows, n_vals))] + [
        (name, dtype, (chains, n_rows)) for name, dtype in STAT_DTYPES.items()
    ]:
        parts[name] = (offset, dtype, shape)
        size = int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
        offset += (size + 7) // 8 * 8
    return parts, max(offset, 8)


def new_rows(chains: int, n_rows: int, n_vals: int) -> Dict[str, NDArray[Any]]:
    """The run's arrays in this process: positions (chain, row, value) and a (chain, row) array per
    statistic. Each chain writes its rows into its own slice, once."""
    rows: Dict[str, NDArray[Any]] = {"positions": np.zeros((chains, n_rows, n_vals))}
    for name, dtype in STAT_DTYPES.items():
        rows[name] = np.zeros((chains, n_rows), dtype=dtype)
    return rows


def open_rows(path: str, chains: int, n_rows: int, n_vals: int) -> Tuple[Dict[str, NDArray[Any]], NDArray[np.int64]]:
    """The run's arrays in the mapped file, and the per-chain finished-iteration counters."""
    parts, size = _layout(chains, n_rows, n_vals)
    mapped = np.memmap(path, dtype=np.uint8, mode="r+", shape=(size,))
    views: Dict[str, NDArray[Any]] = {}
    for name, (offset, dtype, shape) in parts.items():
        count = int(np.prod(shape, dtype=np.int64))
        views[name] = np.frombuffer(mapped, dtype=dtype, count=count, offset=offset).reshape(shape)
    completed = views.pop("completed")
    return views, completed


# The mapped runs of this process by token: a worker forked from it inherits the mapping itself
# (shared, not copied) and finds it here, so the file need not stay in any directory.
_INHERITED: Dict[str, Tuple[Dict[str, NDArray[Any]], NDArray[np.int64]]] = {}


def chain_rows(where: str, chains: int, n_rows: int, n_vals: int, chain: int) -> Tuple[Dict[str, NDArray[Any]], NDArray[np.int64]]:
    """One chain's slices of the mapped run, and its counter, for the engine to write: where is the
    token of a mapping this process inherited, else the file's path."""
    views, completed = _INHERITED[where] if where in _INHERITED else open_rows(where, chains, n_rows, n_vals)
    return {k: v[chain] for k, v in views.items()}, completed[chain : chain + 1]


class RowFile:
    """The run's arrays in one file that the parent and its worker processes map, made before any
    worker starts (the parent's arrays are the result's arrays: no copy). The file goes to the
    temporary directory (TMPDIR), not to /dev/shm, and its space is reserved when it is made, so
    that a full disk is an error here rather than a crash while writing. Where workers are forked
    (inherit), it is unlinked as soon as it is mapped: the workers inherit the mapping, and its
    space is freed when the last process holding it ends, however the run ends (a SIGKILL left
    gigabytes behind). Otherwise it is removed when the run ends; a killed run leaves it on disk."""

    def __init__(self, chains: int, n_rows: int, n_vals: int, inherit: bool = False) -> None:
        self.shape = (chains, n_rows, n_vals)
        _, size = _layout(chains, n_rows, n_vals)
        self.directory = tempfile.mkdtemp(prefix="orvik-chains-")
        self.path = os.path.join(self.directory, "run.rows")
        self.token: Optional[str] = None
        try:
            with open(self.path, "wb") as f:
                if hasattr(os, "posix_fallocate"):
                    os.posix_fallocate(f.fileno(), 0, size)
                else:
                    f.truncate(size)
            self.rows, self.completed = open_rows(self.path, *self.shape)
        except BaseException:
            self.remove()
            raise
        if inherit:
            self.token = f"inherited:{uuid.uuid4().hex}"
            _INHERITED[self.token] = (self.rows, self.completed)
            shutil.rmtree(self.directory, ignore_errors=True)  # the mapping stays

    @property
    def where(self) -> str:
        """What a worker passes to chain_rows."""
        return self.token if self.token is not None else self.path

    def remove(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)
        if self.token is not None:
            _INHERITED.pop(self.token, None)


def make_row_file(chains: int, n_rows: int, n_vals: int, inherit: bool = False) -> Optional[RowFile]:
    """A RowFile, or None where no file can hold the rows (the chains then send theirs back)."""
    try:
        return RowFile(chains, n_rows, n_vals, inherit)
    except OSError:
        return None
