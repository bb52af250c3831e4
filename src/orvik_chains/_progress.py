"""What a run shows while it runs: a bar per chain in a terminal, a table in a notebook."""

from __future__ import annotations

import sys
import time
from typing import Any, List, Sequence, Tuple

# per chain, what the engine last reported: finished iterations, still tuning (1/0), divergences
# in this phase, step size, leapfrog steps per iteration
REPORT_FIELDS = 5


def in_notebook() -> bool:
    """Inside a Jupyter kernel (where stderr is no terminal, but a display updates in place)."""
    shell = getattr(sys.modules.get("IPython"), "get_ipython", lambda: None)()
    return type(shell).__name__ == "ZMQInteractiveShell"


class Progress:
    """One bar per chain (tqdm when installed, a status line otherwise) showing the phase,
    divergences in that phase, step size, leapfrog steps per draw and the time left; in a Jupyter
    notebook a table, updated in place. Plain logs (neither a terminal nor a notebook) get nothing
    unless asked for with "always"."""

    def __init__(self, chains: int, total: int, enabled: Any) -> None:
        self.notebook = bool(enabled) and enabled != "always" and in_notebook()
        self.enabled = enabled == "always" or self.notebook or (bool(enabled) and sys.stderr.isatty())
        self.total = total
        self.reports: List[Tuple[float, ...]] = [(0.0, 1.0, 0.0, 0.0, 0.0)] * chains
        self.bars: List[Any] = []
        self._last_line = 0.0
        self._start = time.monotonic()
        self._table: Any = None
        if not self.enabled:
            return
        if self.notebook:
            from IPython.display import HTML, display

            self._table = display(HTML(self.table()), display_id=True)
            return
        try:
            from tqdm.auto import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            self.bars = [tqdm(total=total, desc=f"chain {c}", position=c, leave=True) for c in range(chains)]

    @staticmethod
    def describe(report: Sequence[float]) -> str:
        _, tuning, divergences, step_size, mean_steps = report
        phase = "warmup" if tuning else "sampling"
        return f"{phase}, {int(divergences)} divergent, step {step_size:.2g}, {mean_steps:.0f} steps/draw"

    def table(self) -> str:
        """The notebook's table: a row per chain."""
        elapsed = time.monotonic() - self._start
        rows = []
        for c, (done, tuning, divergences, step_size, mean_steps) in enumerate(self.reports):
            left = elapsed * (self.total - done) / done if done else float("nan")
            phase = "warmup" if tuning else "sampling"
            rows.append(
                f"<tr><td>{c}</td><td>{phase}</td><td>{int(done)} / {self.total}</td><td>{int(divergences)}</td>"
                f"<td>{step_size:.2g}</td><td>{mean_steps:.0f}</td><td>{left:.0f} s</td></tr>"
            )
        head = ("<tr><th>chain</th><th>phase</th><th>iterations</th><th>divergent</th><th>step size</th>"
                "<th>gradients / draw</th><th>time left</th></tr>")
        return f"<table>{head}{''.join(rows)}</table>"

    def update(self, chain: int, report: Sequence[float]) -> None:
        if not self.enabled:
            return
        report = tuple(float(v) for v in report)
        done = int(report[0])
        if self._table is not None:
            self.reports[chain] = report
            now = time.monotonic()
            if now - self._last_line >= 0.5 or done == self.total:
                self._last_line = now
                from IPython.display import HTML

                self._table.update(HTML(self.table()))
            return
        if self.bars:
            bar = self.bars[chain]
            bar.update(done - int(self.reports[chain][0]))
            if done > 0:
                bar.set_postfix_str(self.describe(report), refresh=False)
        self.reports[chain] = report
        if not self.bars:
            now = time.monotonic()
            if now - self._last_line >= 0.5 or done == self.total:
                self._last_line = now
                finished = sum(int(r[0]) for r in self.reports)
                all_iterations = self.total * len(self.reports)
                elapsed = now - self._start
                left = elapsed * (all_iterations - finished) / finished if finished else float("nan")
                parts = " | ".join(f"{int(r[0])}/{self.total} {self.describe(r)}" for r in self.reports)
                sys.stderr.write(f"\rorvik_chains: {parts} | {left:.0f} s left ")
                sys.stderr.flush()

    def close(self) -> None:
        for bar in self.bars:
            bar.close()
        if self._table is not None:
            from IPython.display import HTML

            self._table.update(HTML(self.table()))
        elif self.enabled and not self.bars:
            sys.stderr.write("\n")
