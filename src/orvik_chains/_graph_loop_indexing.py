"""Indexing in the graph-loop writer: slices as views, increments, gathers and scatters at
constant indices."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from ._graph_loop_writer import Unsupported, WriterBase, _Value, _affine, _integer, _np, _reader


class IndexingOps(WriterBase):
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
