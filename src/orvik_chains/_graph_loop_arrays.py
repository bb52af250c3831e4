"""Reductions, reshaping and linear algebra in the graph-loop writer: sums and other reductions,
dimension shuffles, joins and splits, products, triangular solves, softmaxes, running sums."""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple

import numpy as np

from ._graph_loop_writer import Unsupported, WriterBase, _Value, _affine, _integer, _np, _size


class ArrayOps(WriterBase):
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
