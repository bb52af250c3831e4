"""Continuing a run (init=): two calls equal one longer run, what init decides is checked, and a
stored state that cannot be used is refused before any chain runs."""

import json
import numpy as np
import pytest

import orvik_chains
from orvik_chains._run_state import unpacked
from support import quiet_sample, unit_gaussian


az = pytest.importorskip("arviz")


def test_continuing_a_run_equals_one_longer_run():
    whole = quiet_sample(unit_gaussian, np.zeros(3), draws=80, tune=50, chains=2, seed=2)
    first = quiet_sample(unit_gaussian, np.zeros(3), draws=40, tune=50, chains=2, seed=2)
    rest = quiet_sample(unit_gaussian, None, draws=40, tune=0, init=first)
    x = whole.posterior["x"].values
    np.testing.assert_array_equal(first.posterior["x"].values, x[:, :40])
    np.testing.assert_array_equal(rest.posterior["x"].values, x[:, 40:])
    # earlier versions wrote positions and metrics as plain lists of numbers: those continue the same
    state = _stored_state(first)
    for chain in state["chains"]:
        chain["position"] = unpacked(chain["position"]).tolist()
        chain["metric"] = {k: v if k == "kind" else unpacked(v).tolist() for k, v in chain["metric"].items()}
    again = quiet_sample(unit_gaussian, None, draws=40, tune=0, init=_with_state(first, state))
    np.testing.assert_array_equal(again.posterior["x"].values, x[:, 40:])


def test_a_seed_or_metric_that_init_would_use_anyway_is_accepted():
    first = quiet_sample(unit_gaussian, np.zeros(2), draws=5, tune=50, chains=2, seed=4, metric="diag")
    more = quiet_sample(unit_gaussian, init=first, draws=5, tune=0, seed=4, metric="diag")
    assert json.loads(more.attrs["orvik_chains_state"])["metric"] == "diag"
    # with a new warm-up the metric is estimated anew, as asked
    anew = quiet_sample(unit_gaussian, init=first, draws=5, tune=50, metric="dense")
    assert anew.attrs["metric"] == "dense, dense"


def _stored_state(idata):
    return json.loads(idata.attrs["orvik_chains_state"])


def _with_state(idata, state):
    idata.attrs["orvik_chains_state"] = json.dumps(state)
    return idata


@pytest.mark.parametrize(
    "change, kwargs, message",
    [
        (lambda st: None, {"chains": 3}, "init holds 2 chains but chains=3 was given"),
        (lambda st: None, {"x0": np.zeros(2)}, "x0 cannot be given with init"),
        (lambda st: st["chains"][1].update(engine="0 " * 312 + "5"), {}, "chain 1: degenerate engine state"),
        (lambda st: st["chains"][0].update(engine="1 2 3"), {}, "must hold 313 numbers"),
        (lambda st: st["chains"][0].update(step_size=-1.0), {}, "step size of chain 0 must be positive"),
        (lambda st: st["chains"][1].update(metric={"kind": "diag", "diag": [1.0]}), {}, "stored metric has size 1"),
        (lambda st: st["chains"][0].update(position=[0.0, 1.0, 2.0]), {}, "positions must be non-empty vectors"),
        (lambda st: st["chains"][0]["position"].update(shape=[3]), {}, "stored state of the earlier run is not usable"),
        (lambda st: st["chains"][1]["position"].update(f64="?"), {}, "stored state of the earlier run is not usable"),
        (lambda st: st.update(chains=[]), {}, "holds no chains"),
        # a seed or a metric init would ignore is refused (the same ones are fine)
        (lambda st: None, {"seed": 7}, "seed=7 cannot be given with init"),
        (lambda st: None, {"metric": "dense"}, "metric='dense' has no effect with init and tune=0"),
    ],
)
def test_continuation_states_are_checked_before_any_chain_runs(change, kwargs, message):
    first = quiet_sample(unit_gaussian, np.zeros(2), draws=5, tune=50, chains=2, seed=1)
    state = _stored_state(first)
    change(state)
    calls = {"n": 0}

    def counted(x):
        calls["n"] += 1
        return unit_gaussian(x)

    with pytest.raises(ValueError, match=message):
        orvik_chains.sample(counted, init=_with_state(first, state), draws=5, tune=0, progressbar=False, **kwargs)
    assert calls["n"] <= 4 * 2  # per chain the start and gradient checks, no chain ran
