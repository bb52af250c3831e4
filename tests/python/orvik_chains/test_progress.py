"""What a run shows while it runs: a table in a notebook, updated in place to the end; nothing in
plain logs unless asked for."""

import numpy as np
import pytest

import orvik_chains
from orvik_chains import _progress


class Handle:
    def __init__(self, shown):
        self.shown = shown

    def update(self, obj):
        self.shown.append(obj.data)


def run(**kwargs):
    return orvik_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), draws=200, tune=200, chains=2,
                               seed=1, cores=1, compute_convergence_checks=False, **kwargs)


def test_a_notebook_gets_a_table_that_ends_at_the_last_draw(monkeypatch, capsys):
    display = pytest.importorskip("IPython.display")
    shown = []

    def fake_display(obj, display_id=False):
        shown.append(obj.data)
        return Handle(shown)

    monkeypatch.setattr(_progress, "in_notebook", lambda: True)
    monkeypatch.setattr(display, "display", fake_display)
    run()
    assert len(shown) >= 2
    first, last = shown[0], shown[-1]
    assert "<th>chain</th>" in first and "<th>divergent</th>" in first and "<th>time left</th>" in first
    assert last.count("400 / 400") == 2 and "sampling" in last
    assert capsys.readouterr().err == ""  # the table replaces the terminal's line


def test_plain_logs_get_nothing_unless_asked(monkeypatch, capsys):
    monkeypatch.setattr(_progress, "in_notebook", lambda: False)
    run()
    assert capsys.readouterr().err == ""
