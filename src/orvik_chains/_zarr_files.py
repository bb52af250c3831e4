"""The zarr plumbing of a run's store: which zarr and xarray are installed, a thread beside each chain
that writes its blocks, and arrays written a chunk file at a time."""

from __future__ import annotations

import itertools
import json
import os
import queue
import threading
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

# Zarr format 2 keeps string coordinates (a model's dims) without warnings and is read by ArviZ's own
# from_zarr under zarr 2 as well as by xarray.open_datatree under zarr 3.
ZARR_FORMAT = 2


def zarr_module() -> Any:
    """zarr (3 or later), or an ImportError naming the extra to install."""
    try:
        import zarr
    except ImportError:
        raise ImportError('store= needs zarr; install it with: pip install "orvik[zarr]"') from None
    if int(zarr.__version__.split(".")[0]) < 3:
        raise ImportError(f'store= needs zarr 3 or later (found {zarr.__version__}): pip install "orvik[zarr]"')
    return zarr


def _xarray() -> Any:
    try:
        import arviz  # noqa: F401  (reading a store back needs both)
        import xarray
    except ImportError:
        raise ImportError('store= needs ArviZ and xarray; install them with: pip install "orvik[zarr]"') from None
    return xarray


class BlockThread:
    """A thread that writes a chain's blocks while the chain goes on. At most one block waits, so
    memory stays a few blocks; its error is raised to the chain at its next block or at close."""

    def __init__(self, write: Callable[[Any], None]) -> None:
        self._write = write
        self._queue: "queue.Queue[Any]" = queue.Queue(maxsize=1)
        self._error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, name="orvik-store-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            if self._error is None:
                try:
                    self._write(item)
                except BaseException as err:  # noqa: BLE001  (handed to the chain)
                    self._error = err

    def _raise(self) -> None:
        if self._error is not None:
            error, self._error = self._error, None
            raise error

    def submit(self, item: Any) -> None:
        self._raise()
        self._queue.put(item)

    def close(self, quiet: bool = False) -> None:
        self._queue.put(None)
        self._thread.join()
        if not quiet:
            self._raise()


class ChunkFiles:
    """An uncompressed zarr format 2 array in a folder, written a chunk file at a time: a chunk's file
    holds its values' bytes in C order, at the full chunk shape even at the array's edge. Writing
    them is numpy copies and file writes, which release the interpreter lock, where zarr's machinery
    would hold it for most of a write and slow a chain that calls Python."""

    def __init__(self, folder: str, meta: Dict[str, Any]) -> None:
        self.folder = folder
        self.shape, self.chunks = tuple(meta["shape"]), tuple(meta["chunks"])
        self.dtype = np.dtype(meta["dtype"])
        self.separator = meta.get("dimension_separator") or "."
        fill = meta.get("fill_value")
        self.fill = np.nan if fill == "NaN" else (0 if fill is None else fill)

    @staticmethod
    def open(folder: str) -> Optional["ChunkFiles"]:
        """The array's writer, or None when its layout is not one this writer knows."""
        try:
            with open(os.path.join(folder, ".zarray")) as f:
                meta = json.load(f)
        except (OSError, ValueError):
            return None
        plain = (meta.get("zarr_format") == 2 and meta.get("compressor") is None and not meta.get("filters")
                 and meta.get("order") == "C" and np.dtype(meta["dtype"]).byteorder in "=|<")
        return ChunkFiles(folder, meta) if plain and np.little_endian else None

    def write(self, chain: int, at: int, values: NDArray[Any]) -> None:
        """values: rows at .. at + len(values) - 1 of the chain."""
        rows, inner = self.chunks[1], self.chunks[2:]
        inner_grid = [range(-(-size // c)) for size, c in zip(self.shape[2:], inner)]
        end = at + len(values)
        for r in range(at // rows, (end - 1) // rows + 1):
            lo, hi = max(at, r * rows), min(end, (r + 1) * rows)
            whole_rows = lo == r * rows and hi == (r + 1) * rows
            for index in itertools.product(*inner_grid):
                picked = tuple(slice(i * c, min((i + 1) * c, size)) for i, c, size in zip(index, inner, self.shape[2:]))
                part = values[(slice(lo - at, hi - at),) + picked]
                key = self.separator.join(map(str, (chain, r) + index))
                if whole_rows and part.shape[1:] == inner:
                    chunk = np.ascontiguousarray(part, dtype=self.dtype)
                else:  # part of a chunk: what it holds already stays
                    chunk = self._read(key, (rows,) + inner, keep=not whole_rows)
                    chunk[(slice(lo - r * rows, hi - r * rows),) + tuple(slice(0, p.stop - p.start) for p in picked)] = part
                self._put(key, chunk)

    def _read(self, key: str, shape: Tuple[int, ...], keep: bool) -> NDArray[Any]:
        path = os.path.join(self.folder, key)
        if keep and os.path.exists(path):
            return np.fromfile(path, dtype=self.dtype).reshape(shape)
        return np.full(shape, self.fill, dtype=self.dtype)

    def _put(self, key: str, chunk: NDArray[Any]) -> None:
        # a reader (a background run's inspect) sees the old chunk or the new one, never half of one
        path = os.path.join(self.folder, key)
        part = f"{path}.{os.getpid()}.{threading.get_ident()}.partial"
        with open(part, "wb") as f:
            f.write(chunk.data.cast("B"))
        os.replace(part, path)
