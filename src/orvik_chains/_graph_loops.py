"""A PyTensor graph of static shapes written out as one numba function: chains of elementwise
nodes and the sums over them fused into shared loops, indexing as views, no allocation per node."""

from __future__ import annotations

import contextlib
import functools
import logging
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, Sequence, Set, Tuple

from ._graph_loop_arrays import ArrayOps
from ._graph_loop_indexing import IndexingOps
from ._graph_loop_writer import Unsupported, _Value, _size


class _Writer(ArrayOps, IndexingOps):
    """Writes the graph out: each node by the handler of its operation family (the registry
    in node()), into loops that the writer's state fuses."""

    def node(self, node: Any) -> None:
        op = node.op
        for out in node.outputs:
            if not isinstance(op, _shapes_from_indices()):  # their shapes come from constants
                self.shape_of(out)
        for types, handle in _handlers():
            if isinstance(op, types):
                handle(self, node)
                return
        raise Unsupported(f"no loop form for {op}")

    def same_value(self, node: Any) -> None:
        """A node that passes its input through (a copy, a view, a shape assertion, a scalar cast)."""
        src = self.value(node.inputs[0])
        if src.after_loop or src.group is not None:
            src = self.ready(node.inputs[0])
        self.values[node.outputs[0]] = src

    def scalar_function(self, scalar_op: Any, dtypes: Sequence[str]) -> str:
        """The name of PyTensor's numba function for the scalar operation, one per distinct
        operation and input types: each costs its own compilation."""
        key = (scalar_op, tuple(dtypes))
        if key not in self.scalar_functions:
            self.scalar_functions[key] = self.new_scalar_function(scalar_op, dtypes)
        return self.scalar_functions[key]

    def new_scalar_function(self, scalar_op: Any, dtypes: Sequence[str]) -> str:
        from pytensor.link.numba.dispatch import basic as numba_basic
        from pytensor.scalar import get_scalar_type

        scalar_node = scalar_op.make_node(*[get_scalar_type(dtype=d)() for d in dtypes])
        funcify = getattr(numba_basic, "numba_funcify_and_cache_key", None)
        if funcify is not None:
            fn = funcify(scalar_op, node=scalar_node)[0]
        else:  # PyTensor before the cache keys
            fn = numba_basic.numba_funcify(scalar_op, node=scalar_node)
        return self.global_("f", fn)

    def elemwise(self, node: Any) -> None:
        shape = self.shape_of(node.outputs[0])
        fn = self.scalar_function(node.op.scalar_op, [i.type.dtype for i in node.inputs])
        outs = [self.fresh("t") for _ in node.outputs]
        target = "(" + ", ".join(outs) + ",)" if len(outs) > 1 else outs[0]
        if _size(shape) == 1:
            args = [self.element(v, ["0"] * len(v.shape)) for v in (self.ready(i) for i in node.inputs)]
            self.lines.append(f"{target} = {fn}({', '.join(args)})")
            for var, name in zip(node.outputs, outs):
                self.values[var] = _Value(shape, var.type.dtype, scalar=name)
            return
        loop = self.loop_for(shape)
        inputs = [self.ready(i, loop) for i in node.inputs]
        if loop not in self.open:  # a value it reads was this loop's sum: a new loop after it
            loop = self.loop_for(shape)
        args = [self.element(v, loop.index, loop) for v in inputs]
        loop.body.append(f"{target} = {fn}({', '.join(args)})")
        loop.members.add(node)
        for var, name in zip(node.outputs, outs):
            self.values[var] = _Value(shape, var.type.dtype, group=loop, loop_name=name)
            loop.produced.append(var)

    def write(self, point: Any, n: int) -> str:
        self.values[point] = _Value((n,), "float64", at=lambda idx: f"x[{idx[0]}]", buffer="x")
        if n == 1:
            self.values[point] = _Value((1,), "float64", scalar="x[0]", buffer="x")
        logp_var, grad_var = self.fgraph.outputs
        self.gradient_output, self.gradient_shape, self.gradient_written = "out", (n,), False
        self.in_place: Set[Any] = set()
        if self.shape_of(grad_var) != (n,) or grad_var.type.dtype != "float64" or logp_var.type.ndim != 0:
            raise Unsupported("outputs that are not a log density and a gradient of the point's shape")
        self.pending = self.fgraph.toposort()
        self.done: Set[Any] = set()
        for node in self.pending:
            if node not in self.done:
                self.done.add(node)
                self.node(node)
        for loop in list(self.open):
            self.close(loop)
        logp = self.value(logp_var)
        grad = self.value(grad_var)
        if not self.gradient_written:
            self.write_loops((n,), lambda idx: [f"out[{idx[0]}] = {self.element(grad, idx)}"])
        body = self.lines + [f"return np.float64({self.element(logp, [])})"]
        return "def kernel(x, out):\n" + "\n".join("    " + line for line in body) + "\n"


@dataclass
class LoopKernel:
    """The written function: ``kernel(x, out) -> log density`` (numba, gradient written into out),
    its source, and the constants and functions its source names."""

    kernel: Any
    source: str
    namespace: Dict[str, Any]


def write_kernel(point: Any, logp: Any, grad: Any, n: int) -> LoopKernel:
    """The log density and gradient graphs of the flat point (shape (n,)) as one numba function;
    Unsupported when the rewritten graph holds a node without a loop form here."""
    import numba
    from pytensor.compile.mode import get_mode
    from pytensor.graph.fg import FunctionGraph
    from pytensor.tensor.rewriting.shape import ShapeFeature

    fgraph = FunctionGraph([point], [logp, grad], clone=True)
    # as a compiled function's graph has it: some rewrites read the shapes (without, they fail
    # and PyTensor logs each failure)
    fgraph.attach_feature(ShapeFeature())
    # PyTensor's own rewrites for its numba backend, without the in-place ones (every value here
    # has its own storage or none)
    with quiet_rewrites():
        get_mode("NUMBA").excluding("inplace").optimizer.rewrite(fgraph)
    writer = _Writer(fgraph)
    source = writer.write(fgraph.inputs[0], n)
    namespace = dict(writer.globals)
    exec(compile(source, "<orvik_chains graph loops>", "exec"), namespace)  # noqa: S102
    kernel = numba.njit(boundscheck=False, fastmath=_fastmath())(namespace["kernel"])
    return LoopKernel(kernel, source, namespace)


@contextlib.contextmanager
def quiet_rewrites() -> Iterator[None]:
    """A rewrite that fails is skipped, which leaves the graph right; PyTensor logs each failure
    with its traceback (local_subtensor_merge on a random walk's int8 index: dozens of lines for
    one model). Silenced while orvik compiles a model."""
    log = logging.getLogger("pytensor.graph.rewriting.basic")
    level = log.level
    log.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        log.setLevel(level)


def _fastmath() -> Any:
    """The floating-point liberties PyTensor's numba backend takes (reassociated sums and the like,
    never assuming away NaN or infinity), so that the loops round as its own functions do."""
    from pytensor import config

    if not getattr(config, "numba__fastmath", False):
        return False
    return {"arcp", "contract", "afn", "reassoc", "nsz"}


@functools.lru_cache(maxsize=None)
def _handlers() -> Tuple[Tuple[Tuple[type, ...], Callable[[Any, Any], None]], ...]:
    """The registry: PyTensor operations, by family, and the writer's handler of each (the first
    match wins: SoftmaxGrad before the softmaxes)."""
    from pytensor.compile.ops import DeepCopyOp, ViewOp
    from pytensor.raise_op import CheckAndRaise
    from pytensor.tensor.basic import Alloc, AllocEmpty, Join, MakeVector, ScalarFromTensor, Split, TensorFromScalar
    from pytensor.tensor.elemwise import CAReduce, DimShuffle, Elemwise
    from pytensor.tensor.extra_ops import CumOp
    from pytensor.tensor.math import Dot
    from pytensor.tensor.shape import Reshape, SpecifyShape
    from pytensor.tensor.slinalg import SolveTriangular
    from pytensor.tensor.special import LogSoftmax, Softmax, SoftmaxGrad
    from pytensor.tensor.subtensor import (AdvancedIncSubtensor, AdvancedIncSubtensor1, AdvancedSubtensor,
                                           AdvancedSubtensor1, IncSubtensor, Subtensor)

    return (
        # elementwise and reductions
        ((Elemwise,), _Writer.elemwise),
        ((CAReduce,), _Writer.reduce),
        ((CumOp,), _Writer.cumulative),
        ((SoftmaxGrad,), _Writer.softmax_gradient),
        ((LogSoftmax,), lambda w, node: w.softmax(node, log=True)),
        ((Softmax,), lambda w, node: w.softmax(node, log=False)),
        # indexing
        ((Subtensor,), _Writer.subtensor),
        ((IncSubtensor,), _Writer.increment),
        ((AdvancedSubtensor, AdvancedSubtensor1), _Writer.gather),
        ((AdvancedIncSubtensor,), _Writer.advanced_scatter),
        ((AdvancedIncSubtensor1,), _Writer.scatter),
        # shapes
        ((DimShuffle,), _Writer.dimshuffle),
        ((Split,), _Writer.split),
        ((Join,), _Writer.join),
        ((Reshape,), _Writer.reshape),
        ((Alloc,), _Writer.alloc),
        ((AllocEmpty,), _Writer.alloc_empty),
        ((MakeVector,), _Writer.make_vector),
        # linear algebra
        ((SolveTriangular,), _Writer.solve_triangular),
        ((Dot,), _Writer.dot),
        # checks and pass-throughs
        ((CheckAndRaise,), _Writer.check),
        ((DeepCopyOp, ViewOp, SpecifyShape, ScalarFromTensor, TensorFromScalar), _Writer.same_value),
    )


@functools.lru_cache(maxsize=None)
def _shapes_from_indices() -> Tuple[type, ...]:
    from pytensor.tensor.basic import Split
    from pytensor.tensor.subtensor import AdvancedSubtensor, AdvancedSubtensor1, Subtensor

    return (Subtensor, Split, AdvancedSubtensor, AdvancedSubtensor1)
