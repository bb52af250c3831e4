"""PyMC models as targets: log density and gradient on PyMC's unconstrained scale, compiled with
PyTensor's numba backend into a function the engine calls without the interpreter."""

from __future__ import annotations

import math
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._graph_loops import quiet_rewrites
from ._model import ModelTarget


def _shared_of(outputs: List[Any]) -> List[Any]:
    """The shared variables (pm.Data) the graphs read."""
    from pytensor.compile.sharedvalue import SharedVariable

    try:
        from pytensor.graph.traversal import graph_inputs
    except ImportError:  # PyTensor before 2.32
        from pytensor.graph.basic import graph_inputs

    return [v for v in graph_inputs(outputs) if isinstance(v, SharedVariable)]


def _frozen(outputs: List[Any]) -> List[Any]:
    """The graphs with their shared variables (pm.Data) replaced by constants of their values."""
    import pytensor

    shared = _shared_of(outputs)
    if not shared:
        return outputs
    return list(pytensor.clone_replace(outputs, {v: pytensor.tensor.constant(v.get_value()) for v in shared}))


def _data_check(model: Any, outputs: List[Any]) -> Any:
    """A check that the model's data are still those compiled in: pm.set_data after from_pymc
    would otherwise sample the old data without a word."""
    shared = _shared_of(outputs)
    seen = [(v, np.array(v.get_value(), copy=True)) for v in shared]

    def check() -> None:
        changed = [v.name or "a shared variable" for v, value in seen
                   if not np.array_equal(np.asarray(v.get_value()), value, equal_nan=True)]
        if changed:
            raise ValueError(
                f"the model's data {changed} changed (pm.set_data) after from_pymc compiled it; call "
                "orvik_chains.from_pymc(model) again, or pass the model itself to sample"
            )

    return check if seen else None


def _compiled(flat: Any, logp: Any, grad: Any, n: int, probe: NDArray[np.float64],
              loops: bool = True, single: bool = False) -> Tuple[Any, str, str]:
    """A numba cfunc double f(const double* x, int64 n, double* grad) when numba can compile the
    model (the graph written out as fused loops where every node has a loop form and loops allows,
    else PyTensor's numba function inside the cfunc); else the PyTensor function called from Python.
    Also says which backend ("numba" or "python") and route."""
    import pytensor

    try:
        import numba
        from numba import carray, types

        signature = types.float64(types.CPointer(types.float64), types.int64, types.CPointer(types.float64))
        kernel = _loop_kernel(flat, logp, grad, n, probe, single) if loops else None
        if kernel is not None:

            def logp_and_grad_c(x_ptr: Any, size: int, grad_ptr: Any) -> float:
                try:
                    return kernel(carray(x_ptr, (n,)), carray(grad_ptr, (n,)))
                except Exception:  # noqa: BLE001  (an error of the model's own arithmetic)
                    return math.nan

        else:
            fn = pytensor.function([flat], [logp, grad], mode="NUMBA")
            jit_fn = fn.vm.jit_fn

            def logp_and_grad_c(x_ptr: Any, size: int, grad_ptr: Any) -> float:
                x = carray(x_ptr, (n,))
                out = carray(grad_ptr, (n,))
                try:
                    value, gradient = jit_fn(x)
                except Exception:  # noqa: BLE001  (a parameter check failed: a point outside the support)
                    return math.nan
                # an element loop: a slice assignment would have numba compile its shape-mismatch error
                # path, seconds of every compile, warm caches included
                for i in range(n):
                    out[i] = gradient[i]
                return value.item()

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", numba.NumbaWarning)
            compiled = numba.cfunc(signature)(logp_and_grad_c)
        # one call proves it works before any chain relies on it
        probe_x = np.zeros(n)
        probe_g = np.zeros(n)
        compiled.ctypes(probe_x.ctypes.data_as(compiled.ctypes.argtypes[0]), n,
                        probe_g.ctypes.data_as(compiled.ctypes.argtypes[2]))
        return compiled, "numba", "fused loops" if kernel is not None else "PyTensor's numba function"
    except ImportError:
        reason = 'numba is not installed (pip install "orvik[pymc]")'
    except Exception as err:  # noqa: BLE001  (an Op the numba backend cannot compile)
        reason = f"PyTensor's numba backend could not compile the model ({type(err).__name__}: {err})"
    warnings.warn(
        f"from_pymc: {reason}; the log density runs through PyTensor's default backend, called from Python at "
        "every step, and chains run one after another",
        RuntimeWarning,
        stacklevel=4,
    )
    return _python_function(flat, logp, grad), "python", "PyTensor's default function"


def _python_function(flat: Any, logp: Any, grad: Any) -> Any:
    import pytensor

    fn = pytensor.function([flat], [logp, grad])

    def logp_and_grad(x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        value, gradient = fn(x)
        return float(value), np.asarray(gradient, dtype=np.float64)

    return logp_and_grad


# from_pymc's backend= choices, each the routes it may take, fastest first: (graph, fused loops, Python)
_ROUTES: Dict[str, Tuple[Tuple[str, bool, bool], ...]] = {
    "auto": (("simplified", True, False), ("plain", False, False), ("plain", False, True)),
    "loops": (("simplified", True, False),),
    "numba": (("simplified", False, False), ("plain", False, False)),
    "python": (("plain", False, True),),
}


def _checked_route(model: Any, flat: Any, graphs: Any, n: int, start: NDArray[np.float64],
                   variables: List[Tuple[str, Tuple[int, ...]]], dtype: str,
                   backend_choice: str = "auto") -> Tuple[Any, str, str]:
    """The fastest route whose log density and gradient are the model's own at the start and at
    random points: the simplified graph (as fused loops, or PyTensor's numba function), else the
    model's graph unsimplified (numba, then PyTensor's default backend). A route that disagrees is
    named in a warning and not used; when none agrees, the model is refused."""
    from ._model_check import check_points, compiled_evaluator, first_disagreement, reference_of, tolerance_for

    simplified, plain = graphs
    reference = reference_of(model, variables)
    points = check_points(start)
    tolerance = tolerance_for(dtype)
    tried: List[str] = []
    for which, loops, python in _ROUTES[backend_choice]:
        (logp, grad), graph = (simplified, "the simplified graph") if which == "simplified" else \
            (plain, "the model's graph")
        if python:
            fn, backend, route = _python_function(flat, logp, grad), "python", "PyTensor's default function"
        else:
            fn, backend, route = _compiled(flat, logp, grad, n, start, loops=loops, single=dtype == "float32")
        if backend_choice != "auto" and (backend == "python") != python:
            raise ValueError(f"from_pymc(backend={backend_choice!r}): numba cannot compile the model (see the "
                             "warning); backend='python' runs it through PyTensor's default backend")
        if backend_choice == "loops" and route != "fused loops":
            raise ValueError("from_pymc(backend='loops'): the model's graph has a node without a loop form (or its "
                             "loops disagree with PyTensor's evaluation); backend='numba' or 'auto' runs it")
        label = f"{route} of {graph}"
        found = first_disagreement(compiled_evaluator(fn), reference, points, variables, tolerance)
        if found is None:
            if tried:
                warnings.warn(
                    f"from_pymc: {'; '.join(tried)}; using {label}, which agrees with the model (slower)",
                    RuntimeWarning, stacklevel=3)
            return fn, backend, label
        tried.append(f"{label} disagrees with the model's own log density: {found.describe()}")
        if backend == "python" and not python:
            break  # numba is missing: the default backend was the last route
    raise ValueError("from_pymc: no compiled form of the model agrees with its own log density ("
                     + "; ".join(tried) + "); please report the model")


def _loop_kernel(flat: Any, logp: Any, grad: Any, n: int, probe: NDArray[np.float64], single: bool = False) -> Any:
    """The graph written out as one numba function of fused loops (kernel(x, out) -> log density),
    or None where a node has no loop form. PyTensor's per-node calls and allocations cost more
    than the arithmetic on small models (eight schools: 1.5 us a call against 0.04). The kernel
    must agree with PyTensor's own evaluation at the probe point and one beside it before it is used."""
    from ._graph_loops import write_kernel

    import pytensor

    try:
        kernel = write_kernel(flat, logp, grad, n).kernel
        reference = pytensor.function([flat], [logp, grad], mode="FAST_COMPILE")
    except Exception:  # noqa: BLE001  (Unsupported, or loops that failed to build: PyTensor's route is as right)
        return None
    for x in (probe, probe + np.linspace(-0.5, 0.5, n)):
        try:
            want_lp, want_g = (np.asarray(v, dtype=np.float64) for v in reference(x))
        except Exception:  # noqa: BLE001  (a parameter check failed there)
            want_lp, want_g = np.asarray(math.nan), None
        got_g = np.zeros(n)
        try:
            got_lp = kernel(np.array(x, dtype=np.float64), got_g)  # numba compiles at the first call
        except Exception:  # noqa: BLE001
            return None
        if not np.isfinite(want_lp):
            if np.isfinite(got_lp):
                break
            continue
        scale = max(1.0, float(np.max(np.abs(want_g)))) if want_g is not None and want_g.size else 1.0
        # a float32 model's loops round in another order than PyTensor: agreement to its precision
        rtol = 1e-4 if single else 1e-9
        if not (np.isclose(got_lp, want_lp, rtol=rtol, atol=rtol) and want_g is not None
                and np.allclose(got_g, want_g, rtol=max(rtol, 1e-7), atol=rtol * scale)):
            break
    else:
        return kernel
    warnings.warn("from_pymc: the model's fused loops disagree with PyTensor's own evaluation; using PyTensor's "
                  "numba function instead (slower on small models)", RuntimeWarning, stacklevel=4)
    return None


def _expander(flat: Any, outputs: List[Any], compiled: bool = False) -> Any:
    """rows (m, n) -> one array (m, *shape) per output: one call for all draws where PyTensor can
    vectorise the graph, else one call per draw. With compiled (the model's log density runs on
    numba), the vectorised graph runs on PyTensor's numba backend too, once it has given what its
    evaluation by NumPy gives on the first draws (by NumPy alone, a GP's covariance for 4,000
    draws took 24 s, element by element; on numba 0.4 s with its compilation)."""
    import pytensor
    import pytensor.tensor as pt

    try:
        from pytensor.graph.replace import vectorize_graph

        rows = pt.matrix("orvik_rows", dtype="float64")
        vectorised = vectorize_graph(outputs, replace={flat: rows})
        batched = pytensor.function([rows], vectorised, mode="FAST_COMPILE")
    except Exception:  # noqa: BLE001  (an Op without a batched form)
        batched = None
    fast: List[Any] = []  # the numba form, dropped should it fail or disagree
    verified: List[bool] = []  # whether its first use agreed with NumPy's evaluation
    if compiled and batched is not None:
        try:
            fast.append(pytensor.function([rows], vectorised, mode="NUMBA"))
        except Exception:  # noqa: BLE001  (an Op the numba backend cannot compile)
            pass
    ndims = [o.type.ndim for o in outputs]
    # A PyTensor function keeps its outputs in its own storage: two threads calling it at once
    # (the chains' store writers) read each other's values. One call at a time.
    lock = threading.Lock()
    one: List[Any] = []  # the per-draw function, compiled when first needed

    def by_rows(fn: Any, points: NDArray[np.float64]) -> List[NDArray[Any]]:
        values = [np.array(v, copy=True) for v in fn(points)]
        # an output that does not depend on the draws comes back once: repeat it
        return [v if v.ndim == d + 1 else np.broadcast_to(v, (len(points),) + v.shape).copy()
                for v, d in zip(values, ndims)]

    def of_fast(points: NDArray[np.float64]) -> Optional[List[NDArray[Any]]]:
        """The numba form's values; None (and the form dropped) where it fails or, at its first use,
        disagrees with NumPy's evaluation of the first draws."""
        try:
            values = by_rows(fast[0], points)
            if not verified:  # (a numba form exists only beside the NumPy one)
                head = by_rows(batched, points[:2])
                # to the outputs' own scale: a Cholesky factor of a GP's covariance rounds
                # differently in LAPACK and in numba's loops (1e-10 of values near 1)
                if not all(np.allclose(v[:2], w, rtol=1e-7, equal_nan=True,
                                       atol=1e-7 * max(1.0, float(np.nanmax(np.abs(w), initial=0.0))))
                           for v, w in zip(values, head)):
                    raise ArithmeticError("the numba form disagrees with NumPy's evaluation")
                verified.append(True)
        except Exception:  # noqa: BLE001
            fast.clear()
            return None
        return values

    def expand(points: NDArray[np.float64]) -> List[NDArray[Any]]:
        with lock:
            if fast and len(points):
                values = of_fast(points)
                if values is not None:
                    return values
            if batched is not None and len(points):
                try:
                    return by_rows(batched, points)
                except Exception:  # noqa: BLE001
                    pass
            if not one:
                with quiet_rewrites():
                    one.append(pytensor.function([flat], outputs, mode="FAST_COMPILE"))
            each = [[np.array(v, copy=True) for v in one[0](p)]
                    for p in (points if len(points) else np.zeros((1, points.shape[1])))]
        stacked = [np.array([r[i] for r in each]) for i in range(len(outputs))]
        return [v[: len(points)] for v in stacked]

    return expand


def from_pymc(model: Any = None, *, backend: str = "auto") -> ModelTarget:
    """A target for :func:`sample` from a PyMC model (the model in context when None).

    backend chooses how the log density is computed: "auto" (the fastest route that agrees with
    the model's own log density: fused loops, else PyTensor's numba function, else PyTensor's
    default backend), "loops", "numba" or "python" (that route only; a ValueError when it cannot
    run the model). The result's ``model_route`` attribute names the route taken.

    The chains move on PyMC's unconstrained scale; the log density and its gradient come from
    one function compiled by PyTensor's numba backend, which the engine calls without the
    interpreter (so ``cores=`` runs chains in threads). The result of :func:`sample` holds the free
    variables on their constrained scale under their own names, the deterministics, the model's
    dims and coords, and the sample statistics; the chains start near the model's initial point.
    The model's data (``pm.Data``) are read once, here: after ``pm.set_data`` call it again
    (:func:`sample` refuses a target whose model's data changed since).
    """
    try:
        import pymc as pm
        import pytensor  # noqa: F401  (a PyMC without PyTensor is refused here, with the extra to install)
    except ImportError:
        raise ImportError('orvik_chains.from_pymc needs PyMC; install it with: pip install "orvik[pymc]"') from None
    if backend not in _ROUTES:
        raise ValueError(f"backend must be one of {', '.join(repr(b) for b in _ROUTES)}; got {backend!r}")
    model = pm.modelcontext(model)
    with quiet_rewrites():
        return _from_model(pm, model, backend)


def _from_model(pm: Any, model: Any, backend_choice: str = "auto") -> ModelTarget:
    import pytensor

    started = time.perf_counter()
    discrete = [v.name for v in model.discrete_value_vars]
    if discrete:
        raise ValueError(
            f"from_pymc: the model has discrete free variables {discrete}; NUTS samples continuous parameters "
            "only (marginalise them out, or give them as observed)"
        )
    if not model.free_RVs:
        raise ValueError("from_pymc: the model has no free variables to sample")

    graphs = model_graphs(model)
    flat, replacements, variables, n, start = graphs.flat, graphs.replacements, graphs.variables, graphs.n, graphs.start
    value_vars, unfrozen, simplified, plain = graphs.value_vars, graphs.unfrozen, graphs.simplified, graphs.plain
    logp_and_grad, backend, route = _checked_route(model, flat, (simplified, plain), n, start, variables,
                                                   graphs.dtype, backend_choice)

    # the values PyMC users see: free variables on their own scale, then the deterministics
    names = {rv.name for rv in model.unobserved_RVs}
    shown = [v for v in model.unobserved_value_vars if v.name in names]
    shown_names = [v.name for v in shown]
    # free variables without a transform are the draws themselves: only the others are computed
    sampled = {name for name, _ in variables}
    computed = [v for v in shown if v.name not in sampled]
    shown_graphs = list(pytensor.clone_replace(computed, replacements))
    expand = _expander(flat, _frozen(shown_graphs), backend == "numba") if computed else None
    finish, log_likelihood = _per_draw(model, flat, replacements, variables, expand,
                                       shown_names, [v.name for v in computed], backend == "numba")

    from pymc.backends.arviz import find_constants, find_observations

    observed = {name: np.asarray(v) for name, v in find_observations(model).items()}
    constant = {name: np.asarray(v) for name, v in find_constants(model).items()}
    dims = {name: list(d) for name, d in model.named_vars_to_dims.items()
            if name in names or name in observed or name in constant}
    coords = {name: list(values) for name, values in model.coords.items() if values is not None}
    return ModelTarget(
        logp_and_grad=logp_and_grad,
        initial_point=start,
        variables=variables,
        # a PyTensor function is not safe to call from two threads at once; the cfunc is
        threads=backend == "numba",
        finish=finish,
        dims=dims,
        coords=coords,
        backend=backend,
        route=route,
        labels=_labels(model, value_vars),
        check=_data_check(model, unfrozen + shown_graphs),
        compile_seconds=time.perf_counter() - started,
        observed_data=observed,
        constant_data=constant,
        log_likelihood=log_likelihood,
    )


@dataclass
class ModelGraphs:
    """A model's log density and gradient as graphs of one flat vector of its value variables: the
    simplified graph the chains run on, and the model's own as a fall-back."""

    flat: Any
    replacements: Dict[Any, Any]  # value variable -> its slice of flat
    value_vars: List[Any]
    variables: List[Tuple[str, Tuple[int, ...]]]
    n: int
    start: NDArray[np.float64]  # the model's initial point, flat
    unfrozen: List[Any]  # the simplified pair before the data were frozen in (for the data check)
    simplified: Tuple[Any, Any]
    plain: Tuple[Any, Any]
    dtype: str  # of the model's own log density (float32 models are checked at their precision)


def model_graphs(model: Any) -> ModelGraphs:
    import pytensor
    import pytensor.tensor as pt

    point = model.initial_point()
    value_vars = [model.rvs_to_values[rv] for rv in model.free_RVs]
    variables = [(v.name, tuple(np.shape(point[v.name]))) for v in value_vars]
    n = sum(math.prod(shape) for _, shape in variables)
    flat, replacements = _flat_point(pt, value_vars, variables, n)

    def on_the_point(logp: Any) -> Tuple[List[Any], Tuple[Any, Any]]:
        grad = pt.concatenate([pt.as_tensor(g).ravel() for g in pytensor.grad(logp, value_vars)])
        unfrozen = list(pytensor.clone_replace([logp, grad], replacements))
        frozen_logp, frozen_grad = _frozen(unfrozen)
        return unfrozen, (pt.cast(frozen_logp, "float64"), pt.cast(frozen_grad, "float64"))

    own = model.logp()  # built once: the simplified graph is rewritten from a clone of it
    unfrozen, simplified = on_the_point(_log_density(model, own))
    _, plain = on_the_point(own)
    start = np.concatenate([np.asarray(point[name], dtype=np.float64).reshape(-1) for name, _ in variables])
    return ModelGraphs(flat, replacements, value_vars, variables, n, start, unfrozen, simplified, plain,
                       str(own.dtype))


def _log_density(model: Any, own: Any = None) -> Any:
    """The model's log density, simplified before its gradient is taken, so that the gradient is
    built from the simplified graph: the parameter checks dropped where the model asks for it
    (check_bounds=False) or where they cannot fail, and a switch between two applications of one
    elementwise function turned into one application to a switch. A Bernoulli(logit_p) computes both its branches, two
    softplus and, in its gradient, two sigmoids per observation; merged, one of each."""
    import pytensor
    from pytensor.graph.rewriting.basic import in2out, node_rewriter
    from pytensor.scalar.basic import Composite, Switch
    from pytensor.tensor.elemwise import Elemwise
    from pytensor.tensor.math import switch

    merged_any: List[bool] = []

    def one_function_of_a_switch(fgraph: Any, node: Any) -> Any:
        if not isinstance(node.op.scalar_op, Switch):
            return None
        condition, left, right = node.inputs
        if not (left.owner and right.owner and isinstance(left.owner.op, Elemwise) and left.owner.op == right.owner.op
                and len(left.owner.inputs) == len(right.owner.inputs)):
            return None  # an n-ary sum or product of another length is another function
        if isinstance(left.owner.op.scalar_op, (Switch, Composite)) or len(left.owner.outputs) != 1:
            return None
        # a branch used elsewhere is computed anyway: merging would add work, not remove it
        if len(fgraph.clients[left]) != 1 or len(fgraph.clients[right]) != 1:
            return None
        merged = left.owner.op(*[a if a is b else switch(condition, a, b)
                                 for a, b in zip(left.owner.inputs, right.owner.inputs)])
        if merged.type != node.outputs[0].type:
            return None
        merged_any.append(True)
        return [merged]

    rewrites = ["canonicalize", "stabilize"]
    if not getattr(model, "check_bounds", True):
        rewrites.append("local_remove_check_parameter")
    # own (the model's log density, when the caller has it) stays as it is: the rewrites run on a clone
    logp = pytensor.graph.rewrite_graph(model.logp() if own is None else pytensor.clone_replace(own, {}),
                                        include=rewrites)
    logp = pytensor.graph.rewrite_graph(logp, include=[], custom_rewrite=in2out(_checks_that_cannot_fail()))
    # the branches often match only in their specialised forms (log1p(-sigmoid(x)) -> -softplus(x));
    # specialising changes other graphs too, not always for the better (a constant folded into one
    # more input of a loop), so it is kept only where it lets a switch merge
    # (with the shapes, which some of those rewrites read: without, they fail and PyTensor logs it)
    specialised = pytensor.graph.rewrite_graph(pytensor.clone_replace(logp, {}), include=["ShapeOpt", "specialize"])
    merge = in2out(node_rewriter([Elemwise])(one_function_of_a_switch))
    merged = pytensor.graph.rewrite_graph(specialised, include=[], custom_rewrite=merge)
    return merged if merged_any else logp


def _checks_that_cannot_fail() -> Any:
    """A rewrite that drops a parameter check whose every condition holds by the range of the
    function it tests, for any input but NaN: a Bernoulli(logit_p) checks 0 <= sigmoid(logit_p) <= 1,
    an exp per observation for nothing. A NaN argument makes the log density NaN without the check,
    as the check's failure does (the chains' function returns NaN for either)."""
    from pymc.logprob.utils import CheckParameterValue
    from pytensor.graph.rewriting.basic import node_rewriter
    from pytensor.scalar import basic as scalar
    from pytensor.scalar import math as scalar_math
    from pytensor.tensor.basic import MakeVector, ScalarFromTensor, get_underlying_scalar_constant_value
    from pytensor.tensor.elemwise import DimShuffle, Elemwise
    from pytensor.tensor.math import All

    # the closed range of each function over all non-NaN inputs, infinities included
    ranges = {scalar_math.Sigmoid: (0.0, 1.0), scalar.Exp: (0.0, math.inf), scalar_math.Softplus: (0.0, math.inf),
              scalar.Sqr: (0.0, math.inf), scalar.Abs: (0.0, math.inf)}

    def constant(v: Any) -> Optional[float]:
        try:
            values = np.unique(np.asarray(get_underlying_scalar_constant_value(v)))
        except Exception:  # noqa: BLE001  (not a constant)
            return None
        return float(values[0]) if values.size == 1 else None

    def range_of(v: Any) -> Optional[Tuple[float, float]]:
        while v.owner is not None and isinstance(v.owner.op, DimShuffle):  # a reshape keeps the values
            v = v.owner.inputs[0]
        if v.owner is not None and isinstance(v.owner.op, Elemwise):
            return ranges.get(type(v.owner.op.scalar_op))
        return None

    def holds(condition: Any) -> bool:
        node = condition.owner
        if node is None:
            return constant(condition) == 1.0
        if isinstance(node.op, (ScalarFromTensor, All, MakeVector, DimShuffle)) or (
                isinstance(node.op, Elemwise) and isinstance(node.op.scalar_op, scalar.AND)):
            return all(holds(v) for v in node.inputs)
        if not (isinstance(node.op, Elemwise) and isinstance(node.op.scalar_op, (scalar.GE, scalar.LE, scalar.GT,
                                                                                   scalar.LT))):
            return False
        left, right = node.inputs
        op = type(node.op.scalar_op)
        if range_of(left) is None:  # c op f(x) is f(x) op' c
            left, right = right, left
            op = {scalar.GE: scalar.LE, scalar.LE: scalar.GE, scalar.GT: scalar.LT, scalar.LT: scalar.GT}[op]
        bounds, c = range_of(left), constant(right)
        if bounds is None or c is None:
            return False
        low, high = bounds
        return {scalar.GE: c <= low, scalar.GT: c < low, scalar.LE: c >= high, scalar.LT: c > high}[op]

    def drop(fgraph: Any, node: Any) -> Any:
        if all(holds(condition) for condition in node.inputs[1:]):
            return [node.inputs[0]]
        return None

    return node_rewriter([CheckParameterValue])(drop)


def _flat_point(pt: Any, value_vars: List[Any], variables: List[Tuple[str, Tuple[int, ...]]],
                n: int) -> Tuple[Any, Dict[Any, Any]]:
    """The flat parameter vector the chains move, and each value variable as a slice of it."""
    flat = pt.TensorType("float64", shape=(n,))("orvik_point")
    replacements = {}
    offset = 0
    for v, (_, shape) in zip(value_vars, variables):
        size = math.prod(shape)
        replacements[v] = flat[offset : offset + size].reshape(shape).astype(v.dtype)
        offset += size
    return flat, replacements


def _labels(model: Any, value_vars: List[Any]) -> Dict[str, str]:
    """What warnings call the sampled variables: the model's own names, with the scale they are on."""
    labels = {}
    for v in value_vars:
        rv = model.values_to_rvs[v]
        if rv.name != v.name:
            transform = model.rvs_to_transforms.get(rv)
            kind = type(transform).__name__.replace("Transform", "").lower() if transform is not None else ""
            labels[v.name] = f"{rv.name} ({kind} scale)" if kind else rv.name
    return labels


def _per_draw(model: Any, flat: Any, replacements: Dict[Any, Any], variables: List[Tuple[str, Tuple[int, ...]]],
              expand: Any, shown_names: List[str], computed_names: List[str],
              compiled: bool = False) -> Tuple[Any, Any]:
    """The model's values for every draw (finish: shown_names, of which expand computes computed_names,
    the rest being draws as they are) and the observations' pointwise log likelihood."""
    import pytensor

    n = sum(math.prod(shape) for _, shape in variables)
    pointwise: Dict[str, Any] = {}

    def each_draw(posterior: Dict[str, NDArray[Any]], fn: Any, names: List[str]) -> Dict[str, NDArray[Any]]:
        """fn on the flat vectors of all draws at once, its outputs back as (chain, draw, ...)."""
        parts = [np.asarray(posterior[name]).reshape(*posterior[name].shape[:2], -1) for name, _ in variables]
        joined = np.concatenate(parts, axis=-1)
        chains, draws = joined.shape[:2]
        values = fn(joined.reshape(chains * draws, n))
        return {name: v.reshape(chains, draws, *v.shape[1:]) for name, v in zip(names, values)}

    def finish(posterior: Dict[str, NDArray[Any]]) -> Dict[str, NDArray[Any]]:
        computed = each_draw(posterior, expand, computed_names) if computed_names else {}
        return {name: computed[name] if name in computed else posterior[name] for name in shown_names}

    def log_likelihood(posterior: Dict[str, NDArray[Any]]) -> Dict[str, NDArray[Any]]:
        """Each observed variable's log density per observation and draw: compiled once, when
        first asked for, and evaluated for all draws in one vectorised call where it can be."""
        if not model.observed_RVs:
            return {}
        if "expand" not in pointwise:
            graphs = [model.logp(vars=[rv], sum=False)[0] for rv in model.observed_RVs]
            with quiet_rewrites():
                pointwise["expand"] = _expander(flat, _frozen(list(pytensor.clone_replace(graphs, replacements))),
                                                compiled)
        return each_draw(posterior, pointwise["expand"], [rv.name for rv in model.observed_RVs])

    return finish, log_likelihood
