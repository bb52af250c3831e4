"""A PyTensor graph of static shapes written out as one numba function: chains of elementwise
nodes and the sums over them fused into shared loops, indexing as views, no allocation per node."""

from __future__ import annotations

import contextlib
import itertools
import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np


class Unsupported(Exception):
    """A node this writer has no loop form for: the caller compiles the graph another way."""


@dataclass
class _Value:
    """How the generated code reaches one graph variable.

    A variable of one element is a scalar expression (``scalar``). A larger one is read element by
    element through ``at`` (index expressions -> an element expression), which views (slices,
    dimshuffles, gathers of constant indices, broadcasts) compose without copying; ``buffer``
    names a C-contiguous array holding exactly its values, where one exists. Inside a fused loop
    a value computed by the loop is the local ``loop_name`` of its current element; ``group``
    is that loop while it is still open (its values are not yet all computed).
    """

    shape: Tuple[int, ...]
    dtype: str
    scalar: Optional[str] = None
    at: Optional[Callable[[Sequence[str]], str]] = None
    buffer: Optional[str] = None
    group: Optional["_Loop"] = None
    loop_name: Optional[str] = None
    after_loop: bool = False  # an accumulator or scattered buffer: known only when the loop ends


@dataclass
class _Loop:
    """A loop nest over one shape that computes several nodes' elements and reductions at once."""

    shape: Tuple[int, ...]
    before: List[str] = field(default_factory=list)
    body: List[str] = field(default_factory=list)
    after: List[str] = field(default_factory=list)
    members: Set[Any] = field(default_factory=set)
    produced: List[Any] = field(default_factory=list)  # variables computed element by element here
    index: Tuple[str, ...] = ()


def _reader(buffer: str) -> Callable[[Sequence[str]], str]:
    """Reads a buffer's element at an index."""
    def at(idx: Sequence[str]) -> str:
        return f"{buffer}[{', '.join(idx)}]"
    return at


def _size(shape: Sequence[int]) -> int:
    return int(np.prod(shape, dtype=np.int64)) if shape else 1


class _Writer:
    def __init__(self, fgraph: Any) -> None:
        self.fgraph = fgraph
        self.lines: List[str] = []
        self.names = itertools.count()
        self.globals: Dict[str, Any] = {"np": np}
        self.values: Dict[Any, _Value] = {}
        self.open: List[_Loop] = []
        self.loop_ids = itertools.count()
        self.inferred: Dict[Any, Tuple[int, ...]] = {}  # shapes the graph leaves open but its constants fix
        self.scalar_functions: Dict[Any, str] = {}

    # -- names and constants -------------------------------------------------------------------

    def fresh(self, prefix: str) -> str:
        return f"{prefix}{next(self.names)}"

    def global_(self, prefix: str, value: Any) -> str:
        name = self.fresh(prefix)
        self.globals[name] = value
        return name

    def constant(self, var: Any) -> _Value:
        data = np.asarray(var.data)
        shape = tuple(int(s) for s in data.shape)
        if data.size == 1:
            return _Value(shape, str(data.dtype), scalar=self.global_("k", data.dtype.type(data.reshape(()))))
        name = self.global_("c", np.ascontiguousarray(data))
        return _Value(shape, str(data.dtype), at=_reader(name), buffer=name)

    def value(self, var: Any) -> _Value:
        if var in self.values:
            return self.values[var]
        from pytensor.graph.basic import Constant

        if isinstance(var, Constant):
            self.values[var] = self.constant(var)
            return self.values[var]
        raise Unsupported(f"an input {var} that is neither the point nor a constant")

    # -- static shapes -------------------------------------------------------------------------

    def shape_of(self, var: Any) -> Tuple[int, ...]:
        if var in self.inferred:
            return self.inferred[var]
        shape = getattr(var.type, "shape", None)
        if shape is None or any(s is None for s in shape):
            raise Unsupported(f"{var} has no static shape")
        return tuple(int(s) for s in shape)

    # -- reading values ------------------------------------------------------------------------

    def element(self, v: _Value, idx: Sequence[str], loop: Optional[_Loop] = None) -> str:
        """The expression of v's element at idx (broadcast dimensions read at 0)."""
        if v.scalar is not None:
            return v.scalar
        if loop is not None and v.group is loop and v.loop_name is not None:
            return v.loop_name
        assert v.at is not None and not v.after_loop and v.group is None
        assert len(idx) == len(v.shape), (idx, v.shape)
        return v.at([i if s != 1 else "0" for i, s in zip(idx, v.shape)])

    def ready(self, var: Any, loop: Optional[_Loop] = None) -> _Value:
        """var's value, with any open loop it depends on closed first (unless it is loop itself,
        whose elements the caller reads at the loop's own index)."""
        v = self.value(var)
        if v.group is not None and (v.group is not loop or v.after_loop):
            self.close(v.group)
        return v

    def buffer_of(self, v: _Value) -> str:
        """A C-contiguous array of v's values: v's own, or a copy written once."""
        if v.buffer is not None:
            return v.buffer
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({v.shape!r}, dtype={_np(v.dtype)})")
        if v.scalar is not None:
            self.lines.append(f"{name}.reshape(-1)[0] = {v.scalar}")
        else:
            self.write_loops(v.shape, lambda idx: [f"{name}[{', '.join(idx)}] = {self.element(v, idx)}"])
        v.buffer = name
        return name

    def write_loops(self, shape: Sequence[int], body: Callable[[Sequence[str]], List[str]],
                    into: Optional[List[str]] = None) -> None:
        out = self.lines if into is None else into
        idx = [self.fresh("i") for _ in shape]
        for depth, (i, s) in enumerate(zip(idx, shape)):
            out.append("    " * depth + f"for {i} in range({s}):")
        for line in body(idx):
            out.append("    " * len(shape) + line)

    # -- fused loops ---------------------------------------------------------------------------

    def loop_for(self, shape: Tuple[int, ...]) -> _Loop:
        for loop in self.open:
            if loop.shape == shape:
                return loop
        loop = _Loop(shape, index=tuple(f"j{next(self.loop_ids)}_{d}" for d in range(len(shape))))
        self.open.append(loop)
        return loop

    def close(self, loop: _Loop) -> None:
        """Write the loop out: its values read later (outside it) get buffers."""
        if loop not in self.open:
            return
        self.absorb(loop)
        self.open.remove(loop)
        outputs = set(self.fgraph.outputs)
        stores = []
        for var in loop.produced:
            v = self.values[var]
            used_outside = var in outputs or any(
                client not in loop.members for client, _ in self.fgraph.clients.get(var, []) if client != "output"
            )
            slot = self.gradient_slot(var)
            if slot is not None:
                # read only by the gradient's join: its elements go straight to their place in out
                stores.append(f"out[{_affine(slot, 1, loop.index[0])}] = {v.loop_name}")
                v.at = lambda idx, o=slot: f"out[{_affine(o, 1, idx[0])}]"
                self.in_place.add(var)
            elif used_outside:
                name = self.fresh("b")
                loop.before.append(f"{name} = np.empty({v.shape!r}, dtype={_np(v.dtype)})")
                stores.append(f"{name}[{', '.join(loop.index)}] = {v.loop_name}")
                v.buffer = name
                v.at = _reader(name)
            v.group, v.loop_name = None, None
        self.lines.extend(loop.before)
        for depth, (i, s) in enumerate(zip(loop.index, loop.shape)):
            self.lines.append("    " * depth + f"for {i} in range({s}):")
        for line in loop.body + stores:
            self.lines.append("    " * len(loop.shape) + line)
        self.lines.extend(loop.after)
        for v in self.values.values():
            if v.group is loop:
                v.group, v.after_loop = None, False

    def absorb(self, loop: _Loop) -> None:
        """Bring into the loop, before it is written, the later nodes that read its elements and
        can join it now (their other inputs all computed): the toposort often puts a loop's sums
        after a node that closes it, which would leave them a second loop over stored values."""
        from pytensor.tensor.elemwise import CAReduce, Elemwise

        grew = True
        while grew:
            grew = False
            for node in self.pending:
                if node in self.done:
                    continue
                op = node.op
                if isinstance(op, Elemwise):
                    fits = self.shape_of(node.outputs[0]) == loop.shape
                elif isinstance(op, CAReduce):
                    fits = op.axis is None or len(op.axis) == node.inputs[0].type.ndim
                    fits = fits and self.shape_of(node.inputs[0]) == loop.shape
                else:
                    fits = False
                if not fits:
                    continue
                inputs = [self.values.get(i) if i in self.values or i.owner is not None else self.value(i)
                          for i in node.inputs]
                if any(v is None or (v.group is not None and (v.group is not loop or v.after_loop)) for v in inputs):
                    continue
                if not any(v is not None and v.group is loop for v in inputs):
                    continue
                self.done.add(node)
                self.node(node)
                grew = True

    def gradient_slot(self, var: Any) -> Optional[int]:
        """Where var starts in out, when its one reader is the join that is the gradient (which
        then need not copy it)."""
        from pytensor.tensor.basic import Join

        clients = self.fgraph.clients.get(var, [])
        if len(clients) != 1 or clients[0][0] == "output":
            return None
        join = clients[0][0]
        if not isinstance(join.op, Join) or join.outputs[0] is not self.fgraph.outputs[-1]:
            return None
        if _integer(join.inputs[0]) not in (0, -1) or join.inputs[1:].count(var) != 1:
            return None
        offset = 0
        for part in join.inputs[1:]:
            if part is var:
                return offset
            offset += self.shape_of(part)[0]
        return None

    # -- nodes ---------------------------------------------------------------------------------

    def node(self, node: Any) -> None:
        from pytensor.compile.ops import DeepCopyOp, ViewOp
        from pytensor.raise_op import CheckAndRaise
        from pytensor.tensor.basic import Alloc, AllocEmpty, Join, MakeVector, ScalarFromTensor, Split, TensorFromScalar
        from pytensor.tensor.elemwise import CAReduce, DimShuffle, Elemwise
        from pytensor.tensor.extra_ops import CumOp
        from pytensor.tensor.special import LogSoftmax, Softmax, SoftmaxGrad
        from pytensor.tensor.math import Dot
        from pytensor.tensor.shape import Reshape, SpecifyShape
        from pytensor.tensor.slinalg import SolveTriangular
        from pytensor.tensor.subtensor import (AdvancedIncSubtensor, AdvancedIncSubtensor1, AdvancedSubtensor,
                                               AdvancedSubtensor1, IncSubtensor, Subtensor)

        op = node.op
        for out in node.outputs:
            if not isinstance(op, (Subtensor, Split, AdvancedSubtensor, AdvancedSubtensor1)):  # shapes from constants
                self.shape_of(out)
        if isinstance(op, Elemwise):
            self.elemwise(node)
        elif isinstance(op, CAReduce):
            self.reduce(node)
        elif isinstance(op, DimShuffle):
            self.dimshuffle(node)
        elif isinstance(op, Subtensor):
            self.subtensor(node)
        elif isinstance(op, IncSubtensor):
            self.increment(node)
        elif isinstance(op, (AdvancedSubtensor, AdvancedSubtensor1)):
            self.gather(node)
        elif isinstance(op, AdvancedIncSubtensor):
            self.advanced_scatter(node)
        elif isinstance(op, AdvancedIncSubtensor1):
            self.scatter(node)
        elif isinstance(op, Split):
            self.split(node)
        elif isinstance(op, Join):
            self.join(node)
        elif isinstance(op, SolveTriangular):
            self.solve_triangular(node)
        elif isinstance(op, Dot):
            self.dot(node)
        elif isinstance(op, Reshape):
            self.reshape(node)
        elif isinstance(op, Alloc):
            self.alloc(node)
        elif isinstance(op, SoftmaxGrad):
            self.softmax_gradient(node)
        elif isinstance(op, (LogSoftmax, Softmax)):
            self.softmax(node, log=isinstance(op, LogSoftmax))
        elif isinstance(op, CumOp):
            self.cumulative(node)
        elif isinstance(op, AllocEmpty):
            self.alloc_empty(node)
        elif isinstance(op, MakeVector):
            self.make_vector(node)
        elif isinstance(op, CheckAndRaise):
            self.check(node)
        elif isinstance(op, (DeepCopyOp, ViewOp, SpecifyShape, ScalarFromTensor, TensorFromScalar)):
            src = self.value(node.inputs[0])
            if src.after_loop or src.group is not None:
                src = self.ready(node.inputs[0])
            self.values[node.outputs[0]] = src
        else:
            raise Unsupported(f"no loop form for {op}")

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

    def reduce(self, node: Any) -> None:
        from pytensor.scalar import basic as ps
        from pytensor.tensor.math import MulWithoutZeros

        op = node.op
        kinds = {ps.Add: "{a} + {x}", ps.Mul: "{a} * {x}", ps.Maximum: "np.maximum({a}, {x})",
                 ps.Minimum: "np.minimum({a}, {x})", ps.AND: "{a} & {x}", ps.OR: "{a} | {x}",
                 # as PyTensor's MulWithoutZeros: a zero factor is left out
                 MulWithoutZeros: "({a} if {x} == 0 else ({x} if {a} == 0 else {a} * {x}))"}
        combine = kinds.get(type(op.scalar_op))
        if combine is None:
            raise Unsupported(f"no loop form for {op}")
        src_var = node.inputs[0]
        shape = self.shape_of(src_var)
        out = node.outputs[0]
        axes = tuple(range(len(shape))) if op.axis is None else tuple(a % len(shape) for a in op.axis)
        acc_dtype = getattr(op, "acc_dtype", None) or out.type.dtype
        reduced = _size([shape[a] for a in axes])
        identity = getattr(op.scalar_op, "identity", None)
        if reduced == 0 and identity is None:
            raise Unsupported(f"{op} of nothing")
        if identity is None:
            identity = {ps.Add: 0, ps.Mul: 1, MulWithoutZeros: 1}.get(type(op.scalar_op))
        if identity is None:  # max and min start from the first element, so need no identity
            raise Unsupported(f"no identity for {op}")
        start = self.global_("k", np.dtype(acc_dtype).type(identity))
        if len(axes) == len(shape) and _size(shape) > 1:
            # a whole reduction of a loop's values (or of any larger array) accumulates in a loop
            loop = self.loop_for(shape)
            src = self.ready(src_var, loop)
            if loop not in self.open:
                loop = self.loop_for(shape)
            acc = self.fresh("a")
            loop.before.append(f"{acc} = {start}")
            loop.body.append(f"{acc} = " + combine.format(a=acc, x=f"{_np(acc_dtype)}({self.element(src, loop.index, loop)})"))
            loop.members.add(node)
            name = self.fresh("t")
            loop.after.append(f"{name} = {_np(out.type.dtype)}({acc})")
            self.values[out] = _Value((), out.type.dtype, scalar=name, group=loop, after_loop=True)
            return
        src = self.ready(src_var)
        out_shape = self.shape_of(out)
        if reduced == 1 or _size(shape) == 1:
            # nothing to combine: a view with the reduced axes read at 0
            kept = [d for d in range(len(shape)) if d not in axes]
            if src.scalar is not None:
                self.values[out] = _Value(out_shape, out.type.dtype, scalar=f"{_np(out.type.dtype)}({src.scalar})")
                return
            if out.type.dtype != src.dtype:
                raise Unsupported("a reduction over one element that changes type")

            def at(idx: Sequence[str], s: _Value = src, kept: List[int] = kept) -> str:
                full = ["0"] * len(s.shape)
                for d, i in zip(kept, idx):
                    full[d] = i
                return s.at(full)  # type: ignore[misc]

            self.values[out] = _Value(out_shape, out.type.dtype, scalar=None if _size(out_shape) > 1 else at(["0"] * len(kept)),
                                      at=at)
            return
        kept = [d for d in range(len(shape)) if d not in axes]
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({tuple(shape[d] for d in kept)!r}, dtype={_np(acc_dtype)})")
        self.lines.append(f"{name}[...] = {start}")
        ordered = kept + list(axes)

        def body(idx: Sequence[str]) -> List[str]:
            full = [""] * len(shape)
            for d, i in zip(ordered, idx):
                full[d] = i
            target = f"{name}[{', '.join(full[d] for d in kept)}]"
            return [f"{target} = " + combine.format(a=target, x=f"{_np(acc_dtype)}({self.element(src, full)})")]

        self.write_loops([shape[d] for d in ordered], body)
        result = name
        if acc_dtype != out.type.dtype:
            result = self.fresh("b")
            self.lines.append(f"{result} = {name}.astype({_np(out.type.dtype)})")
        self.buffer_result(out, result, out_shape)

    def view(self, node: Any, src: _Value, at: Callable[[Sequence[str]], str]) -> None:
        out = node.outputs[0]
        shape = self.shape_of(out)
        if _size(shape) == 1:
            self.values[out] = _Value(shape, out.type.dtype, scalar=src.scalar if src.scalar is not None else at(["0"] * len(shape)))
        else:
            self.values[out] = _Value(shape, out.type.dtype, at=at)

    def dimshuffle(self, node: Any) -> None:
        src = self.ready(node.inputs[0])
        order = list(node.op.new_order)

        def at(idx: Sequence[str], s: _Value = src) -> str:
            full = ["0"] * len(s.shape)
            for position, d in enumerate(order):
                if d != "x":
                    full[d] = idx[position]
            return s.at(full)  # type: ignore[misc]

        self.view(node, src, at)

    def index_plan(self, inputs: Sequence[Any], idx_list: Any,
                   shape: Tuple[int, ...]) -> List[Tuple[Optional[int], int, int, int]]:
        """Per source dimension of a basic index (constant slices and integers): the output
        dimension it becomes (None for an integer), its start, its step and its length."""
        from pytensor.tensor.subtensor import get_idx_list

        indices = get_idx_list(inputs, idx_list)
        plan: List[Tuple[Optional[int], int, int, int]] = []
        out_dim = 0
        for d, entry in enumerate(list(indices) + [slice(None)] * (len(shape) - len(indices))):
            if isinstance(entry, slice):
                start, stop, step = (_integer(p) for p in (entry.start, entry.stop, entry.step))
                start, stop, step = slice(start, stop, step).indices(shape[d])
                plan.append((out_dim, start, step, len(range(start, stop, step))))
                out_dim += 1
            else:
                k = _integer(entry)
                if k is None or not -shape[d] <= k < shape[d]:
                    raise Unsupported("an index outside the array or not a constant")
                plan.append((None, k % shape[d], 0, 1))
        return plan

    @staticmethod
    def planned(plan: Sequence[Tuple[Optional[int], int, int, int]], idx: Sequence[str]) -> List[str]:
        return [str(start) if dim is None else _affine(start, step, idx[dim]) for dim, start, step, _ in plan]

    def subtensor(self, node: Any) -> None:
        src = self.ready(node.inputs[0])
        plan = self.index_plan(node.inputs, node.op.idx_list, src.shape)
        self.inferred[node.outputs[0]] = tuple(length for dim, _, _, length in plan if dim is not None)

        def at(idx: Sequence[str], s: _Value = src) -> str:
            return s.at(self.planned(plan, idx))  # type: ignore[misc]

        if src.scalar is not None:
            self.values[node.outputs[0]] = _Value(self.shape_of(node.outputs[0]), node.outputs[0].type.dtype, scalar=src.scalar)
            return
        self.view(node, src, at)

    def increment(self, node: Any) -> None:
        """x with a basic index of it incremented (or set) by y, into a copy of x."""
        x_var, y_var = node.inputs[:2]
        x, y = self.ready(x_var), self.ready(y_var)
        plan = self.index_plan([x_var] + list(node.inputs[2:]), node.op.idx_list, x.shape)
        out = node.outputs[0]
        dtype = out.type.dtype
        sub_shape = tuple(length for dim, _, _, length in plan if dim is not None)
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({x.shape!r}, dtype={_np(dtype)})")
        self.write_loops(x.shape, lambda idx: [f"{name}[{', '.join(idx)}] = {self.element(x, idx)}"])
        lead = len(sub_shape) - len(y.shape)
        if lead < 0:
            raise Unsupported("an increment by values of a higher rank")
        sign = "=" if node.op.set_instead_of_inc else "+="

        def body(idx: Sequence[str]) -> List[str]:
            return [f"{name}[{', '.join(self.planned(plan, idx))}] {sign} {self.element(y, list(idx[lead:]))}"]

        self.write_loops(sub_shape, body)
        self.buffer_result(out, name, x.shape)

    def index_tables(self, shape: Tuple[int, ...], indices: Sequence[Any]) -> Tuple[Tuple[int, ...], List[str]]:
        """Constant integer index arrays for the leading dimensions of an array of this shape: their
        common broadcast shape, and each as a table of that shape, in range."""
        from pytensor.graph.basic import Constant

        if not indices or len(indices) > len(shape):
            raise Unsupported("an advanced index of more arrays than dimensions")
        arrays = []
        for d, var in enumerate(indices):
            data = np.asarray(var.data) if isinstance(var, Constant) else None
            if data is None or data.dtype.kind not in "iu":
                raise Unsupported("an advanced index that is not of constant integers")
            data = data.astype(np.int64)
            if data.size and (data.min() < -shape[d] or data.max() >= shape[d]):
                raise Unsupported("an advanced index outside the array")
            arrays.append(data % shape[d] if shape[d] else data)
        try:
            broadcast = np.broadcast_arrays(*arrays)
        except ValueError as err:
            raise Unsupported(f"advanced indices that do not broadcast: {err}") from err
        common = tuple(int(k) for k in broadcast[0].shape)
        return common, [self.global_("c", np.ascontiguousarray(a)) for a in broadcast]

    @staticmethod
    def through_tables(tables: Sequence[str], common: Tuple[int, ...], idx: Sequence[str]) -> List[str]:
        """The source index of the output element at idx: the tables read at its leading indices,
        then its remaining ones."""
        lead = ", ".join(idx[: len(common)]) if common else "()"
        return [f"{t}[{lead}]" for t in tables] + list(idx[len(common):])

    def gather(self, node: Any) -> None:
        """Elements at constant integer indices, as a view."""
        src = self.ready(node.inputs[0])
        common, tables = self.index_tables(src.shape, node.inputs[1:])
        self.inferred[node.outputs[0]] = common + src.shape[len(tables):]

        def at(idx: Sequence[str], s: _Value = src) -> str:
            if s.scalar is not None:  # one element: every index is 0
                return s.scalar
            return s.at(self.through_tables(tables, common, idx))  # type: ignore[misc]

        self.view(node, src, at)

    def advanced_scatter(self, node: Any) -> None:
        x_var, y_var = node.inputs[:2]
        x, y = self.ready(x_var), self.ready(y_var)
        common, tables = self.index_tables(x.shape, node.inputs[2:])
        if node.op.ignore_duplicates and not node.op.set_instead_of_inc:
            # numpy's buffered x[i] += y adds a repeated index once; a loop would add it each time
            flat = np.ravel_multi_index(tuple(self.globals[t] for t in tables), x.shape[: len(tables)]).reshape(-1)
            if np.unique(flat).size != flat.size:
                raise Unsupported("an increment at repeated indices that adds each once")
        full = common + x.shape[len(tables):]
        if len(y.shape) > len(full):
            raise Unsupported("an increment by values of a higher rank")
        out = node.outputs[0]
        dtype = out.type.dtype
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({x.shape!r}, dtype={_np(dtype)})")
        self.write_loops(x.shape, lambda idx: [f"{name}[{', '.join(idx)}] = {self.element(x, idx)}"])
        sign = "=" if node.op.set_instead_of_inc else "+="
        lead = len(full) - len(y.shape)

        def body(idx: Sequence[str]) -> List[str]:
            target = ", ".join(self.through_tables(tables, common, idx))
            return [f"{name}[{target}] {sign} {self.element(y, list(idx[lead:]))}"]

        self.write_loops(full, body)
        self.buffer_result(out, name, x.shape)

    def scatter(self, node: Any) -> None:
        x_var, y_var, idx_var = node.inputs
        x_shape = self.shape_of(x_var)
        (count,), (table,) = self.index_tables(x_shape, [idx_var])
        y_shape = self.shape_of(y_var)
        sign = "=" if node.op.set_instead_of_inc else "+="
        out = node.outputs[0]
        dtype = out.type.dtype
        # a 1-D scatter of a loop's values happens in that loop, into a copy of x made before it
        if len(x_shape) == 1 and y_shape == (count,) and count > 1:
            loop = self.loop_for(y_shape)
            x = self.ready(x_var, loop)
            y = self.ready(y_var, loop)
            if loop not in self.open or (x.group is loop):
                x = self.ready(x_var)
                loop = self.loop_for(y_shape)
                y = self.ready(y_var, loop)
            name = self.fresh("b")
            before: List[str] = [f"{name} = np.empty({x_shape!r}, dtype={_np(dtype)})"]
            self.write_loops(x_shape, lambda idx: [f"{name}[{idx[0]}] = {self.element(x, idx)}"], into=before)
            loop.before.extend(before)
            loop.body.append(f"{name}[{table}[{loop.index[0]}]] {sign} {self.element(y, loop.index, loop)}")
            loop.members.add(node)
            self.values[out] = _Value(x_shape, dtype, buffer=name, at=_reader(name),
                                      group=loop, after_loop=True)
            return
        x = self.ready(x_var)
        y = self.ready(y_var)
        if len(y_shape) != len(x_shape) and y.scalar is None:
            raise Unsupported("a scatter of values of another rank")
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({x_shape!r}, dtype={_np(dtype)})")
        self.write_loops(x_shape, lambda idx: [f"{name}[{', '.join(idx)}] = {self.element(x, idx)}"])
        full = (count,) + tuple(x_shape[1:])

        def body(idx: Sequence[str]) -> List[str]:
            target = f"{name}[{', '.join([f'{table}[{idx[0]}]'] + list(idx[1:]))}]"
            return [f"{target} {sign} {self.element(y, idx)}"]

        self.write_loops(full, body)
        self.buffer_result(out, name, x_shape)

    def join(self, node: Any) -> None:
        axis = _integer(node.inputs[0])
        out = node.outputs[0]
        shape = self.shape_of(out)
        if axis is None:
            raise Unsupported("a join along an axis that is not a constant")
        axis %= len(shape)
        parts = [self.ready(v) for v in node.inputs[1:]]
        if out is self.fgraph.outputs[-1] and self.gradient_output is not None and shape == self.gradient_shape:
            name = self.gradient_output
            self.gradient_written = True
        else:
            name = self.fresh("b")
            self.lines.append(f"{name} = np.empty({shape!r}, dtype={_np(out.type.dtype)})")
        offset = 0
        for var, part in zip(node.inputs[1:], parts):
            if var in self.in_place and name == "out":
                offset += part.shape[axis]
                continue

            def body(idx: Sequence[str], p: _Value = part, start: int = offset) -> List[str]:
                target = [_affine(start, 1, i) if d == axis else i for d, i in enumerate(idx)]
                return [f"{name}[{', '.join(target)}] = {self.element(p, idx)}"]

            self.write_loops(part.shape, body)
            offset += part.shape[axis]
        self.buffer_result(out, name, shape)

    def split(self, node: Any) -> None:
        """Consecutive pieces of x along an axis, as views."""
        from pytensor.graph.basic import Constant

        src = self.ready(node.inputs[0])
        axis, sizes = _integer(node.inputs[1]), node.inputs[2]
        if axis is None or not isinstance(sizes, Constant):
            raise Unsupported("a split along an axis or into sizes that are not constants")
        axis %= len(src.shape)
        lengths = [int(k) for k in np.asarray(sizes.data).reshape(-1)]
        if any(k < 0 for k in lengths) or sum(lengths) != src.shape[axis] or len(lengths) != len(node.outputs):
            raise Unsupported("a split whose sizes do not add up to the axis")
        start = 0
        for out, length in zip(node.outputs, lengths):
            shape = src.shape[:axis] + (length,) + src.shape[axis + 1:]
            self.inferred[out] = shape

            def at(idx: Sequence[str], s: _Value = src, first: int = start) -> str:
                return s.at([_affine(first, 1, i) if d == axis else i for d, i in enumerate(idx)])  # type: ignore[misc]

            if _size(shape) == 1:
                scalar = src.scalar if src.scalar is not None else at(["0"] * len(shape))
                self.values[out] = _Value(shape, out.type.dtype, scalar=scalar)
            else:
                self.values[out] = _Value(shape, out.type.dtype, at=at)
            start += length

    def dot(self, node: Any) -> None:
        a_var, b_var = node.inputs
        a, b = self.ready(a_var), self.ready(b_var)
        out = node.outputs[0]
        if len(a.shape) not in (1, 2) or len(b.shape) not in (1, 2):
            raise Unsupported("a product of arrays of more than two dimensions")
        rows = a.shape[0] if len(a.shape) == 2 else 1
        inner = a.shape[-1]
        cols = b.shape[1] if len(b.shape) == 2 else 1
        dtype = out.type.dtype
        name = self.fresh("b")
        acc = self.fresh("a")
        i, j, k = self.fresh("i"), self.fresh("i"), self.fresh("i")
        a_at = self.element(a, [i, k] if len(a.shape) == 2 else [k])
        b_at = self.element(b, [k, j] if len(b.shape) == 2 else [k])
        self.lines.append(f"{name} = np.empty({(rows, cols)!r}, dtype={_np(dtype)})")
        self.lines += [f"for {i} in range({rows}):", f"    for {j} in range({cols}):",
                       f"        {acc} = {_np(dtype)}(0)", f"        for {k} in range({inner}):",
                       f"            {acc} += {a_at} * {b_at}", f"        {name}[{i}, {j}] = {acc}"]
        self.matrix_result(out, name, (rows, cols))

    def buffer_result(self, out: Any, name: str, shape: Tuple[int, ...]) -> None:
        """out as the buffer name of this shape (one element also read as a scalar)."""
        self.values[out] = _Value(shape, out.type.dtype, buffer=name, at=_reader(name))
        if _size(shape) == 1:
            self.values[out] = _Value(shape, out.type.dtype, scalar=f"{name}.reshape(-1)[0]", buffer=name)

    def line_axis(self, node: Any, shape: Tuple[int, ...]) -> Tuple[int, Tuple[int, ...]]:
        """The axis a softmax works along (a vector's whole is its axis), and the other dimensions."""
        axis = 0 if node.op.axis is None and len(shape) == 1 else node.op.axis
        if axis is None or not shape:
            raise Unsupported(f"no loop form for {node.op} over the whole of an array")
        axis %= len(shape)
        return axis, tuple(k for d, k in enumerate(shape) if d != axis)

    def matrix_result(self, out: Any, name: str, written: Tuple[int, int]) -> None:
        """out as the (rows, columns) buffer name, reshaped to out's own shape."""
        shape = self.shape_of(out)
        if shape != written:
            result = self.fresh("b")
            self.lines.append(f"{result} = {name}.reshape({shape!r})")
            name = result
        self.buffer_result(out, name, shape)

    def solve_triangular(self, node: Any) -> None:
        """y with A y = b for a triangular A, by substitution along A's rows; a zero on A's diagonal
        gives NaN, as the solve's error does through the cfunc."""
        a_var, b_var = node.inputs[:2]
        a, b = self.ready(a_var), self.ready(b_var)
        out = node.outputs[0]
        m = a.shape[0]
        if len(a.shape) != 2 or a.shape[1] != m or len(b.shape) not in (1, 2) or b.shape[0] != m:
            raise Unsupported("a triangular solve that is not of a square matrix and a vector or matrix")
        cols = b.shape[1] if len(b.shape) == 2 else 1
        dtype = out.type.dtype
        name, acc = self.fresh("b"), self.fresh("a")
        i, j, c = self.fresh("i"), self.fresh("i"), self.fresh("i")
        rows, inner = (f"range({m})", f"range({i})") if node.op.lower else (f"range({m - 1}, -1, -1)", f"range({i} + 1, {m})")
        b_at = self.element(b, [i, c] if len(b.shape) == 2 else [i])
        self.lines.append(f"{name} = np.empty({(m, cols)!r}, dtype={_np(dtype)})")
        self.lines += [f"for {c} in range({cols}):", f"    for {i} in {rows}:", f"        {acc} = {b_at}",
                       f"        for {j} in {inner}:", f"            {acc} -= {self.element(a, [i, j])} * {name}[{j}, {c}]"]
        if node.op.unit_diagonal:
            self.lines.append(f"        {name}[{i}, {c}] = {acc}")
        else:
            self.lines += [f"        if {self.element(a, [i, i])} == 0:", "            return np.nan",
                           f"        {name}[{i}, {c}] = {acc} / {self.element(a, [i, i])}"]
        self.matrix_result(out, name, (m, cols))

    def reshape(self, node: Any) -> None:
        src = self.ready(node.inputs[0])
        out = node.outputs[0]
        shape = self.shape_of(out)
        if _size(shape) == 1:
            self.values[out] = _Value(shape, out.type.dtype, scalar=src.scalar if src.scalar is not None else
                                      self.element(src, ["0"] * len(src.shape)))
            return
        name = self.fresh("b")
        self.lines.append(f"{name} = {self.buffer_of(src)}.reshape({shape!r})")
        self.buffer_result(out, name, shape)

    def alloc(self, node: Any) -> None:
        src = self.ready(node.inputs[0])
        shape = self.shape_of(node.outputs[0])
        lead = len(shape) - len(src.shape)

        def at(idx: Sequence[str], s: _Value = src) -> str:
            return self.element(s, list(idx[lead:]))

        self.view(node, src, at)

    def cumulative(self, node: Any) -> None:
        """A running sum or product along a vector."""
        src = self.ready(node.inputs[0])
        out = node.outputs[0]
        shape = self.shape_of(out)
        if len(src.shape) != 1 or shape != src.shape or node.op.mode not in ("add", "mul"):
            raise Unsupported(f"no loop form for {node.op} of {len(src.shape)} dimensions")
        dtype = out.type.dtype
        name, acc, i = self.fresh("b"), self.fresh("a"), self.fresh("i")
        combine = "+=" if node.op.mode == "add" else "*="
        self.lines += [f"{name} = np.empty({shape!r}, dtype={_np(dtype)})",
                       f"{acc} = {_np(dtype)}({0 if node.op.mode == 'add' else 1})",
                       f"for {i} in range({shape[0]}):", f"    {acc} {combine} {self.element(src, [i])}",
                       f"    {name}[{i}] = {acc}"]
        self.buffer_result(out, name, shape)

    def softmax(self, node: Any, log: bool) -> None:
        """(log) softmax along an axis: each line's maximum, then the sum of its exponentials."""
        src = self.ready(node.inputs[0])
        out = node.outputs[0]
        shape = self.shape_of(out)
        axis, others = self.line_axis(node, shape)
        dtype = out.type.dtype
        name, top, total, i = self.fresh("b"), self.fresh("a"), self.fresh("a"), self.fresh("i")
        self.lines.append(f"{name} = np.empty({shape!r}, dtype={_np(dtype)})")

        def body(idx: Sequence[str]) -> List[str]:
            full = list(idx[:axis]) + [i] + list(idx[axis:])
            x, target = self.element(src, full), f"{name}[{', '.join(full)}]"
            lines = [f"{top} = -np.inf", f"for {i} in range({shape[axis]}):", f"    {top} = max({top}, {x})",
                     f"{total} = 0.0", f"for {i} in range({shape[axis]}):"]
            if log:
                return lines + [f"    {total} += np.exp({x} - {top})", f"for {i} in range({shape[axis]}):",
                                f"    {target} = {x} - {top} - np.log({total})"]
            return lines + [f"    {target} = np.exp({x} - {top})", f"    {total} += {target}",
                            f"for {i} in range({shape[axis]}):", f"    {target} /= {total}"]

        self.write_loops(others, body)
        self.buffer_result(out, name, shape)

    def softmax_gradient(self, node: Any) -> None:
        """The gradient through a softmax s along an axis: (dy - sum(dy * s)) * s, line by line."""
        dy, sm = self.ready(node.inputs[0]), self.ready(node.inputs[1])
        out = node.outputs[0]
        shape = self.shape_of(out)
        if dy.shape != shape or sm.shape != shape:
            raise Unsupported(f"no loop form for {node.op} of these shapes")
        axis, others = self.line_axis(node, shape)
        dtype = out.type.dtype
        name, total, i = self.fresh("b"), self.fresh("a"), self.fresh("i")
        self.lines.append(f"{name} = np.empty({shape!r}, dtype={_np(dtype)})")

        def body(idx: Sequence[str]) -> List[str]:
            full = list(idx[:axis]) + [i] + list(idx[axis:])
            g, s = self.element(dy, full), self.element(sm, full)
            return [f"{total} = 0.0", f"for {i} in range({shape[axis]}):", f"    {total} += {g} * {s}",
                    f"for {i} in range({shape[axis]}):", f"    {name}[{', '.join(full)}] = ({g} - {total}) * {s}"]

        self.write_loops(others, body)
        self.buffer_result(out, name, shape)

    def alloc_empty(self, node: Any) -> None:
        """Storage whose values the graph never reads before it sets them: zeros, so that the
        kernel's result never depends on what memory held."""
        out = node.outputs[0]
        shape = self.shape_of(out)
        name = self.fresh("b")
        self.lines.append(f"{name} = np.zeros({shape!r}, dtype={_np(out.type.dtype)})")
        self.buffer_result(out, name, shape)

    def make_vector(self, node: Any) -> None:
        out = node.outputs[0]
        parts = [self.ready(v) for v in node.inputs]
        if len(parts) == 1:
            self.values[out] = _Value((1,), out.type.dtype, scalar=f"{_np(out.type.dtype)}({parts[0].scalar})")
            return
        name = self.fresh("b")
        self.lines.append(f"{name} = np.empty({len(parts)}, dtype={_np(out.type.dtype)})")
        self.lines += [f"{name}[{k}] = {p.scalar}" for k, p in enumerate(parts)]
        self.buffer_result(out, name, (len(parts),))

    def check(self, node: Any) -> None:
        src = self.ready(node.inputs[0])
        for cond_var in node.inputs[1:]:
            cond = self.ready(cond_var)
            if cond.scalar is not None:
                self.lines.append(f"if not {cond.scalar}:")
                self.lines.append("    return np.nan")
            else:
                def fail(idx: Sequence[str], c: _Value = cond) -> List[str]:
                    return [f"if not {self.element(c, idx)}:", "    return np.nan"]
                self.write_loops(cond.shape, fail)
        self.values[node.outputs[0]] = src

    # -- the whole function --------------------------------------------------------------------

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


def _integer(entry: Any) -> Optional[int]:
    """A constant integer (slice part or index) as a Python int; None for None."""
    if entry is None:
        return None
    if isinstance(entry, (int, np.integer)):
        return int(entry)
    from pytensor.graph.basic import Constant

    if isinstance(entry, Constant):
        return int(np.asarray(entry.data))
    raise Unsupported("an index that is not a constant")


def _np(dtype: str) -> str:
    """The NumPy scalar type of a dtype, as the generated code names it."""
    return "np.bool_" if dtype == "bool" else f"np.{dtype}"


def _affine(start: int, step: int, i: str) -> str:
    if step == 1:
        return i if start == 0 else f"{start} + {i}"
    return f"{start} + {step} * {i}"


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
