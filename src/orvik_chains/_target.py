"""The user's target in its forms (one function, two functions, a model), evaluated at a point, and
the variables it names."""

from __future__ import annotations

import math
import numbers
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from ._model import ModelTarget

LogpAndGrad = Callable[[NDArray[np.float64]], Tuple[float, ArrayLike]]


LogDensity = Callable[[NDArray[np.float64]], float]


Gradient = Callable[[NDArray[np.float64]], ArrayLike]


def resolve_target(
    logp_and_grad: Optional[LogpAndGrad],
    log_density: Optional[LogDensity],
    grad_log_density: Optional[Gradient],
) -> Dict[str, Any]:
    if logp_and_grad is not None:
        if log_density is not None or grad_log_density is not None:
            raise TypeError("give either logp_and_grad, or log_density and grad_log_density, not both")
        if not callable(logp_and_grad) and not isinstance(logp_and_grad, tuple):
            raise TypeError("logp_and_grad must be callable: x -> (log density, gradient)")
        return {"logp_and_grad": logp_and_grad, "log_density": None, "grad_log_density": None}
    if log_density is None or grad_log_density is None:
        raise TypeError("sample needs logp_and_grad, or both log_density and grad_log_density")
    for fn in (log_density, grad_log_density):
        if not callable(fn) and not isinstance(fn, tuple):
            raise TypeError("log_density and grad_log_density must be callable")
    return {"logp_and_grad": None, "log_density": log_density, "grad_log_density": grad_log_density}


def log_density_at(target: Mapping[str, Any], x: NDArray[np.float64]) -> float:
    """The log density at x where it and its gradient are finite, else -inf."""
    logp, grad = _engine.evaluate(target["logp_and_grad"], target["log_density"], target["grad_log_density"], x)
    return float(logp) if math.isfinite(logp) and bool(np.all(np.isfinite(grad))) else -math.inf


def finite_at(target: Mapping[str, Any], x: NDArray[np.float64]) -> bool:
    """One evaluation before sampling (compiled or not, through the engine's own conversions, which
    refuse a gradient of the wrong length): are the log density and the gradient finite at x?"""
    return log_density_at(target, x) > -math.inf


def variables_of(var_names: Any, n_vals: int) -> List[Tuple[str, Tuple[int, ...]]]:
    """(name, shape) of each variable, in the order of the parameter vector."""
    if var_names is None:
        return [("x", (n_vals,))]
    if isinstance(var_names, Mapping):
        out = []
        for key, value in var_names.items():
            sizes = value if isinstance(value, (tuple, list)) else (value,)
            for size in sizes:
                if isinstance(size, bool) or not isinstance(size, numbers.Integral):
                    raise TypeError(f"var_names[{key!r}]: sizes must be integers, got {size!r}")
                if size < 1:
                    raise ValueError(f"var_names[{key!r}]: sizes must be at least 1, got {size}")
            out.append((str(key), tuple(int(size) for size in sizes)))
    elif isinstance(var_names, (list, tuple)) and all(isinstance(v, str) for v in var_names):
        out = [(v, ()) for v in var_names]
    else:
        raise TypeError("var_names must be None, a list of names (one per parameter) or a dict name -> shape")
    total = sum(int(np.prod(shape, dtype=np.int64)) for _, shape in out)
    if total != n_vals:
        raise ValueError(f"var_names describe {total} values but the parameter vector has {n_vals}")
    if len({name for name, _ in out}) != len(out):
        raise ValueError("var_names must not repeat a name")
    check_names(out)
    return out


def check_names(variables: List[Tuple[str, Tuple[int, ...]]]) -> None:
    """Refuses, before any sampling, names the result cannot hold: the dims chain and draw, and a
    name that is another variable's default dim (name_dim_0, ...)."""
    dims = {"chain", "draw"} | {f"{name}_dim_{i}" for name, shape in variables for i in range(len(shape))}
    clashes = [name for name, _ in variables if name in dims]
    if clashes:
        raise ValueError(
            f"var_names {clashes} clash with the result's dims ({', '.join(sorted(dims))}); rename them"
        )


def bounds_by_name(bounds: Mapping[str, Any], variables: List[Tuple[str, Tuple[int, ...]]]) -> List[Any]:
    """{name: (low, high)}: one pair for every value of that variable; the others are open."""
    known = {name for name, _ in variables}
    unknown = [name for name in bounds if name not in known]
    if unknown:
        raise ValueError(f"bounds names {unknown}, which are not among the parameters {sorted(known)}")
    pairs: List[Any] = []
    for name, shape in variables:
        pairs.extend([bounds.get(name, (None, None))] * int(np.prod(shape, dtype=np.int64)))
    return pairs


def is_pymc_model(obj: Any) -> bool:
    """A pm.Model, recognised without importing PyMC."""
    return any(k.__name__ == "Model" and k.__module__.startswith("pymc") for k in type(obj).__mro__)


def model_target(logp_and_grad: Any, x0: Any, draws: Any, var_names: Any,
                 log_likelihood: bool) -> Tuple[Optional[ModelTarget], Any, Any, Any]:
    """A model given as the target (a ModelTarget, or a PyMC model compiled here): the model, its
    function, and draws and x0 as pm.sample reads them (sample(model, 500) draws 500)."""
    model: Optional[ModelTarget] = None
    if is_pymc_model(logp_and_grad):
        if isinstance(x0, numbers.Integral) and not isinstance(x0, bool):
            if draws != 1000:
                raise TypeError("draws given twice: as the second argument and as draws=")
            draws, x0 = int(x0), None
        from ._pymc import from_pymc

        logp_and_grad = from_pymc(logp_and_grad)
    if isinstance(logp_and_grad, ModelTarget):
        model = logp_and_grad
        if model.check is not None:
            model.check()
        if var_names is not None:
            raise TypeError("var_names cannot be given with a model target: the model names its variables")
        logp_and_grad = model.logp_and_grad
    if log_likelihood and (model is None or model.log_likelihood is None):
        raise TypeError("log_likelihood=True needs a model target that knows its observations (from_pymc)")
    return model, logp_and_grad, draws, x0
