"""Model targets: JAX log densities and PyMC models sample the exact posterior of a conjugate
model (a positive rate and regression coefficients), name and shape their draws as the model does,
and bad models are refused before any sampling."""

import sys
import warnings

import arviz as az
import numpy as np
import pytest
from scipy import special, stats

import orvik_chains

# Poisson counts with a Gamma(2, 1) prior on the rate; a regression with unit noise and N(0, 2^2)
# priors on three coefficients. Both posteriors are known exactly.
COUNTS = np.array([3, 5, 2, 4, 6, 3])
RATE_POSTERIOR = stats.gamma(2 + COUNTS.sum(), scale=1 / (1 + COUNTS.size))
_rng = np.random.default_rng(0)
X = _rng.normal(size=(20, 3))
Y = X @ np.array([1.0, -2.0, 0.5]) + _rng.normal(size=20)
_precision = X.T @ X + np.eye(3) / 4
BETA_COV = np.linalg.inv(_precision)
BETA_MEAN = BETA_COV @ X.T @ Y


def assert_matches_reference(draws, mean, sd):
    """Mean and standard deviation per value within 4 Monte Carlo standard errors."""
    flat = draws.reshape(draws.shape[0], draws.shape[1], -1)
    mean, sd = np.ravel(mean), np.ravel(sd)
    for i in range(flat.shape[-1]):
        ess = float(az.ess(flat[..., i]))
        assert abs(flat[..., i].mean() - mean[i]) < 4 * sd[i] / np.sqrt(ess), (i, flat[..., i].mean(), mean[i])
        # the sd of a sample sd is about sd / sqrt(2 ess) for near-normal draws; 5 of them, for the skew
        assert abs(flat[..., i].std() - sd[i]) < 5 * sd[i] / np.sqrt(2 * ess), (i, flat[..., i].std(), sd[i])


def check_posterior(posterior):
    assert_matches_reference(posterior["rate"].values, RATE_POSTERIOR.mean(), RATE_POSTERIOR.std())
    assert_matches_reference(posterior["beta"].values, BETA_MEAN, np.sqrt(np.diag(BETA_COV)))
    assert posterior["rate"].values.min() > 0


# --------------------------------------------------------------------------------------------
# JAX

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402


def jax_log_density(p):
    rate, beta = p["rate"], p["beta"]
    lp = jnp.log(rate) - rate + jnp.sum(COUNTS * jnp.log(rate) - rate)
    lp += -0.5 * jnp.sum((Y - X @ beta) ** 2) - jnp.sum(beta**2) / 8
    return lp


def test_jax_model_samples_the_exact_posterior_with_named_draws():
    target = orvik_chains.from_jax(jax_log_density, {"rate": 1.0, "beta": np.zeros(3)})
    idata = orvik_chains.sample(target, bounds={"rate": (0, None)}, draws=1500, progressbar=False, seed=5)
    assert idata.posterior["rate"].shape == (4, 1500)
    assert idata.posterior["beta"].shape == (4, 1500, 3)
    check_posterior(idata.posterior)


@pytest.mark.filterwarnings("ignore::orvik_chains.SamplingWarning")  # short chains; the test compares them
def test_jax_chains_draw_the_same_together_in_threads_and_one_after_another():
    # together they share one vectorised call per leapfrog step; each chain reads its own row
    target = orvik_chains.from_jax(jax_log_density, {"rate": 1.0, "beta": np.zeros(3)})
    kwargs = dict(bounds={"rate": (0, None)}, draws=300, tune=300, progressbar=False, seed=2)
    together = orvik_chains.sample(target, **kwargs)
    alone = orvik_chains.sample(target, cores=1, **kwargs)
    for name in ("rate", "beta"):
        assert np.array_equal(together.posterior[name].values, alone.posterior[name].values)


def python_if(p):
    if p["a"] > 0:  # a Python branch on a traced value
        return -p["a"] ** 2
    return -p["a"]


def numpy_call(p):
    return -np.sum(np.asarray(p["a"]) ** 2)


@pytest.mark.parametrize(
    "log_density, example, error, message",
    [
        (python_if, {"a": 1.0}, TypeError, "log_density cannot be traced by JAX.*TracerBoolConversionError"),
        (numpy_call, {"a": np.ones(2)}, TypeError, "log_density cannot be traced by JAX"),
        (lambda p: -(p["a"] ** 2), {"a": np.ones(2)}, TypeError, "must return a real scalar.*shape \\(2,\\)"),
        (lambda p: -p["a"] ** 2, [1.0], TypeError, "example must be a non-empty dict"),
        (lambda p: -p["a"] ** 2, {"a": np.ones(0)}, ValueError, r"example\['a'\] is empty"),
        ("not callable", {"a": 1.0}, TypeError, "log_density must be callable"),
    ],
)
def test_jax_functions_that_cannot_be_used_are_refused(log_density, example, error, message):
    with pytest.raises(error, match=message):
        orvik_chains.from_jax(log_density, example)


def test_the_users_own_exception_reaches_them_unchanged():
    def missing_name(p):
        return p["b"]

    with pytest.raises(KeyError, match="'b'"):
        orvik_chains.from_jax(missing_name, {"a": 1.0})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"var_names": ["r", "b0", "b1", "b2"]}, TypeError, "var_names cannot be given with a model target"),
        ({"bounds": {"rates": (0, None)}}, ValueError, r"bounds names \['rates'\], which are not among"),
    ],
)
def test_model_targets_refuse_conflicting_arguments(kwargs, error, message):
    target = orvik_chains.from_jax(jax_log_density, {"rate": 1.0, "beta": np.zeros(3)})
    with pytest.raises(error, match=message):
        orvik_chains.sample(target, progressbar=False, **kwargs)


@pytest.mark.parametrize("module, maker", [("jax", "from_jax"), ("pymc", "from_pymc")])
def test_a_missing_extra_is_named(monkeypatch, module, maker):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=f'pip install "orvik\\[{module}\\]"'):
        getattr(orvik_chains, maker)(lambda p: 0.0, {"a": 1.0}) if maker == "from_jax" else orvik_chains.from_pymc(None)


# --------------------------------------------------------------------------------------------
# PyMC


@pytest.fixture(scope="module")
def pymc_model():
    pm = pytest.importorskip("pymc")
    with pm.Model(coords={"coef": ["a", "b", "c"]}) as model:
        rate = pm.Gamma("rate", alpha=2, beta=1)
        pm.Poisson("counts", rate, observed=COUNTS)
        beta = pm.Normal("beta", 0, 2, dims="coef")
        pm.Normal("y", X @ beta, 1, observed=Y)
        pm.Deterministic("double_rate", 2 * rate)
    return model


def test_pymc_model_samples_the_exact_posterior_as_pm_sample_names_it(pymc_model):
    target = orvik_chains.from_pymc(pymc_model)
    assert target.backend == "numba"  # compiled: no interpreter per step, chains in threads
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        idata = orvik_chains.sample(target, draws=1500, cores=2, progressbar=False, seed=6)
    posterior = idata.posterior
    # free variables on their own scale under their own names, deterministics, dims and coords
    assert set(posterior.data_vars) == {"rate", "beta", "double_rate"}
    assert posterior["beta"].dims == ("chain", "draw", "coef")
    assert list(posterior["coef"].values) == ["a", "b", "c"]
    np.testing.assert_allclose(posterior["double_rate"].values, 2 * posterior["rate"].values)
    check_posterior(posterior)
    # the statistics, attributes and groups that PyMC's tools read, under its names
    stats = idata.sample_stats
    assert {"diverging", "step_size", "tree_depth", "energy_error", "max_energy_error", "reached_max_treedepth",
            "step_size_bar", "perf_counter_diff"} <= set(stats.data_vars)
    assert np.all(np.abs(stats["max_energy_error"].values) >= np.abs(stats["energy_error"].values))
    assert np.all(stats["perf_counter_diff"].values > 0)
    assert {"sampling_time", "tuning_steps", "inference_library", "inference_library_version", "created_at",
            "compile_time"} <= set(posterior.attrs)
    assert posterior.attrs["inference_library"] == "orvik_chains" and posterior.attrs["tuning_steps"] == 1000
    np.testing.assert_array_equal(idata.observed_data["counts"].values, COUNTS)
    np.testing.assert_array_equal(idata.observed_data["y"].values, Y)


def test_pymc_models_with_discrete_free_variables_are_refused():
    pm = pytest.importorskip("pymc")
    with pm.Model() as model:
        pm.Poisson("k", 3.0)
        pm.Normal("x", 0, 1)
    with pytest.raises(ValueError, match=r"discrete free variables \['k'\]"):
        orvik_chains.from_pymc(model)


@pytest.mark.parametrize("check_bounds", [True, False])
def test_pymc_log_density_and_gradient_are_pymcs_own_far_out_and_outside_a_support(check_bounds):
    # logits of +-60 (where a careless form of a Bernoulli's two branches overflows), and a Gamma
    # whose shape parameter goes negative (a parameter check, dropped by check_bounds=False)
    pm = pytest.importorskip("pymc")
    import ctypes

    rng = np.random.default_rng(4)
    outcomes = (rng.random(20) < 0.5).astype(float)
    with pm.Model(check_bounds=check_bounds) as model:
        b = pm.Normal("b", 0, 10, shape=3)
        pm.Bernoulli("y", logit_p=X @ b, observed=outcomes)
        shape = pm.Normal("shape", 1, 1)
        pm.Gamma("g", alpha=shape, beta=1.0, observed=[0.5, 2.0])
    target = orvik_chains.from_pymc(model)
    logp = model.compile_logp()
    assert [name for name, _ in target.variables] == ["b", "shape"]
    pointer = ctypes.POINTER(ctypes.c_double)
    for scale, shape in [(0.5, 0.7), (30.0, 2.0), (-30.0, 0.3), (1.0, -0.5)]:
        x = np.concatenate([rng.normal(size=3) * scale, [shape]])
        point = {"b": x[:3], "shape": x[3]}
        grad = np.zeros(4)
        value = target.logp_and_grad.ctypes(x.ctypes.data_as(pointer), 4, grad.ctypes.data_as(pointer))
        expected = logp(point)
        if not np.isfinite(expected):
            # a failed check: PyMC's own function says -inf, the chains' says nan; both reject
            assert check_bounds and not np.isfinite(value)
            continue
        np.testing.assert_allclose(value, expected, rtol=1e-12)
        # the gradient by hand: PyMC's own is nan where a logit's sigmoid rounds to 0 or 1
        expected_grad = np.concatenate([X.T @ (outcomes - special.expit(X @ x[:3])) - x[:3] / 100,
                                        [np.log([0.5, 2.0]).sum() - 2 * special.digamma(shape) - (shape - 1)]])
        np.testing.assert_allclose(grad, expected_grad, rtol=1e-9)


@pytest.mark.parametrize("likelihood, checks", [
    ("bernoulli logit", 0),  # 0 <= sigmoid(eta) <= 1 holds for every eta: the check goes
    ("bernoulli p", 1),  # 0 <= p <= 1 of a free p does not
    ("half-normal exp", 1),  # exp(s) > 0 fails where exp underflows: kept
])
def test_parameter_checks_are_dropped_only_where_they_cannot_fail(likelihood, checks):
    pm = pytest.importorskip("pymc")
    from pymc.logprob.utils import CheckParameterValue
    from pytensor.graph.traversal import apply_ancestors

    from orvik_chains._pymc import _log_density

    with pm.Model() as model:
        eta = pm.Normal("eta", 0, 1)
        if likelihood == "bernoulli logit":
            pm.Bernoulli("y", logit_p=eta, observed=[0, 1, 1])
        elif likelihood == "bernoulli p":
            pm.Bernoulli("y", p=eta, observed=[0, 1, 1])
        else:
            pm.HalfNormal("y", sigma=pm.math.exp(eta), observed=[0.5, 2.0])
    found = [n for n in apply_ancestors([_log_density(model)]) if isinstance(n.op, CheckParameterValue)]
    assert len(found) == checks


def test_pm_sample_call_with_one_name_switched(pymc_model):
    # orvik_chains.pymc.sample takes pm.sample's keywords and the model from the context
    with pymc_model:
        idata = orvik_chains.pymc.sample(1500, tune=500, random_seed=3, progressbar=False, cores=2,
                                         initvals={"rate": 3.0}, var_names=["rate", "beta"])
    assert set(idata.posterior.data_vars) == {"rate", "beta"}
    assert idata.posterior.sizes["chain"] == 4 and idata.posterior.sizes["draw"] == 1500
    check_posterior(idata.posterior)
    # the model itself and a draw count, as pm.sample(model=...) and pm.sample(300) take them
    again = orvik_chains.sample(pymc_model, 300, tune=300, seed=3, progressbar=False, cores=1)
    assert again.posterior.sizes["draw"] == 300 and "double_rate" in again.posterior
    with pymc_model:
        warm = orvik_chains.pymc.sample(50, tune=100, random_seed=1, progressbar=False, discard_tuned_samples=False,
                                        compute_convergence_checks=False)
    assert warm.warmup_posterior.sizes["draw"] == 100


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"step": object()}, TypeError, "does not take step=: orvik_chains runs its own NUTS"),
        ({"nuts_sampler": "nutpie"}, TypeError, "does not take nuts_sampler=: orvik_chains is the NUTS sampler"),
        ({"return_inferencedata": False}, TypeError, "returns InferenceData only"),
        ({"init": "advi"}, ValueError, "init='advi': orvik_chains starts at the model's initial point"),
        ({"idata_kwargs": {"log_likelihood": True, "dims": {}}}, TypeError, r"idata_kwargs \['dims'\] are not offered"),
        ({"random_seed": [1, 2]}, ValueError, r"one non-negative integer per chain \(4\)"),
        ({"random_seed": "one"}, TypeError, "random_seed must be an int, a sequence of one int per chain"),
        ({"quiet": True}, TypeError, "unexpected keyword quiet=: progressbar=False turns the progress display off"),
        ({"max_tree_dept": 5}, TypeError, "unexpected keyword max_tree_dept=: did you mean max_tree_depth="),
        ({"max_treedepth": 5, "max_tree_depth": 5}, TypeError, "give max_tree_depth= or max_treedepth=, not both"),
        ({"var_names": ["nothing"]}, ValueError, r"var_names \['nothing'\] are not variables of the model"),
        ({"initvals": [{"rate": 1.0}] * 3}, ValueError, "initvals holds 3 dicts but there are 4 chains"),
    ],
)
def test_pm_sample_keywords_that_cannot_apply_are_refused(pymc_model, kwargs, error, message):
    with pymc_model:
        with pytest.raises(error, match=message):
            orvik_chains.pymc.sample(10, tune=10, progressbar=False, **kwargs)


def test_pm_sample_spellings_seeds_per_chain_and_statistics(pymc_model):
    # pm.sample's max_treedepth and one seed per chain; its statistics under its names; the gradient
    # check of the model's own target; the run's state kept once (not copied into every group)
    with pymc_model:
        idata = orvik_chains.pymc.sample(100, tune=100, random_seed=[1, 2, 3, 4], max_treedepth=3, progressbar=False,
                                         compute_convergence_checks=False)
        again = orvik_chains.pymc.sample(100, tune=100, random_seed=[1, 2, 3, 4], max_treedepth=3, progressbar=False,
                                         compute_convergence_checks=False)
    np.testing.assert_array_equal(idata.posterior["rate"].values, again.posterior["rate"].values)
    stats = idata.sample_stats
    assert int(stats["tree_depth"].max()) <= 3
    np.testing.assert_array_equal(stats["divergences"].values[:, -1], stats["diverging"].values.sum(axis=1))
    assert stats["n_steps"].dtype == np.float64
    for name in ("index_in_trajectory", "largest_eigval", "smallest_eigval", "process_time_diff", "perf_counter_start"):
        assert stats[name].shape == stats["lp"].shape, name
    assert np.all(np.diff(stats["perf_counter_start"].values, axis=1) >= 0)
    from orvik_chains._run_state import STATE_ATTR

    assert STATE_ATTR in idata.attrs
    for group in ("observed_data", "posterior", "sample_stats"):
        assert STATE_ATTR not in idata[group].attrs, group
    target = orvik_chains.from_pymc(pymc_model)
    assert orvik_chains.check_gradient(target, target.initial_point + 0.1).ok


def test_warnings_name_the_models_variables_and_changed_data_is_refused():
    pm = pytest.importorskip("pymc")
    x = np.linspace(0.0, 1.0, 20)
    with pm.Model() as model:
        data = pm.Data("x", x)
        scale = pm.HalfNormal("s", 1.0)
        pm.Normal("y", 2.0 * data, scale, observed=2.0 * x + 0.1 * np.sin(7 * x), shape=data.shape)
    target = orvik_chains.from_pymc(model)
    assert target.labels == {"s_log__": "s (log scale)"}
    # 120 draws cannot reach an ESS of 400: the warning names s, not PyMC's internal s_log__
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvik_chains.sample(target, draws=60, tune=5, chains=2, seed=1, progressbar=False)
    texts = [str(w.message) for w in caught]
    assert any("effective sample size" in t and "for s (log scale)" in t for t in texts), texts
    with model:
        pm.set_data({"x": x + 10.0})
    with pytest.raises(ValueError, match=r"the model's data \['x'\] changed \(pm.set_data\) after from_pymc"):
        orvik_chains.sample(target, draws=10, tune=10, chains=2, progressbar=False)
    # the model itself is compiled afresh, with the new data
    orvik_chains.sample(model, 10, tune=10, chains=2, progressbar=False, compute_convergence_checks=False)


def test_log_likelihood_group_for_loo_also_with_initvals(pymc_model):
    pm = pytest.importorskip("pymc")
    with pymc_model:
        # about the groups, not convergence: 300 draws may leave an R-hat just above 1.01
        idata = orvik_chains.pymc.sample(300, tune=300, random_seed=2, progressbar=False,
                                         compute_convergence_checks=False, idata_kwargs={"log_likelihood": True})
    rate = idata.posterior["rate"].values
    beta = idata.posterior["beta"].values
    np.testing.assert_allclose(idata.log_likelihood["counts"].values,
                               stats.poisson.logpmf(COUNTS, rate[..., None]), rtol=1e-10)
    np.testing.assert_allclose(idata.log_likelihood["y"].values, stats.norm.logpdf(Y, beta @ X.T, 1.0), rtol=1e-10)
    assert np.isfinite(az.loo(idata, var_name="y").elpd_loo)
    # PyMC's own posterior predictive takes the result as it takes pm.sample's
    with pymc_model:
        predictive = pm.sample_posterior_predictive(idata, var_names=["y"], random_seed=3, progressbar=False)
    assert predictive.posterior_predictive["y"].shape == idata.log_likelihood["y"].shape
    # a model whose variables carry initial values (an ordered pair): pm.compute_log_likelihood
    # afterwards failed on such models
    with pm.Model() as ordered:
        cut = pm.Normal("cut", [-1.0, 1.0], 2.0, transform=pm.distributions.transforms.ordered, initval=[-0.5, 0.5])
        pm.Normal("obs", cut.sum(), 1.0, observed=np.array([0.3, -0.2, 0.5]))
    result = orvik_chains.sample(ordered, 100, tune=100, progressbar=False, log_likelihood=True,
                                 compute_convergence_checks=False)
    assert result.log_likelihood["obs"].shape == (4, 100, 3)
    assert np.all(np.isfinite(result.log_likelihood["obs"].values))


def test_log_likelihood_needs_a_model_that_knows_its_observations():
    with pytest.raises(TypeError, match="log_likelihood=True needs a model target"):
        orvik_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), log_likelihood=True, progressbar=False)


def test_a_models_deterministics_are_pymcs_own_values_of_each_draw():
    # the finishing function runs on numba over all draws at once (a GP's covariance by NumPy alone
    # took most of a run); each draw's deterministic must be what PyMC computes for that draw
    pm = pytest.importorskip("pymc")
    x = np.linspace(0, 10, 12)[:, None]
    with pm.Model() as model:
        ell = pm.Gamma("ell", 2, 1)
        eta = pm.HalfNormal("eta", 1)
        latent = pm.gp.Latent(cov_func=eta**2 * pm.gp.cov.ExpQuad(1, ell))
        f = latent.prior("f", X=x)
        pm.Deterministic("f_sq", f**2)
        pm.Normal("y", f, 0.3, observed=np.sin(x[:, 0]))
    idata = orvik_chains.sample(model, 50, tune=50, chains=2, seed=4, progressbar=False,
                                compute_convergence_checks=False)
    free = idata.posterior[["ell", "eta", "f_rotated_"]]
    own = pm.compute_deterministics(free, model=model, var_names=["f", "f_sq"], progressbar=False)
    for name in ("f", "f_sq"):
        np.testing.assert_allclose(idata.posterior[name].values, own[name].values, rtol=1e-7, atol=1e-9)
    # what finishing cost is reported beside sampling and compiling
    assert 0.0 <= idata.posterior.attrs["finishing_time"] and "sampling_time" in idata.posterior.attrs


@pytest.mark.parametrize("backend, route", [("auto", "fused loops"), ("loops", "fused loops"),
                                            ("numba", "PyTensor's numba function"),
                                            ("python", "PyTensor's default function")])
def test_each_pymc_backend_computes_pymcs_own_log_density_and_names_its_route(pymc_model, backend, route):
    pytest.importorskip("numba")
    import ctypes

    target = orvik_chains.from_pymc(pymc_model, backend=backend)
    assert target.route.startswith(route), target.route
    logp, dlogp = pymc_model.compile_logp(), pymc_model.compile_dlogp()
    rng = np.random.default_rng(7)
    fn = target.logp_and_grad
    for _ in range(5):
        x = rng.normal(size=4)
        point = {"rate_log__": x[0], "beta": x[1:]}
        if callable(fn) and not hasattr(fn, "ctypes"):
            value, grad = fn(x)
        else:
            grad = np.zeros(4)
            pointer = ctypes.POINTER(ctypes.c_double)
            value = fn.ctypes(x.ctypes.data_as(pointer), 4, grad.ctypes.data_as(pointer))
        np.testing.assert_allclose(value, logp(point), rtol=1e-10)
        np.testing.assert_allclose(grad, dlogp(point), rtol=1e-8, atol=1e-10)
    idata = orvik_chains.sample(target, draws=50, tune=50, chains=2, progressbar=False, seed=1,
                                compute_convergence_checks=False)
    assert idata.posterior.attrs["model_route"] == target.route


def test_an_unknown_pymc_backend_is_refused(pymc_model):
    with pytest.raises(ValueError, match="backend must be one of 'auto', 'loops', 'numba', 'python'"):
        orvik_chains.from_pymc(pymc_model, backend="jax")
