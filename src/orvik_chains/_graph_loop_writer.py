"""The graph-loop writer's state: the values of a graph's variables (where each lives, how an
element is read), the loops being filled, and the generated lines; the shared helpers."""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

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


class WriterBase:
    """The writer's state and what every operation family's handler uses; node() is the dispatch
    (in _graph_loops), the families are mixins on this class."""

    # set by write() for each graph written
    pending: List[Any]
    done: Set[Any]
    in_place: Set[Any]
    gradient_output: Optional[str]
    gradient_shape: Tuple[int, ...]
    gradient_written: bool

    def node(self, node: Any) -> None:
        raise NotImplementedError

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

    def view(self, node: Any, src: _Value, at: Callable[[Sequence[str]], str]) -> None:
        out = node.outputs[0]
        shape = self.shape_of(out)
        if _size(shape) == 1:
            self.values[out] = _Value(shape, out.type.dtype, scalar=src.scalar if src.scalar is not None else at(["0"] * len(shape)))
        else:
            self.values[out] = _Value(shape, out.type.dtype, at=at)

    def buffer_result(self, out: Any, name: str, shape: Tuple[int, ...]) -> None:
        """out as the buffer name of this shape (one element also read as a scalar)."""
        self.values[out] = _Value(shape, out.type.dtype, buffer=name, at=_reader(name))
        if _size(shape) == 1:
            self.values[out] = _Value(shape, out.type.dtype, scalar=f"{name}.reshape(-1)[0]", buffer=name)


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
