"""The PyMC route against PyMC itself: for a table of models (common distributions, each transform,
switches with unequal branches, log-sum-exp and friends, indexing by data, broadcasting, matrix
algebra, potentials, extreme values), the simplified graph the chains run on and its fused loops
give the model's own log density and gradient (PyMC's unrewritten graphs) at the start, near it and
far out. A rewrite that is not an identity on a graph it accepts fails here; so does from_pymc's own
check, which must refuse or fall back where a route disagrees."""

import math
import warnings

import numpy as np
import pytest

pm = pytest.importorskip("pymc")
pytest.importorskip("numba")
import pytensor  # noqa: E402
import pytensor.tensor as pt  # noqa: E402

import orvik_chains  # noqa: E402
from orvik_chains._graph_loops import Unsupported, write_kernel  # noqa: E402
from orvik_chains._model_check import Tolerance, compiled_evaluator, first_disagreement, reference_of  # noqa: E402
from orvik_chains._pymc import model_graphs  # noqa: E402

RNG = np.random.default_rng(20270103)
T = np.linspace(0, 10, 40)
Y = 1 + 0.5 * T + 2 * np.clip(T - 5, 0, None) + RNG.normal(0, 0.4, T.size)
GROUP = RNG.integers(0, 5, 30)
COUNTS = RNG.poisson(3.0, 30)
X = RNG.normal(size=(30, 3))
BINARY = RNG.integers(0, 2, 30)
SIMPLEX_OBS = RNG.dirichlet(np.ones(4), 10)


def _scalar_prior(dist, **kw):
    def build():
        with pm.Model() as m:
            dist("v", **kw)
            pm.Normal("w", 0, 1)  # a second variable: the gradient is a vector
        return m
    return build


def _observed(dist, data, **kw):
    def build():
        with pm.Model() as m:
            mu = pm.Normal("mu", 0, 2)
            sd = pm.HalfNormal("sd", 2)
            dist("y", mu=mu, sigma=sd, observed=data, **kw)
        return m
    return build


def _potential(expression):
    def build():
        with pm.Model() as m:
            a, b, c = pm.Normal("a", 0, 1), pm.Normal("b", 0, 1), pm.Normal("c", 0, 1)
            pm.Potential("p", expression(a, b, c))
        return m
    return build


def _hinge():
    with pm.Model() as m:
        a, b, c = (pm.Normal(n, 0, 5) for n in "abc")
        s = pm.HalfNormal("s", 2)
        pm.Normal("y", pm.math.switch(T < 5, a + b * T, a + b * T + c * (T - 5)), s, observed=Y)
    return m


def _switch_of(branches):
    def build():
        with pm.Model() as m:
            a, b, c = pm.Normal("a", 0, 1), pm.Normal("b", 0, 1), pm.HalfNormal("c", 1)
            left, right = branches(a, b, c)
            pm.Normal("y", pm.math.switch(T < 5, left, right), 1.0, observed=Y / 10)
        return m
    return build


def _hierarchical(centred):
    def build():
        with pm.Model() as m:
            mu = pm.Normal("mu", 0, 5)
            tau = pm.HalfCauchy("tau", 2)
            if centred:
                theta = pm.Normal("theta", mu, tau, shape=5)
            else:
                theta = pm.Deterministic("theta", mu + tau * pm.Normal("z", 0, 1, shape=5))
            pm.Normal("y", theta[GROUP], 1.0, observed=COUNTS.astype(float))
        return m
    return build


def _glm(kind):
    def build():
        with pm.Model() as m:
            beta = pm.Normal("beta", 0, 1, shape=3)
            eta = pt.dot(X, beta)
            if kind == "poisson":
                pm.Poisson("y", pt.exp(eta), observed=COUNTS)
            elif kind == "logit":
                pm.Bernoulli("y", logit_p=eta, observed=BINARY)
            elif kind == "probit":
                pm.Bernoulli("y", p=pm.math.invprobit(eta), observed=BINARY)
            elif kind == "negbin":
                alpha = pm.Exponential("alpha", 1.0)
                pm.NegativeBinomial("y", mu=pt.exp(eta), alpha=alpha, observed=COUNTS)
            elif kind == "binomial":
                pm.Binomial("y", n=10, p=pm.math.sigmoid(eta), observed=np.minimum(COUNTS, 10))
            elif kind == "zip":
                psi = pm.Beta("psi", 2, 2)
                pm.ZeroInflatedPoisson("y", psi=psi, mu=pt.exp(eta), observed=COUNTS)
        return m
    return build


def _dirichlet():
    with pm.Model() as m:
        w = pm.Dirichlet("w", a=np.ones(4))
        pm.Categorical("y", p=w, observed=RNG.integers(0, 4, 30))
    return m


def _dirichlet_observed():
    with pm.Model() as m:
        conc = pm.HalfNormal("conc", 3, shape=4)
        pm.Dirichlet("y", a=conc, observed=SIMPLEX_OBS)
    return m


def _ordered():
    with pm.Model() as m:
        cut = pm.Normal("cut", [-1.0, 1.0], 2.0, transform=pm.distributions.transforms.ordered,
                        initval=[-0.5, 0.5])
        eta = pm.Normal("eta", 0, 1)
        pm.OrderedLogistic("y", eta=eta, cutpoints=cut, observed=RNG.integers(0, 3, 20))
    return m


def _mvnormal():
    cov = np.array([[1.0, 0.5, 0.2], [0.5, 2.0, 0.3], [0.2, 0.3, 0.5]])
    with pm.Model() as m:
        mu = pm.Normal("mu", 0, 1, shape=3)
        pm.MvNormal("y", mu=mu, cov=cov, observed=RNG.normal(size=(10, 3)))
    return m


def _lkj():
    with pm.Model() as m:
        chol, _, _ = pm.LKJCholeskyCov("chol", n=3, eta=2.0, sd_dist=pm.Exponential.dist(1.0, shape=3))
        pm.MvNormal("y", mu=np.zeros(3), chol=chol, observed=RNG.normal(size=(15, 3)))
    return m


def _mixture():
    with pm.Model() as m:
        w = pm.Dirichlet("w", a=np.ones(2))
        mu = pm.Normal("mu", [-1.0, 1.0], 2.0, shape=2, transform=pm.distributions.transforms.ordered)
        pm.NormalMixture("y", w=w, mu=mu, sigma=1.0, observed=np.r_[RNG.normal(-1, 1, 20), RNG.normal(2, 1, 20)])
    return m


def _gp_like():
    t = np.linspace(0, 1, 8)
    with pm.Model() as m:
        ell = pm.Gamma("ell", 2, 4)
        eta = pm.HalfNormal("eta", 1)
        k = eta**2 * pt.exp(-0.5 * (t[:, None] - t[None, :]) ** 2 / ell**2) + 1e-6 * np.eye(8)
        f = pm.MvNormal("f", mu=np.zeros(8), cov=k)
        pm.Normal("y", f, 0.1, observed=np.sin(6 * t))
    return m


def _linear_algebra():
    a_mat = RNG.normal(size=(4, 4)) + 4 * np.eye(4)
    with pm.Model() as m:
        x = pm.Normal("x", 0, 1, shape=4)
        solved = pt.linalg.solve(a_mat, x)
        pm.Normal("y", pt.dot(a_mat, x) + solved, 1.0, observed=RNG.normal(size=4))
    return m


def _broadcasting():
    with pm.Model() as m:
        row = pm.Normal("row", 0, 1, shape=(1, 3))
        col = pm.Normal("col", 0, 1, shape=(4, 1))
        pm.Normal("y", row + col, pm.HalfNormal("s", 1), observed=RNG.normal(size=(4, 3)))
    return m


def _extreme_data():
    with pm.Model() as m:
        mu = pm.Normal("mu", 1e6, 1e5)
        sd = pm.HalfNormal("sd", 1e3)
        pm.Normal("y", mu, sd, observed=1e6 + RNG.normal(0, 50, 20))
    return m


def _stochastic_volatility():
    returns = RNG.normal(0, 0.02, 30)
    with pm.Model() as m:
        step = pm.Exponential("step", 10)
        vol = pm.GaussianRandomWalk("vol", sigma=step, init_dist=pm.Normal.dist(0, 10), shape=30)
        nu = pm.Exponential("nu", 0.1)
        pm.StudentT("r", nu=nu, lam=pt.exp(-2 * vol), observed=returns)
    return m


def _censored():
    with pm.Model() as m:
        mu = pm.Normal("mu", 0, 3)
        pm.Censored("y", pm.Normal.dist(mu, 1.0), lower=-1.0, upper=2.0, observed=np.clip(RNG.normal(0.5, 1, 20), -1, 2))
    return m


def _truncated():
    with pm.Model() as m:
        mu = pm.Normal("mu", 0, 3)
        pm.Truncated("y", pm.Normal.dist(mu, 1.0), lower=0.0, observed=np.abs(RNG.normal(0.5, 1, 20)))
    return m


MODELS = {
    # priors of each common continuous family (and so each default transform: none, log, interval,
    # log-odds, circular)
    "normal": _scalar_prior(pm.Normal, mu=1.0, sigma=2.0),
    "halfnormal": _scalar_prior(pm.HalfNormal, sigma=2.0),
    "exponential": _scalar_prior(pm.Exponential, lam=0.5),
    "gamma": _scalar_prior(pm.Gamma, alpha=2.0, beta=3.0),
    "inverse_gamma": _scalar_prior(pm.InverseGamma, alpha=3.0, beta=2.0),
    "beta": _scalar_prior(pm.Beta, alpha=2.0, beta=5.0),
    "lognormal": _scalar_prior(pm.LogNormal, mu=0.0, sigma=1.0),
    "student_t": _scalar_prior(pm.StudentT, nu=3.0, mu=0.0, sigma=1.0),
    "cauchy": _scalar_prior(pm.Cauchy, alpha=0.0, beta=1.0),
    "halfcauchy": _scalar_prior(pm.HalfCauchy, beta=1.0),
    "halfstudent_t": _scalar_prior(pm.HalfStudentT, nu=3.0, sigma=1.0),
    "laplace": _scalar_prior(pm.Laplace, mu=0.0, b=1.0),
    "logistic": _scalar_prior(pm.Logistic, mu=0.0, s=1.0),
    "uniform": _scalar_prior(pm.Uniform, lower=-2.0, upper=3.0),
    "truncated_normal": _scalar_prior(pm.TruncatedNormal, mu=0.0, sigma=1.0, lower=-1.0, upper=2.0),
    "weibull": _scalar_prior(pm.Weibull, alpha=1.5, beta=2.0),
    "chi_squared": _scalar_prior(pm.ChiSquared, nu=4.0),
    "von_mises": _scalar_prior(pm.VonMises, mu=0.0, kappa=2.0),
    "skew_normal": _scalar_prior(pm.SkewNormal, mu=0.0, sigma=1.0, alpha=3.0),
    "gumbel": _scalar_prior(pm.Gumbel, mu=0.0, beta=1.0),
    "pareto": _scalar_prior(pm.Pareto, alpha=3.0, m=1.0),
    "wald": _scalar_prior(pm.Wald, mu=1.0, lam=2.0),
    "ex_gaussian": _scalar_prior(pm.ExGaussian, mu=0.0, sigma=1.0, nu=0.5),
    "kumaraswamy": _scalar_prior(pm.Kumaraswamy, a=2.0, b=3.0),
    "triangular": _scalar_prior(pm.Triangular, lower=0.0, c=1.0, upper=3.0),
    "moyal": _scalar_prior(pm.Moyal, mu=0.0, sigma=1.0),
    "logit_normal": _scalar_prior(pm.LogitNormal, mu=0.0, sigma=1.0),
    "asymmetric_laplace": _scalar_prior(pm.AsymmetricLaplace, kappa=2.0, mu=0.0, b=1.0),
    # likelihoods with free location and scale
    "normal_likelihood": _observed(pm.Normal, Y),
    "student_t_likelihood": _observed(pm.StudentT, Y, nu=4.0),
    "skew_normal_likelihood": _observed(pm.SkewNormal, Y, alpha=-2.0),
    "logistic_glm_likelihood": _glm("logit"),
    "poisson_glm": _glm("poisson"),
    "probit_glm": _glm("probit"),
    "negative_binomial_glm": _glm("negbin"),
    "binomial_glm": _glm("binomial"),
    "zero_inflated_poisson_glm": _glm("zip"),
    # switches whose branches are sums or products of different lengths, or other functions
    "hinge": _hinge,
    "switch_sums_2_3": _switch_of(lambda a, b, c: (a + b * T, a + b * T + c * (T - 5))),
    "switch_sums_3_2": _switch_of(lambda a, b, c: (a + b * T + c, a + b * T)),
    "switch_products_3_4": _switch_of(lambda a, b, c: (a * b * T, a * b * T * c)),
    "switch_same_function": _switch_of(lambda a, b, c: (pt.exp(a * T / 10), pt.exp(b * T / 10))),
    "switch_different_functions": _switch_of(lambda a, b, c: (pt.log1p(c * T), pt.sqrt(c + T))),
    "where_of_sums": _switch_of(lambda a, b, c: (pt.where(T > 2, a + c, a + b + c), b)),
    # log-sum-exp and its relatives, into potentials
    "logsumexp": _potential(lambda a, b, c: pm.math.logsumexp(pt.stack([a, b, c]))),
    "logdiffexp": _potential(lambda a, b, c: pm.math.logdiffexp(pt.maximum(a + b, c) + 1.0, c)),
    "logdiffexp_sum": _potential(lambda a, b, c: pm.math.logdiffexp(a + b + 5.0, c)),
    "log1pexp": _potential(lambda a, b, c: -pm.math.log1pexp(3 * a) - pm.math.log1pexp(-b)),
    "softplus": _potential(lambda a, b, c: -pt.softplus(a * b) - pt.softplus(c)),
    "log1mexp": _potential(lambda a, b, c: pm.math.log1mexp(-pt.abs(a) - 0.1)),
    "sigmoid_log": _potential(lambda a, b, c: pt.log(pt.sigmoid(a)) + pt.log1p(-pt.sigmoid(b))),
    "maximum_clip_abs": _potential(lambda a, b, c: -pt.abs(a) - pt.maximum(b, 0) ** 2 - pt.clip(c, -1, 1) ** 2),
    # structure: indexing by data, broadcasting, matrices, multivariate and constrained spaces
    "hierarchical_centred": _hierarchical(True),
    "hierarchical_non_centred": _hierarchical(False),
    "broadcasting": _broadcasting,
    "linear_algebra": _linear_algebra,
    "mvnormal": _mvnormal,
    "lkj_cholesky": _lkj,
    "gp_latent": _gp_like,
    "dirichlet_simplex": _dirichlet,
    "dirichlet_observed": _dirichlet_observed,
    "ordered_logistic": _ordered,
    "normal_mixture": _mixture,
    "stochastic_volatility": _stochastic_volatility,
    "censored": _censored,
    "truncated": _truncated,
    # extreme values: large data and scales
    "extreme_data": _extreme_data,
}


def _points(start, n_points=24, seed=5):
    """The start, points near it, far out and very far out on the unconstrained scale."""
    rng = np.random.default_rng(seed)
    scales = [0.3] * 8 + [2.0] * 8 + [8.0] * 4 + [25.0] * 4
    return [start] + [start + rng.uniform(-s, s, start.size) for s in scales[: n_points - 1]]


TOLERANCE = Tolerance(1e-7, 1e-8)


@pytest.mark.parametrize("name", sorted(MODELS))
def test_the_simplified_graph_and_its_loops_are_the_models_own_log_density(name):
    model = MODELS[name]()
    graphs = model_graphs(model)
    reference = reference_of(model, graphs.variables)
    points = _points(graphs.start)
    judged = sum(math.isfinite(reference(x)[0]) for x in points)
    assert judged >= len(points) // 2, "too few points where the model itself is finite"
    simplified = pytensor.function([graphs.flat], list(graphs.simplified), mode="FAST_COMPILE")

    def of_simplified(x):
        try:
            lp, g = simplified(x)
        except Exception:  # noqa: BLE001  (a parameter check failed)
            return math.nan, np.full(x.size, math.nan)
        return float(lp), np.asarray(g, dtype=np.float64)

    found = first_disagreement(of_simplified, reference, points, graphs.variables, TOLERANCE)
    assert found is None, f"the simplified graph: {found.describe()} at {found.point}"
    try:
        kernel = write_kernel(graphs.flat, *graphs.simplified, graphs.n).kernel
    except Unsupported:
        return  # no loop form: PyTensor's numba function runs it, the graph checked above

    def of_loops(x):
        out = np.zeros(x.size)
        return float(kernel(np.array(x, dtype=np.float64), out)), out

    found = first_disagreement(of_loops, reference, points, graphs.variables, TOLERANCE)
    assert found is None, f"the fused loops: {found.describe()} at {found.point}"


def test_a_route_that_disagrees_with_the_model_is_named_and_not_used(monkeypatch):
    # a simplification that is wrong (it drops a term of the hinge's second branch, as a merge of
    # unequal sums did) must be caught against the model itself and a right route used instead
    from orvik_chains import _pymc

    real = _pymc._log_density

    def wrong(model, *args):
        graph = real(model, *args)
        return pytensor.graph.rewrite_graph(graph, include=[], custom_rewrite=_drop_last_addend())

    monkeypatch.setattr(_pymc, "_log_density", wrong)
    model = _hinge()
    with pytest.warns(RuntimeWarning, match=r"of the simplified graph disagrees with the model's own log density: "
                                            r".*using .* of the model's graph"):
        target = orvik_chains.from_pymc(model)
    assert target.route.endswith("of the model's graph")
    graphs = model_graphs(model)
    found = first_disagreement(compiled_evaluator(target.logp_and_grad), reference_of(model, graphs.variables),
                               _points(graphs.start), graphs.variables, TOLERANCE)
    assert found is None


def _drop_last_addend():
    from pytensor.graph.rewriting.basic import in2out, node_rewriter
    from pytensor.scalar.basic import Add
    from pytensor.tensor.elemwise import Elemwise

    done = []

    def drop(fgraph, node):
        if done or not isinstance(node.op.scalar_op, Add) or len(node.inputs) < 3:
            return None
        done.append(True)
        out = pt.cast(pt.add(*node.inputs[:-1]), node.outputs[0].dtype)
        return [out] if out.type.broadcastable == node.outputs[0].type.broadcastable else None

    return in2out(node_rewriter([Elemwise])(drop))


def test_the_hinge_posterior_is_the_regressions():
    # the hinge's slope change c: its posterior mean is the least-squares estimate (the prior's pull
    # is 1e-4 of the posterior sd), its sd the estimate's standard error
    design = np.column_stack([np.ones_like(T), T, np.where(T < 5, 0.0, T - 5)])
    coef, residual, *_ = np.linalg.lstsq(design, Y, rcond=None)
    sigma2 = residual[0] / (T.size - 3)
    se = np.sqrt(np.diag(sigma2 * np.linalg.inv(design.T @ design)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        idata = orvik_chains.sample(_hinge(), 2000, tune=1000, seed=7, progressbar=False)
    import arviz as az

    c = idata.posterior["c"].values
    mcse = np.asarray(az.mcse(c, method="mean")).item()
    # the posterior of c is a Student-t-like mixture over s: its sd exceeds the plug-in se a little
    assert abs(c.mean() - coef[2]) < 4 * mcse + 0.02 * se[2], (c.mean(), coef[2], mcse)
    assert 0.9 * se[2] < c.std() < 1.25 * se[2], (c.std(), se[2])


@pytest.mark.parametrize("scale", [1.0, 1e4])
def test_a_float32_model_is_checked_at_its_own_precision(scale):
    # its loops round in another order than PyTensor does: agreement to float32's precision, not a
    # warning that they disagree (nor a fall-back to the slower route)
    data = RNG.normal(0, scale, 50).astype("float32")
    with pytensor.config.change_flags(floatX="float32"), pm.Model() as model:
        mu = pm.Normal("mu", 0, 10 * scale)
        sd = pm.HalfNormal("sd", scale)
        pm.Normal("y", mu, sd, observed=data)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            target = orvik_chains.from_pymc(model)
    assert target.route == "fused loops of the simplified graph"
