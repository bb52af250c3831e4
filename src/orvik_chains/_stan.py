"""A Stan program as a target: its compiled library with its data, the log density the chains call
without the interpreter, Stan's default starts, and each draw's constrained values, transformed
parameters and generated quantities in the result."""

from __future__ import annotations

import ctypes
import json
import math
import os
import time
import weakref
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._model import DrawsAt, ModelTarget
from ._stan_build import model_library, program_text

_P = ctypes.POINTER(ctypes.c_double)


class StanModel:
    """A compiled Stan program with its data, through the bridge's C functions."""

    def __init__(self, library: str, data_json: str, seed: int = 1) -> None:
        lib = ctypes.CDLL(library)
        self._lib = lib
        lib.orvik_stan_new.restype = ctypes.c_void_p
        lib.orvik_stan_new.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
        lib.orvik_stan_delete.argtypes = [ctypes.c_void_p]
        lib.orvik_stan_free_text.argtypes = [ctypes.c_void_p]
        lib.orvik_stan_dimension.restype = ctypes.c_int64
        lib.orvik_stan_dimension.argtypes = [ctypes.c_void_p]
        lib.orvik_stan_variables.restype = ctypes.c_void_p
        lib.orvik_stan_variables.argtypes = [ctypes.c_void_p]
        lib.orvik_stan_constrained_size.restype = ctypes.c_int64
        lib.orvik_stan_constrained_size.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.orvik_stan_write_array.restype = ctypes.c_int
        lib.orvik_stan_write_array.argtypes = [ctypes.c_void_p, _P, ctypes.c_int64, _P, ctypes.c_int64, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint64,
                                               ctypes.POINTER(ctypes.c_void_p)]
        lib.orvik_stan_unconstrain.restype = ctypes.c_int
        lib.orvik_stan_unconstrain.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _P, ctypes.POINTER(ctypes.c_void_p)]
        fn = lib.orvik_stan_log_density_gradient
        fn.restype = ctypes.c_double
        fn.argtypes = [_P, ctypes.c_int64, _P, ctypes.c_void_p]
        self.log_density_gradient = fn
        error = ctypes.c_void_p()
        handle = lib.orvik_stan_new(data_json.encode(), ctypes.c_uint(seed % 2**32), ctypes.byref(error))
        if not handle:
            raise ValueError(f"the data do not fit the Stan program: {self._text(error)}")
        self.handle = handle
        self._finalizer = weakref.finalize(self, lib.orvik_stan_delete, ctypes.c_void_p(handle))
        # the user data the compiled function gets: a pointer to the model's handle
        self.user_data = np.array([handle], dtype=np.uint64)
        self.dimension = int(lib.orvik_stan_dimension(handle))
        described = json.loads(self._text(ctypes.c_void_p(lib.orvik_stan_variables(handle))))
        self.parameters = [(n, tuple(d)) for n, d in described["parameters"]]
        self.transformed = [(n, tuple(d)) for n, d in described["transformed"]]
        self.generated = [(n, tuple(d)) for n, d in described["generated"]]

    def _text(self, pointer: ctypes.c_void_p) -> str:
        if not pointer.value:
            return ""
        text = ctypes.string_at(pointer.value).decode(errors="replace")
        self._lib.orvik_stan_free_text(pointer)
        return text

    def log_density(self, x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        """The log density (Jacobian included) and its gradient at one unconstrained point."""
        x = np.ascontiguousarray(x, dtype=np.float64)
        grad = np.empty(self.dimension)
        value = self.log_density_gradient(x.ctypes.data_as(_P), self.dimension, grad.ctypes.data_as(_P),
                                          self.user_data.ctypes.data)
        return float(value), grad

    def constrained(self, draws: NDArray[np.float64], seed: int, chain: int, first_draw: int,
                    transformed: bool = True, generated: bool = True) -> NDArray[np.float64]:
        """Every row of draws (unconstrained) on Stan's constrained scale, with its transformed
        parameters and generated quantities; the random numbers of draw d of a chain come from
        (seed, chain, first_draw + d)."""
        draws = np.ascontiguousarray(draws, dtype=np.float64).reshape(-1, self.dimension)
        size = int(self._lib.orvik_stan_constrained_size(self.handle, int(transformed), int(generated)))
        out = np.empty((draws.shape[0], size))
        error = ctypes.c_void_p()
        status = self._lib.orvik_stan_write_array(self.handle, draws.ctypes.data_as(_P), draws.shape[0],
                                                  out.ctypes.data_as(_P), size, int(transformed), int(generated),
                                                  seed % 2**32, chain, first_draw, ctypes.byref(error))
        if status != 0:
            raise RuntimeError(f"the Stan program failed while computing a draw's values: {self._text(error)}")
        return out

    def unconstrain(self, values: Mapping[str, Any]) -> NDArray[np.float64]:
        """The unconstrained point of constrained values of every parameter (an init)."""
        missing = [name for name, _ in self.parameters if name not in values]
        if missing:
            raise ValueError(f"init must give every parameter; missing {missing}")
        out = np.empty(self.dimension)
        error = ctypes.c_void_p()
        status = self._lib.orvik_stan_unconstrain(self.handle, data_json(values).encode(), out.ctypes.data_as(_P),
                                                  ctypes.byref(error))
        if status != 0:
            raise ValueError(f"init does not fit the Stan program's parameters: {self._text(error)}")
        return out


def data_json(data: Any) -> str:
    """Stan's JSON of a dict of numbers and arrays (NumPy welcome), or the text of a JSON file."""
    if data is None:
        return "{}"
    if isinstance(data, (str, os.PathLike)):
        with open(data) as f:
            return f.read()
    if not isinstance(data, Mapping):
        raise TypeError(f"data must be a dict (name -> number or array) or the path of a JSON file, got "
                        f"{type(data).__name__}")

    def plain(value: Any) -> Any:
        if isinstance(value, (bool, np.bool_)):
            return int(value)
        if isinstance(value, np.ndarray):
            if value.dtype.kind == "b":
                value = value.astype(np.int64)
            return value.tolist()
        if isinstance(value, np.generic):
            return value.item()
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return value

    # Python writes NaN and +-Infinity as bare words, which Stan's JSON reader takes
    return json.dumps({name: plain(value) for name, value in data.items()})


def _split(values: NDArray[np.float64], variables: Sequence[Tuple[str, Tuple[int, ...]]],
           lead: Tuple[int, ...]) -> Dict[str, NDArray[np.float64]]:
    """Stan's flat constrained values (column-major within each variable) as named arrays."""
    out = {}
    offset = 0
    for name, dims in variables:
        size = math.prod(dims)
        part = values[..., offset : offset + size].reshape(*lead, *dims[::-1])
        out[name] = np.ascontiguousarray(np.moveaxis(part, range(len(lead), len(lead) + len(dims)),
                                                     range(len(lead) + len(dims) - 1, len(lead) - 1, -1)))
        offset += size
    return out


def from_stan(program: str, data: Any = None, *, init: Optional[Mapping[str, Any]] = None,
              coords: Optional[Dict[str, Any]] = None, dims: Optional[Dict[str, List[str]]] = None,
              log_likelihood: Optional[str] = None, seed: int = 1, quiet: bool = False) -> ModelTarget:
    """A Stan program as the target of :func:`sample`: compiled once (then taken from the cache, see
    the Stan guide) and evaluated without the interpreter, so the chains run in threads.

    Parameters
    ----------
    program : str
        Stan code, or the path of a ``.stan`` file.
    data : dict or str, optional
        The data block's values (numbers, lists, NumPy arrays), or the path of a JSON file.
    init : dict, optional
        Constrained values of every parameter where all chains start; by default each chain starts
        as Stan's do, uniformly in (-2, 2) on the unconstrained scale (redrawn until the log density
        is finite).
    coords, dims : dict, optional
        ArviZ coordinates, and dimension names per variable, for the result.
    log_likelihood : str, optional
        The generated quantity holding the pointwise log likelihood: ``sample(...,
        log_likelihood=True)`` then puts it in the result's ``log_likelihood`` group.
    seed : int
        The seed Stan's model constructor gets (for data-block random numbers; rarely used).
    quiet : bool
        Say nothing while compiling.
    """
    started = time.perf_counter()
    text, shown_as = program_text(program)
    library = model_library(text, quiet=quiet, shown_as=shown_as)
    data_text = data_json(data)
    model = StanModel(str(library), data_text, seed)
    if model.dimension == 0:
        raise ValueError("the Stan program has no parameters to sample")
    variables, labels = _flat_variables(model)
    shown = model.parameters + model.transformed + model.generated
    if log_likelihood is not None and log_likelihood not in dict(model.generated):
        raise ValueError(f"log_likelihood={log_likelihood!r} is not a generated quantity of the program "
                         f"(it has {[n for n, _ in model.generated]})")
    posterior_vars = [v for v in shown if v[0] != log_likelihood]

    def values_of(posterior: Dict[str, NDArray[Any]], at: DrawsAt) -> Dict[str, NDArray[Any]]:
        """Every draw's constrained values; the generated quantities' random numbers from the run's
        seed, the draw's chain and its iteration."""
        flat = np.concatenate([np.asarray(posterior[name]).reshape(*np.shape(posterior[name])[:2], -1)
                               for name, _ in variables], axis=-1)
        n_chains, n_draws = flat.shape[:2]
        rows = np.stack([model.constrained(flat[i], at.seed, at.chains[i], at.first_iteration)
                         for i in range(n_chains)]) if n_draws else np.zeros((n_chains, 0, _size(shown)))
        return _split(rows, shown, (n_chains, n_draws))

    def finish_seeded(posterior: Dict[str, NDArray[Any]], at: DrawsAt) -> Dict[str, NDArray[Any]]:
        values = values_of(posterior, at)
        return {name: values[name] for name, _ in posterior_vars}

    def pointwise(posterior: Dict[str, NDArray[Any]]) -> Dict[str, NDArray[Any]]:
        # a log likelihood draws no random numbers: where the draws lie does not matter
        chains = tuple(range(np.shape(next(iter(posterior.values())))[0]))
        return {str(log_likelihood): values_of(posterior, DrawsAt(chains, 0, 0))[str(log_likelihood)]}

    start: Optional[Callable[[Any], NDArray[np.float64]]]
    if init is not None:
        fixed = model.unconstrain(init)
        value, grad = model.log_density(fixed)
        if not (math.isfinite(value) and np.all(np.isfinite(grad))):
            raise ValueError("the log density or its gradient is not finite at init")
        initial = fixed
        start = lambda rng: fixed  # noqa: E731  every chain starts there, as in Stan
    else:
        initial = np.zeros(model.dimension)
        start = _stan_start(model)
    return ModelTarget(
        logp_and_grad=(model.log_density_gradient, model.user_data),
        initial_point=initial,
        variables=variables,
        threads=True,
        dims=dict(dims or {}),
        coords=dict(coords or {}),
        backend="stan",
        route="stan",
        labels=labels,
        compile_seconds=time.perf_counter() - started,
        constant_data={k: np.asarray(v) for k, v in json.loads(data_text).items()},
        log_likelihood=pointwise if log_likelihood is not None else None,
        finish_seeded=finish_seeded,
        start=start,
    )


def _size(variables: Sequence[Tuple[str, Tuple[int, ...]]]) -> int:
    return sum(math.prod(d) for _, d in variables)


def _flat_variables(model: StanModel) -> Tuple[List[Tuple[str, Tuple[int, ...]]], Dict[str, str]]:
    """The chains' flat vector split per parameter on the unconstrained scale ("tau__"), from Stan's
    names of the unconstrained values ("tau", "theta.1", ...: a simplex of K has K - 1)."""
    lib = model._lib
    lib.orvik_stan_unconstrained_names.restype = ctypes.c_void_p
    lib.orvik_stan_unconstrained_names.argtypes = [ctypes.c_void_p]
    names = [n for n in model._text(ctypes.c_void_p(lib.orvik_stan_unconstrained_names(model.handle))).split(",")
             if n]
    variables: List[Tuple[str, Tuple[int, ...]]] = []
    labels: Dict[str, str] = {}
    for base in dict.fromkeys(n.split(".")[0] for n in names):
        count = sum(1 for n in names if n.split(".")[0] == base)
        variables.append((f"{base}__", () if base in names else (count,)))  # a scalar is named without an index
        labels[f"{base}__"] = f"{base} (unconstrained)"
    return variables, labels


def _stan_start(model: StanModel) -> Callable[[Any], NDArray[np.float64]]:
    """Stan's default start: uniform(-2, 2) on the unconstrained scale, redrawn (up to 100 times)
    until the log density and its gradient are finite."""

    def start(rng: Any) -> NDArray[np.float64]:
        for _ in range(100):
            x = rng.uniform(-2.0, 2.0, size=model.dimension)
            value, grad = model.log_density(x)
            if math.isfinite(value) and np.all(np.isfinite(grad)):
                return np.asarray(x)
        raise ValueError("no start found: the log density was not finite at 100 points drawn uniformly in (-2, 2) "
                         "on the unconstrained scale; give init= (constrained values of every parameter)")

    return start
