"""A chain's output rows in a file that the parent and a worker process both map: the worker writes
each row once, and the parent reads every finished row even when it had to end that worker."""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any, Dict, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

# the per-row statistics, in the order they lie in the file after the positions
STAT_DTYPES: Dict[str, Any] = {
    "lp": np.float64,
    "acceptance_rate": np.float64,
    "step_size": np.float64,
    "energy": np.float64,
    "tree_depth": np.int64,
    "n_steps": np.int64,
    "diverging": np.bool_,
}


def _layout(n_rows: int, n_vals: int) -> Tuple[Dict[str, Tuple[int, Any, Tuple[int, ...]]], int]:
    """name -> (byte offset, dtype, shape), and the file's size; each part 8-byte aligned. The
    finished-iteration counter comes first, so that it never moves with the run's size."""
    parts: Dict[str, Tuple[int, Any, Tuple[int, ...]]] = {}
    offset = 0
    for name, dtype, shape in [("completed", np.int64, (1,)), ("positions", np.float64, (n_rows, n_vals))] + [
        (name, dtype, (n_rows,)) for name, dtype in STAT_DTYPES.items()
    ]:
        parts[name] = (offset, dtype, shape)
        size = int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
        offset += (size + 7) // 8 * 8
    return parts, max(offset, 8)


def open_rows(path: str, n_rows: int, n_vals: int) -> Tuple[Dict[str, NDArray[Any]], NDArray[np.int64]]:
    """The buffers the engine writes (views of the mapped file) and the finished-iteration counter."""
    parts, size = _layout(n_rows, n_vals)
    mapped = np.memmap(path, dtype=np.uint8, mode="r+", shape=(size,))
    views: Dict[str, NDArray[Any]] = {}
    for name, (offset, dtype, shape) in parts.items():
        count = int(np.prod(shape, dtype=np.int64))
        views[name] = np.frombuffer(mapped, dtype=dtype, count=count, offset=offset).reshape(shape)
    completed = views.pop("completed")
    return views, completed


class RowFiles:
    """One mapped file per chain, made before any worker starts and removed when the run ends
    (the parent's mappings stay valid until their arrays are gone). Files go to /dev/shm where it
    has room for them twice over, else to the temporary directory; their space is reserved when
    they are made, so that a full disk is an error here rather than a crash while writing."""

    def __init__(self, chains: int, n_rows: int, n_vals: int) -> None:
        self.n_rows, self.n_vals = n_rows, n_vals
        _, size = _layout(n_rows, n_vals)
        where = None
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            if shutil.disk_usage("/dev/shm").free > 2 * size * chains:
                where = "/dev/shm"
        self.directory = tempfile.mkdtemp(prefix="orvik-chains-", dir=where)
        self.paths = []
        try:
            for c in range(chains):
                path = os.path.join(self.directory, f"chain-{c}.rows")
                with open(path, "wb") as f:
                    if hasattr(os, "posix_fallocate"):
                        os.posix_fallocate(f.fileno(), 0, size)
                    else:
                        f.truncate(size)
                self.paths.append(path)
        except BaseException:
            self.remove()
            raise

    def read(self, chain: int) -> Tuple[Dict[str, NDArray[Any]], int]:
        """The parent's view of a chain's rows and how many iterations it finished."""
        views, completed = open_rows(self.paths[chain], self.n_rows, self.n_vals)
        return views, int(completed[0])

    def remove(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)


def make_row_files(chains: int, n_rows: int, n_vals: int) -> Optional[RowFiles]:
    """RowFiles, or None where no file can hold the rows (the chains then send theirs back)."""
    try:
        return RowFiles(chains, n_rows, n_vals)
    except OSError:
        return None
