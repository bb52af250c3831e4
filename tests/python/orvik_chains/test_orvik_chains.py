"""orvik_chains.sample: several chains, warm-up, statistics, ArviZ output, and the errors and
warnings."""

import json
import math
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import orvik_chains
from orvik_chains._run_state import unpacked
from support import gaussian, messages, quiet_sample, unit_gaussian

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"
sys.path.insert(0, str(EXAMPLES))

from eight_schools import NAMES as EIGHT_NAMES  # noqa: E402
from eight_schools import EightSchools  # noqa: E402
from eight_schools import reference_means as eight_reference  # noqa: E402
from kidiq import KidIQ  # noqa: E402
from kidiq import reference_means as kidiq_reference  # noqa: E402

az = pytest.importorskip("arviz")


def compare_with_reference(draws, names, ref_mean, ref_mcse, idata):
    """z-scores of the means against the reference, with both Monte Carlo standard errors."""
    ess = np.array([float(az.ess(draws[..., i])) for i in range(draws.shape[-1])])
    mean = draws.reshape(-1, draws.shape[-1]).mean(axis=0)
    sd = draws.reshape(-1, draws.shape[-1]).std(axis=0)
    z = (mean - ref_mean) / np.sqrt((sd / np.sqrt(ess)) ** 2 + ref_mcse**2)
    for name, zi in zip(names, z):
        assert abs(zi) < 4.0, f"{name}: z = {zi:.2f}"
    rhat = az.rhat(idata)
    assert max(float(rhat[v].max()) for v in rhat.data_vars) <= 1.01


@pytest.mark.parametrize("metric", ["diag_grad", "diag"])
def test_eight_schools_matches_the_reference(metric):
    model = EightSchools()
    idata = quiet_sample(model.logp_and_grad, np.zeros(10), draws=2000, seed=11, metric=metric,
                         target_accept=0.9)
    draws = EightSchools.constrained(idata.posterior["x"].values.reshape(-1, 10)).reshape(4, 2000, 10)
    compare_with_reference(draws, EIGHT_NAMES, *eight_reference(), idata)


def test_kidiq_matches_the_reference_with_a_dense_metric():
    model = KidIQ()
    x0 = np.array([26.0, 0.6, math.log(18.0)])
    idata = quiet_sample(model.logp_and_grad, x0, draws=1500, seed=5, metric="dense",
                         var_names={"beta": 2, "log_sigma": ()})
    draws = KidIQ.constrained(
        np.concatenate([idata.posterior["beta"].values, idata.posterior["log_sigma"].values[..., None]], axis=-1)
    )
    compare_with_reference(draws, ["beta[1]", "beta[2]", "sigma"], *kidiq_reference(), idata)


def test_result_layout_names_shapes_and_statistics():
    idata = quiet_sample(gaussian([1.0] * 6), np.zeros(6), draws=50, tune=60, chains=3, seed=1,
                         var_names={"a": (2, 2), "b": 2}, save_warmup=True)
    assert idata.posterior["a"].shape == (3, 50, 2, 2)
    assert idata.posterior["b"].shape == (3, 50, 2)
    assert set(orvik_chains.STAT_NAMES) <= set(idata.sample_stats.data_vars)
    assert idata.sample_stats["diverging"].dtype == bool
    assert idata.sample_stats["tree_depth"].dtype.kind == "i"
    assert idata.warmup_posterior["a"].shape == (3, 60, 2, 2)
    # kept step sizes are the one tuned value per chain
    steps = idata.sample_stats["step_size"].values
    assert np.all(steps == steps[:, :1])
    names = quiet_sample(gaussian([1.0, 1.0]), np.zeros(2), draws=10, tune=10, chains=1, var_names=["u", "v"])
    assert set(names.posterior.data_vars) == {"u", "v"}


def test_exactly_one_target_call_per_leapfrog_step():
    calls = {"n": 0}

    def counted(x):
        calls["n"] += 1
        return -0.5 * float(x @ x), -x

    chains = 2
    idata = quiet_sample(counted, np.zeros((chains, 4)) + 0.3, draws=200, tune=0, chains=chains, cores=1)
    steps = int(idata.sample_stats["n_steps"].values.sum())
    # per chain: the start's check, the gradient check (the start and a step either way along a
    # random direction), and the engine's evaluation of the start
    assert calls["n"] == steps + 5 * chains


def test_adapted_diagonal_approaches_the_true_variances():
    variances = np.array([0.01, 0.3, 1.0, 7.0, 50.0])
    for metric in ("diag", "diag_grad"):
        idata = quiet_sample(gaussian(variances), np.ones(5), draws=10, tune=1000, chains=2, seed=3, metric=metric)
        state = json.loads(idata.attrs["orvik_chains_state"])
        for chain in state["chains"]:
            assert chain["metric"]["kind"] == "diag"
            np.testing.assert_allclose(unpacked(chain["metric"]["diag"]) / variances, 1.0, atol=0.3, err_msg=metric)


def test_same_seed_same_draws_and_chains_differ():
    a = quiet_sample(unit_gaussian, np.zeros(3), draws=30, tune=30, chains=3, seed=9)
    b = quiet_sample(unit_gaussian, np.zeros(3), draws=30, tune=30, chains=3, seed=9)
    np.testing.assert_array_equal(a.posterior["x"].values, b.posterior["x"].values)
    x = a.posterior["x"].values
    assert not np.array_equal(x[0], x[1])
    c = quiet_sample(unit_gaussian, np.zeros(3), draws=30, tune=30, chains=3, seed=10)
    assert not np.array_equal(x, c.posterior["x"].values)


def test_the_start_jitter_suits_the_targets_scale():
    # scale 1e-15, started at the mode: a fixed jitter of 0.5 put the chains 1e14 scales away
    scale = 1e-15

    def tiny(x):
        return -0.5 * float(x @ x) / scale**2, -x / scale**2

    idata = quiet_sample(tiny, np.zeros(3), draws=1000, chains=2, seed=1)
    draws = idata.posterior["x"].values.reshape(-1, 3) / scale
    ess = float(az.ess(idata.posterior["x"].values[..., 0]))
    np.testing.assert_allclose(draws.std(axis=0), 1.0, atol=5 / np.sqrt(2 * ess))


def test_a_models_start_of_the_wrong_length_is_named_before_any_evaluation():
    def fail(x):
        raise AssertionError("evaluated")

    model = orvik_chains.ModelTarget(logp_and_grad=fail, initial_point=np.zeros(3), variables=[("mu", ()), ("z", (2,))])
    with pytest.raises(ValueError, match=r"x0 has 5 values per start but the model has 3 \(mu \(\), z \(2,\)\)"):
        orvik_chains.sample(model, np.zeros(5), progressbar=False)


@pytest.mark.parametrize("draws, message", [(5, "5 draws per chain are too few"),
                                            (200, r"no R-hat or effective sample size could be computed for x\[0\], x\[1\]")])
def test_diagnostics_that_cannot_be_computed_say_why(draws, message):
    start = np.array([[0.1, 0.5], [0.2, 0.5]])

    def pinned(x):
        # finite only at the starts: the chains never move and no statistic exists
        return (0.0 if any(np.array_equal(x, s) for s in start) else -math.inf), np.zeros(2)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvik_chains.sample(pinned if draws > 5 else unit_gaussian, start, draws=draws, tune=0, chains=2,
                            seed=1, progressbar=False, metric="identity")
    texts = [str(w.message) for w in caught]
    assert any(re.search(message, t) for t in texts), texts
    assert not any("R-hat is" in t for t in texts), texts


def test_a_run_keeps_its_draws_once_in_memory():
    # the chains write their rows into the result's arrays and the checks read them in blocks: the
    # memory of a run stays within twice its draws (it was six times: copies, stacking, diagnostics)
    import tracemalloc

    n, draws = 100, 20000
    sd = np.linspace(0.5, 2.0, n)

    def target(x):
        return -0.5 * float(np.sum((x / sd) ** 2)), -x / sd**2

    quiet_sample(target, np.zeros(n), draws=10, tune=10, chains=2, cores=1)  # imports and first calls
    tracemalloc.start()
    try:
        idata = quiet_sample(target, np.zeros(n), draws=draws, tune=200, chains=2, cores=1, metric="diag")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    draw_bytes = idata.posterior["x"].values.nbytes
    assert draw_bytes == 2 * draws * n * 8
    assert peak < 2 * draw_bytes, peak / draw_bytes


def test_starts_one_per_chain_and_from_a_callable():
    rows = np.array([[0.1, 0.2], [0.3, -0.4]])
    idata = quiet_sample(unit_gaussian, rows, draws=5, tune=0, chains=2)
    assert idata.posterior["x"].shape == (2, 5, 2)
    seen = []

    def init(rng):
        seen.append(rng)
        return rng.normal(size=2)

    quiet_sample(unit_gaussian, init, draws=5, tune=0, chains=3)
    assert len(seen) == 3 and all(isinstance(r, np.random.Generator) for r in seen)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"x0": np.zeros((3, 2)), "chains": 2}, ValueError, "3 rows but there are 2 chains"),
        ({"x0": np.array([0.0, np.nan])}, ValueError, "finite values"),
        ({"x0": np.zeros(0)}, ValueError, "at least one value"),
        ({"x0": np.zeros((2, 2, 2))}, ValueError, "3-D"),
        ({"draws": 0}, ValueError, "draws must be at least 1"),
        ({"tune": -1}, ValueError, "tune must be at least 0"),
        ({"chains": 2.5}, TypeError, "chains must be an integer"),
        ({"target_accept": 1.0}, ValueError, "target_accept must lie strictly between 0 and 1"),
        ({"target_accept": float("nan")}, ValueError, "target_accept"),
        ({"metric": "full"}, ValueError, "metric must be one of"),
        ({"max_tree_depth": 0}, ValueError, "max_tree_depth must be at least 1"),
        ({"var_names": ["a"]}, ValueError, "describe 1 values"),
        ({"var_names": {"a": 0, "b": 2}}, ValueError, "var_names\\['a'\\]: sizes must be at least 1, got 0"),
        ({"var_names": {"a": (-1, -2)}}, ValueError, "sizes must be at least 1, got -1"),
        ({"var_names": {"a": 2.5}}, TypeError, "sizes must be integers, got 2.5"),
        ({"var_names": ["chain", "b"]}, ValueError, "\\['chain'\\] clash with the result's dims"),
        ({"var_names": {"draw": 2}}, ValueError, "\\['draw'\\] clash"),
        ({"var_names": {"a": 1, "a_dim_0": 1}}, ValueError, "\\['a_dim_0'\\] clash"),
        ({"seed": 2**64}, ValueError, "seed must be below 2\\*\\*64"),
        ({"x0": None}, TypeError, "needs x0"),
    ],
)
def test_bad_input_is_refused_before_sampling(kwargs, error, message):
    calls = {"n": 0}

    def counted(x):
        calls["n"] += 1
        return -0.5 * float(x @ x), -x

    args = {"x0": np.zeros(2), "draws": 5, "tune": 5, "chains": 2, "progressbar": False, **kwargs}
    with pytest.raises(error, match=message):
        orvik_chains.sample(counted, **args)
    assert calls["n"] <= 2  # at most the checks of the starts


@pytest.mark.parametrize(
    "target, message",
    [
        (lambda x: (float("-inf"), -x), "not finite at the start of chain 0"),
        (lambda x: (0.0, np.zeros(3)), "returned a vector of length 3, expected 2"),
        (lambda x: 0.0, "must return a pair"),
    ],
)
def test_bad_targets_are_refused_before_sampling(target, message):
    with pytest.raises((ValueError, RuntimeError), match=message):
        orvik_chains.sample(target, np.zeros((2, 2)), chains=2, draws=5, tune=5, progressbar=False)


def test_a_callable_exception_reaches_the_caller_unchanged():
    calls = {"n": 0}

    class Stop(Exception):
        pass

    def failing(x):
        calls["n"] += 1
        if calls["n"] > 20:
            raise Stop("from the target")
        return -0.5 * float(x @ x), -x

    with pytest.raises(Stop, match="from the target"):
        orvik_chains.sample(failing, np.zeros(2), draws=50, tune=50, chains=1, progressbar=False)


def test_separate_callables_are_accepted():
    idata = quiet_sample(None, np.zeros(2), draws=20, tune=20, chains=1, log_density=lambda x: -0.5 * float(x @ x),
                         grad_log_density=lambda x: -x)
    assert idata.posterior["x"].shape == (1, 20, 2)
    with pytest.raises(TypeError, match="not both"):
        orvik_chains.sample(unit_gaussian, np.zeros(2), log_density=lambda x: 0.0)


def test_warnings_for_divergences_depth_limit_and_mixing():
    # a cliff that the gradient does not see: every trajectory that crosses it diverges
    def cliff(x):
        return -0.5 * float(x @ x) - (1e4 if x[0] > 1.0 else 0.0), -x

    found, _ = messages(orvik_chains.sample, cliff, np.zeros(2), draws=300, tune=300, chains=2, seed=1,
                        progressbar=False)
    assert any("divergent transitions" in m for m in found), found
    found, _ = messages(orvik_chains.sample, unit_gaussian, np.zeros(2), draws=50, tune=50, chains=2,
                        max_tree_depth=1, progressbar=False)
    assert any("reached max_tree_depth=1" in m for m in found), found

    # two chains held in different modes by a barrier they cannot cross
    def bimodal(x):
        d = np.abs(x) - 5.0
        return -0.5 * float(d @ d) * 25.0, -25.0 * d * np.sign(x)

    found, _ = messages(orvik_chains.sample, bimodal, np.array([[5.0], [-5.0]]), chains=2, draws=200, tune=200,
                        progressbar=False)
    assert any("R-hat" in m for m in found), found


def test_without_arviz_a_plain_result_and_a_message(monkeypatch):
    monkeypatch.setitem(sys.modules, "arviz", None)
    found, result = messages(orvik_chains.sample, unit_gaussian, np.zeros(2), draws=20, tune=20, chains=2,
                             progressbar=False)
    assert any('pip install "orvik[arviz]"' in m for m in found), found
    assert isinstance(result, orvik_chains.ChainsResult)
    assert result.posterior["x"].shape == (2, 20, 2)
    assert result.sample_stats["lp"].shape == (2, 20)
    monkeypatch.delitem(sys.modules, "arviz")
    more = quiet_sample(unit_gaussian, None, draws=10, tune=0, init=result)
    assert more.posterior["x"].shape == (2, 10, 2)


@pytest.mark.parametrize("cores", [1, 2])
def test_a_log_density_of_plus_inf_is_refused_naming_the_point(cores):
    # +inf from 1 on: a fault of the model, never a wall (it was taken for -inf without a word)
    def logp_and_grad(x):
        return (math.inf if x[0] >= 1.0 else -0.5 * float(x @ x)), -x

    with pytest.raises(ValueError, match=r"the log density is \+inf at \[\d.*\(chain \d\)"):
        orvik_chains.sample(logp_and_grad, np.zeros(1) - 0.5, draws=2000, chains=2, cores=cores, seed=1,
                            progressbar=False)


def test_nan_log_densities_are_failed_points_counted_and_warned_about():
    # NaN from 1 on: failed points (the old engine looped for ever on the NaN step size this made),
    # counted per chain and warned about
    def logp_and_grad(x):
        return (math.nan if x[0] >= 1.0 else -0.5 * float(x @ x)), -x

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        idata = orvik_chains.sample(logp_and_grad, np.zeros(1) - 0.5, draws=2000, chains=2, seed=1,
                                    progressbar=False, save_warmup=True)
    x = idata.posterior["x"].values
    assert x.max() < 1.0
    # P(X < 0 | X < 1) = 0.594
    assert abs(float((x < 0).mean()) - 0.594) < 0.05
    counts = idata.attrs["nan_log_density"]
    assert len(counts) == 2 and all(c > 0 for c in counts)
    messages = [str(w.message) for w in caught]
    assert any(f"the log density was NaN at {sum(counts)} points" in m for m in messages), messages


@pytest.mark.parametrize("sd", [1e7, 1e9])
def test_broad_proper_normals_are_sampled(sd):
    idata = quiet_sample(lambda x: (-0.5 * float(x @ x) / sd**2, -x / sd**2), np.ones(2), draws=1000, chains=2, seed=2)
    assert abs(float(idata.posterior["x"].std()) / sd - 1.0) < 0.15


def test_warmup_rows_are_stored_only_when_asked_for():
    from orvik_chains import _executors

    seen = []
    original = _executors.new_rows

    def spy(chains, n_rows, n_vals):
        seen.append(n_rows)
        return original(chains, n_rows, n_vals)

    _executors.new_rows = spy
    try:
        quiet_sample(unit_gaussian, np.zeros(2), draws=30, tune=500, chains=1, seed=1)
        quiet_sample(unit_gaussian, np.zeros(2), draws=30, tune=500, chains=1, seed=1, save_warmup=True)
    finally:
        _executors.new_rows = original
    assert seen == [30, 530]


