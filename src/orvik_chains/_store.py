"""A run's zarr store: draws and sample statistics written while they are drawn, a block of rows per
chain at a time, in the layout ArviZ reads; the run's attributes and continuation state at the end."""

from __future__ import annotations

import datetime
import os
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

import numpy as np
from numpy.typing import NDArray

from ._bounds import Bounds
from ._chain_rows import STAT_DTYPES, STAT_NAMES
from ._config import EngineConfig
from ._convergence_checks import STORED_COLUMNS
from ._model import DrawsAt
from ._results import default_dims, keep_chains, row_groups, split_variables
from ._zarr_files import ZARR_FORMAT, BlockThread, ChunkFiles, _xarray, zarr_module

# rows a chain keeps in memory before it hands them to the store: by default about 16 MB of draws
# (20,971 rows at d = 100), at least 100 and at most 50,000 rows. Each hand-over costs the chain the
# interpreter lock for a moment, so a fast chain hands over large blocks; a slow one hands its rows
# over at least every FLUSH_SECONDS, so that a killed run loses no more than that.
DEFAULT_BLOCK_BYTES = 16 * 2**20
FLUSH_SECONDS = 10.0


# the array whose values tell a written row from an unwritten one (NaN); written last in each block
WITNESS = "lp"
# the dtypes of pymc_stats' statistics, to lay their arrays out before any block is written
DERIVED_STATS = {"reached_max_treedepth": np.bool_, "step_size_bar": np.float64}

Variable = Tuple[str, Tuple[int, ...]]


def default_block(n_vals: int) -> int:
    return max(100, min(50000, DEFAULT_BLOCK_BYTES // (8 * max(n_vals, 1))))


@dataclass(frozen=True)
class PosteriorVariable:
    """One variable of a stored posterior: its name, its shape per draw, its dims and dtype."""

    name: str
    shape: Tuple[int, ...]
    dims: Tuple[str, ...]
    dtype: Any


class BlockFinish:
    """A model's finish for blocks of draws (picklable: it travels with the writer, without the rest
    of the model)."""

    def __init__(self, finish: Optional[Callable[..., Any]], finish_seeded: Optional[Callable[..., Any]]) -> None:
        self.finish, self.finish_seeded = finish, finish_seeded

    def __call__(self, values: Dict[str, NDArray[Any]], at: DrawsAt) -> Dict[str, NDArray[Any]]:
        if self.finish_seeded is not None:
            return cast(Dict[str, NDArray[Any]], self.finish_seeded(values, at))
        assert self.finish is not None
        return cast(Dict[str, NDArray[Any]], self.finish(values))


class StoreWriter:
    """What a chain needs to write its rows into the store. Picklable: a worker process or a cluster
    worker opens the store itself, and each chain writes only its own chunks."""

    def __init__(self, store: Any, config: EngineConfig, variables: List[Variable],
                 posterior: List[PosteriorVariable], finish: Optional[Callable[..., Any]], block: int,
                 log_likelihood: Optional[Callable[..., Any]] = None) -> None:
        self.store = store
        self.config = config
        self.variables = variables
        self.posterior = posterior
        self.finish = finish
        self.block = block
        self.log_likelihood = log_likelihood  # a model's pointwise log likelihood, stored with the draws
        self._reset()

    def _reset(self) -> None:
        config = self.config
        self._bounds = None if config.lower is None else Bounds(config.lower, config.upper)  # type: ignore[arg-type]
        self._arrays: Dict[str, Any] = {}  # "group/name" -> the opened zarr array
        self._files: Dict[str, Optional[ChunkFiles]] = {}  # "group/name" -> its chunk files' writer
        self._threads: Dict[int, BlockThread] = {}  # chain -> the thread writing its blocks
        self._finishing: Dict[int, float] = {}  # chain -> seconds spent turning its draws into the model's values

    def __getstate__(self) -> Dict[str, Any]:
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_")}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._reset()

    def write(self, chain: int, first: int, buffers: Dict[str, NDArray[Any]], n: int) -> None:
        """Rows first .. first + n - 1 of the chain (row 0: the first stored iteration), held in rows
        0 .. n - 1 of the buffers, which the chain reuses once this returns. In a folder the block is
        written by a thread beside the chain (see BlockThread); close(chain) waits for it."""
        boundary = self.config.first_draw_row  # rows before it are warm-up rows (kept when asked for)
        writes: List[Tuple[str, str, int, NDArray[Any]]] = []
        for group, lo, hi, offset in (("warmup_", first, min(first + n, boundary), 0),
                                      ("", max(first, boundary), first + n, boundary)):
            if hi > lo:
                started = time.perf_counter()
                at = DrawsAt((chain,), self.config.first_stored_iteration + lo, self.config.seed)
                part = self._part(group, buffers, lo - first, hi - lo, at)
                self._finishing[chain] = self._finishing.get(chain, 0.0) + time.perf_counter() - started
                writes += [(group_name, name, lo - offset, values) for group_name, name, values in part]
        # lp is the witness of a written row (flushed_draws): it goes last, so that a run killed while
        # it writes a block never shows rows whose other arrays are not written yet
        writes.sort(key=lambda w: _is_witness(w[0], w[1]))
        if self._folder() is None:
            self._write_all(chain, writes)
            return
        if chain not in self._threads:
            self._threads[chain] = BlockThread(self._write_files)
        # the chain refills its buffers at once: the thread gets copies
        self._threads[chain].submit((chain, [(g, k, at, np.array(v, copy=True)) for g, k, at, v in writes]))

    def finishing_time(self, chain: int) -> float:
        """The seconds this process spent on the chain's blocks before writing them (the model's
        values, the log likelihood), in the chain's own thread."""
        return self._finishing.get(chain, 0.0)

    def close(self, chain: int, quiet: bool = False) -> None:
        """Waits until every block of the chain is in the store; raises the writer's error, if any,
        unless quiet."""
        thread = self._threads.pop(chain, None)
        if thread is not None:
            thread.close(quiet)

    def _folder(self) -> Optional[str]:
        """The store's folder when it is one on this machine's file system (else zarr writes)."""
        return self.store if isinstance(self.store, str) and os.path.isdir(self.store) else None

    def _write_files(self, item: Tuple[int, List[Tuple[str, str, int, NDArray[Any]]]]) -> None:
        chain, writes = item
        for group, name, at, values in writes:
            key = f"{group}/{name}"
            if key not in self._files:
                self._files[key] = ChunkFiles.open(os.path.join(self._folder() or "", group, name))
            files = self._files[key]
            if files is None:  # not a layout written here: zarr writes it
                self._write_all(chain, [(group, name, at, values)])
            else:
                files.write(chain, at, values)

    def _array(self, group: str, name: str) -> Any:
        key = f"{group}/{name}"
        if key not in self._arrays:
            root = zarr_module().open_group(self.store, mode="r+", zarr_format=ZARR_FORMAT)
            self._arrays[key] = root[group][name]
        return self._arrays[key]

    def _part(self, prefix: str, buffers: Dict[str, NDArray[Any]], row: int, n: int,
              at: DrawsAt) -> List[Tuple[str, str, NDArray[Any]]]:
        """(group, array, values) of rows row .. row + n - 1 of the buffers: the result's groups of
        those rows (row_groups: the model's values, the pointwise log likelihood, the statistics)."""
        groups = row_groups(buffers["positions"][row : row + n][None],
                            {name: buffers[name][row : row + n][None] for name in STAT_NAMES}, self.variables,
                            self._bounds, self.finish, None if prefix else self.log_likelihood, at,
                            self.config.max_tree_depth)
        writes = [("log_likelihood", name, np.asarray(v)[0]) for name, v in groups.log_likelihood.items()]
        writes += [(prefix + "posterior", var.name, np.asarray(groups.posterior[var.name])[0]) for var in self.posterior]
        writes += [(prefix + "sample_stats", name, values[0]) for name, values in groups.stats.items()]
        return writes

    def _write_all(self, chain: int, writes: List[Tuple[str, str, int, NDArray[Any]]]) -> None:
        """Arrays through zarr, all in one round of its event loop (one by one, each write waits for a
        round trip between threads, and the chain waits for the interpreter lock meanwhile)."""
        import asyncio

        from zarr.core.sync import sync

        targets = [(self._array(group, name).async_array, (chain, slice(at, at + len(value))), value,
                    _is_witness(group, name)) for group, name, at, value in writes]

        async def write() -> None:
            # the witness after the others are in (see write)
            for last in (False, True):
                await asyncio.gather(*(array.setitem(where, value) for array, where, value, witness in targets
                                       if witness == last))

        sync(write())


def _is_witness(group: str, name: str) -> bool:
    return group.endswith("sample_stats") and name == WITNESS


def _refuse_existing(store: Any) -> None:
    if isinstance(store, (str, os.PathLike)):
        path = os.fspath(store)
        if os.path.exists(path) and (not os.path.isdir(path) or os.listdir(path)):
            raise ValueError(
                f"store={path!r} already exists and holds data (another run's store?); give a path that does not "
                "exist yet (a finished run continues from its store with init=)"
            )


def create_store(store: Any, config: EngineConfig, chains: int, variables: List[Variable],
                 example: NDArray[np.float64], model: Any, block: int, log_likelihood: bool = False,
                 written_elsewhere: bool = False) -> StoreWriter:
    """The run's store, its groups laid out in full before any chain runs (fill values where nothing is
    written yet); refused when it exists already or cannot be written, or when it lives in this
    process's memory and the chains write from other processes (written_elsewhere). example: one
    draw on the target's scale, from which a model's finished variables take their names and shapes."""
    zarr = zarr_module()
    xr = _xarray()
    _refuse_existing(store)
    if written_elsewhere and isinstance(store, zarr.storage.MemoryStore):
        # each worker would write into its own copy, and the run would return no draws
        raise ValueError(
            "store=MemoryStore() lives in this process's memory, where chains in worker processes or on a Dask "
            "cluster cannot write; give a path (on a file system the workers share), or cores=1 to run the chains here"
        )
    if isinstance(store, (str, os.PathLike)):
        # worker processes and cluster workers may start elsewhere
        store = os.path.abspath(os.fspath(store))
    finish = None if model is None or (model.finish is None and model.finish_seeded is None) else \
        BlockFinish(model.finish, model.finish_seeded)
    values = split_variables(example[None, None], variables)
    pointwise = model.log_likelihood if log_likelihood and model is not None else None
    per_observation = {} if pointwise is None else pointwise(values)
    if finish is not None:
        values = finish(values, DrawsAt((0,), 0, config.seed))
    dims_of = {} if model is None else dict(model.dims)
    posterior = [
        PosteriorVariable(name, tuple(np.shape(v)[2:]),
                          tuple(dims_of.get(name, default_dims(name, np.ndim(v) - 2))),
                          np.asarray(v).dtype)
        for name, v in values.items()
    ]
    coords = {} if model is None else dict(model.coords)
    try:
        root = zarr.open_group(store, mode="w-", zarr_format=ZARR_FORMAT)
    except (PermissionError, OSError) as err:
        raise PermissionError(f"store={store!r} cannot be written: {err}") from err
    except ValueError as err:  # a store object opened read-only
        raise PermissionError(f"store={store!r} cannot be written: {err}") from err
    except TypeError as err:
        raise TypeError(f"store must be a path or a zarr store, got {type(store).__name__} ({err})") from None
    kept = [("", config.draws)]
    if config.save_warmup and config.tune > 0:
        kept.append(("warmup_", config.tune))
    for prefix, draws in kept:
        _create_group(xr, zarr, store, root, prefix + "posterior", chains, draws, block,
                      [(v.name, v.shape, v.dims, v.dtype) for v in posterior], coords)
        scalar: Tuple[Tuple[int, ...], Tuple[str, ...]] = ((), ())
        stats = [(name, *scalar, STAT_DTYPES[name]) for name in STAT_NAMES]
        stats += [(name, *scalar, dtype) for name, dtype in DERIVED_STATS.items()]
        _create_group(xr, zarr, store, root, prefix + "sample_stats", chains, draws, block, stats, {})
    if per_observation:
        _create_group(xr, zarr, store, root, "log_likelihood", chains, config.draws, block,
                      [(k, tuple(np.shape(v)[2:]), tuple(dims_of.get(k, default_dims(k, np.ndim(v) - 2))),
                        np.float64) for k, v in per_observation.items()], coords)
    if model is not None:
        for group, data in (("observed_data", model.observed_data), ("constant_data", model.constant_data)):
            if data:
                _data_dataset(xr, data, dims_of, coords).to_zarr(store, group=group, mode="w", consolidated=False,
                                                                   zarr_format=ZARR_FORMAT)
    return StoreWriter(store, config, variables, posterior, finish, block, pointwise)


def _create_group(xr: Any, zarr: Any, store: Any, root: Any, name: str, chains: int, draws: int, block: int,
                  arrays: List[Tuple[str, Tuple[int, ...], Tuple[str, ...], Any]], coords: Dict[str, Any]) -> None:
    dim_coords: Dict[str, Any] = {"chain": np.arange(chains), "draw": np.arange(draws)}
    for _, shape, dims, _ in arrays:
        for dim, size in zip(dims, shape):
            dim_coords.setdefault(dim, np.asarray(coords[dim]) if dim in coords else np.arange(size))
    group = root.create_group(name)
    numeric = {dim: values for dim, values in dim_coords.items() if np.asarray(values).dtype.kind in "iuf"}
    for dim, values in numeric.items():
        values = np.asarray(values)
        group.create_array(dim, shape=values.shape, dtype=values.dtype, fill_value=None,
                           attributes={"_ARRAY_DIMENSIONS": [dim]})[...] = values
    named = {dim: values for dim, values in dim_coords.items() if dim not in numeric}
    if named:  # text coordinates: xarray writes them as zarr format 2 readers expect
        xr.Dataset(coords=named).to_zarr(store, group=name, mode="a", consolidated=False, zarr_format=ZARR_FORMAT)
    for var, shape, dims, dtype in arrays:
        dtype = np.dtype(dtype)
        # floats read NaN where nothing was written; other types have no fill value, which xarray
        # would otherwise turn into a mask (a False or a 0 read as missing)
        fill = np.nan if dtype.kind == "f" else None
        # Chunks of a block's rows and a few coordinates: the convergence checks read the run that
        # many coordinates at a time, and then hold only those chunks, not whole blocks.
        rest = int(np.prod(shape[1:], dtype=np.int64))
        inner = shape if not shape else (max(1, min(shape[0], STORED_COLUMNS // max(rest, 1))),) + shape[1:]
        per_row = int(np.prod(inner, dtype=np.int64)) * dtype.itemsize
        rows = max(1, min(block, max(draws, 1), 2**20 // max(per_row, 1)))
        group.create_array(var, shape=(chains, draws) + shape, chunks=(1, rows) + inner, compressors=None,
                           dtype=dtype, fill_value=fill, attributes={"_ARRAY_DIMENSIONS": ["chain", "draw", *dims]})


def _data_dataset(xr: Any, data: Dict[str, Any], dims_of: Dict[str, Any], coords: Dict[str, Any]) -> Any:
    variables = {}
    for name, value in data.items():
        value = np.asarray(value)
        dims = tuple(dims_of.get(name, default_dims(name, value.ndim)))
        variables[name] = (dims, value)
    used = {d for dims, _ in variables.values() for d in dims}
    return xr.Dataset(variables, coords={d: coords[d] for d in used if d in coords})


def finish_store(store: Any, attrs: Dict[str, Any], group_attrs: Dict[str, Any]) -> None:
    """The run's attributes, its continuation state among them, once the chains have ended."""
    root = zarr_module().open_group(store, mode="r+", zarr_format=ZARR_FORMAT)
    stamp = {"created_at": datetime.datetime.now(datetime.timezone.utc).isoformat(), **group_attrs}
    root.attrs.update(attrs)
    for name in ("posterior", "sample_stats"):
        if name in root:
            root[name].attrs.update(stamp)


def flushed_draws(idata: Any, group: str = "sample_stats") -> Optional[List[int]]:
    """Per chain, how many draws of a group were written (an unwritten draw's lp is NaN; a written one
    never is); None while the store is still being laid out (the statistics not created yet)."""
    if group not in idata.groups() or WITNESS not in idata[group]:
        return None
    lp = np.asarray(idata[group][WITNESS].values)
    written = ~np.isnan(lp)
    # rows are written in order: the written ones are a prefix
    return [int(np.argmin(row)) if not row.all() else int(row.size) for row in written]


def open_store(store: Any) -> Any:
    """The run in a store as ArviZ InferenceData, read lazily; a run that did not finish (killed,
    interrupted) is cut to the draws every kept chain wrote."""
    xr = _xarray()
    import arviz as az

    zarr_module()
    # no cache: a read of a few coordinates must not load the whole variable
    tree = xr.open_datatree(store, engine="zarr", consolidated=False, cache=False)
    idata = az.InferenceData.from_datatree(tree)
    for prefix in ("", "warmup_"):
        if prefix + "posterior" not in idata.groups():
            continue
        posterior = idata[prefix + "posterior"]
        counts = flushed_draws(idata, prefix + "sample_stats")
        if counts is None:  # nothing written yet
            counts = [0] * posterior.sizes["chain"]
        if counts and min(counts) == posterior.sizes["draw"]:
            continue
        keep, rows = keep_chains(counts)
        for name in (prefix + "posterior", prefix + "sample_stats", *(["log_likelihood"] if not prefix else [])):
            if name in idata.groups():
                idata[name] = idata[name].isel(chain=keep, draw=slice(0, rows))
    return idata


def state_attrs(store: Any) -> Dict[str, Any]:
    """The root attributes of a store (where a finished run keeps its continuation state)."""
    zarr = zarr_module()
    try:
        return dict(zarr.open_group(store, mode="r", zarr_format=ZARR_FORMAT).attrs)
    except FileNotFoundError as err:
        raise ValueError(f"init={store!r}: there is no store there ({err})") from None
