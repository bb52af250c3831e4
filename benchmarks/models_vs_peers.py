"""Models, not gradients: orvik_chains.sample(from_pymc(model)) against nutpie and pm.sample on
three PyMC models, and orvik_chains.sample(from_jax(...)) against BlackJAX on one JAX model.

Every sampler runs 4 chains of 1,000 warm-up + 1,000 draws on 2 cores (orvik: threads; nutpie:
its threads; pm.sample: its processes), except on the JAX model, where orvik runs a thread per
chain with one vectorised call per leapfrog step for all (its default there), and BlackJAX runs
one jitted program per chain, one after another, and ("blackjax vmap") all chains in one vmapped
program; medians over seeds. Prints per model and sampler: the smallest bulk ESS over the free
variables per second of sampling (compilation apart: each model is compiled once, before timing;
pm.sample is timed as called, after a first call that fills PyTensor's cache), the largest R-hat,
divergences, the largest |z| of the posterior means against nutpie's (Monte Carlo standard errors
of both), and orvik's ratio of ESS per second to each peer's.

The peers live in their own environment that also sees orvik and PyMC:
    python -m venv --system-site-packages /tmp/peers
    /tmp/peers/bin/pip install nutpie blackjax
    /tmp/peers/bin/python benchmarks/models_vs_peers.py [--repeats 3] [--models "a;b"]
"""

import argparse
import time
import warnings

import numpy as np

warnings.simplefilter("ignore")

import arviz as az  # noqa: E402
import pymc as pm  # noqa: E402

import orvik_chains  # noqa: E402

TUNE, DRAWS, CHAINS, CORES = 1000, 1000, 4, 2


def hierarchical(rng):
    """30 groups of 10 observations, non-centred group effects, unknown scales."""
    groups = np.repeat(np.arange(30), 10)
    effects = rng.normal(0, 0.7, 30)
    y = 1.0 + effects[groups] + rng.normal(0, 1.0, groups.size)
    with pm.Model(coords={"group": np.arange(30)}) as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfNormal("tau", 2)
        z = pm.Normal("z", 0, 1, dims="group")
        sigma = pm.HalfNormal("sigma", 2)
        pm.Normal("y", mu + tau * z[groups], sigma, observed=y)
    return model


def regression(rng):
    """25 correlated predictors on unequal scales, 200 observations."""
    n, k = 200, 25
    factor = rng.normal(size=(n, 1))
    X = (np.sqrt(0.8) * factor + np.sqrt(0.2) * rng.normal(size=(n, k))) * 10 ** rng.uniform(-1, 1, k)
    y = 0.5 + X @ rng.normal(size=k) * 0.3 + rng.normal(size=n)
    with pm.Model(coords={"predictor": [f"p{i}" for i in range(k)]}) as model:
        a = pm.Normal("intercept", 0, 10)
        beta = pm.Normal("beta", 0, 2, dims="predictor")
        sigma = pm.HalfNormal("sigma", 2)
        pm.Normal("y", a + X @ beta, sigma, observed=y)
    return model


def bounded(rng):
    """Success rates in (0, 1) per group around a mean in (0, 1) with a positive concentration."""
    trials = rng.integers(10, 60, 20)
    rates = rng.beta(4, 8, 20)
    successes = rng.binomial(trials, rates)
    with pm.Model(coords={"group": np.arange(20)}) as model:
        phi = pm.Uniform("phi", 0, 1)
        kappa = pm.Exponential("kappa", 0.05)
        theta = pm.Beta("theta", phi * kappa, (1 - phi) * kappa, dims="group")
        pm.Binomial("k", trials, theta, observed=successes)
    return model


MODELS = {"hierarchical (non-centred)": hierarchical, "regression, 25 predictors": regression,
          "bounded rates": bounded}


def free_names(model):
    return [rv.name for rv in model.free_RVs]


def summarise(idata, names, seconds):
    post = idata.posterior[names]
    ess = min(float(np.min(v.values)) for v in az.ess(post, method="bulk").data_vars.values())
    rhat = max(float(np.max(v.values)) for v in az.rhat(post).data_vars.values())
    div = int(idata.sample_stats["diverging"].values.sum())
    return dict(ess_per_s=ess / seconds, rhat=rhat, div=div, seconds=seconds)


def mean_z(a, b, names):
    """The largest |difference of posterior means| in units of their joint Monte Carlo error."""
    worst = 0.0
    for name in names:
        ma, mb = a.posterior[name].mean(("chain", "draw")).values, b.posterior[name].mean(("chain", "draw")).values
        sa = az.mcse(a.posterior[[name]])[name].values
        sb = az.mcse(b.posterior[[name]])[name].values
        worst = max(worst, float(np.max(np.abs(ma - mb) / np.sqrt(sa**2 + sb**2))))
    return worst


def run_pymc_model(make, seed, compiled):
    import nutpie

    model = make(np.random.default_rng(0))
    names = free_names(model)
    if "orvik" not in compiled:
        start = time.perf_counter()
        compiled["orvik"] = orvik_chains.from_pymc(model)
        compiled["orvik compile"] = time.perf_counter() - start
        start = time.perf_counter()
        compiled["nutpie"] = nutpie.compile_pymc_model(model)
        compiled["nutpie compile"] = time.perf_counter() - start
        with model:  # fills PyTensor's cache; not timed
            pm.sample(draws=50, tune=50, chains=2, cores=2, progressbar=False, compute_convergence_checks=False)
    out = {}
    start = time.perf_counter()
    idata = orvik_chains.sample(compiled["orvik"], draws=DRAWS, tune=TUNE, chains=CHAINS, cores=CORES, seed=seed,
                                progressbar=False)
    out["orvik"] = (idata, summarise(idata, names, time.perf_counter() - start))
    start = time.perf_counter()
    trace = nutpie.sample(compiled["nutpie"], chains=CHAINS, cores=CORES, tune=TUNE, draws=DRAWS, seed=seed,
                          progress_bar=False)
    out["nutpie"] = (trace, summarise(trace, names, time.perf_counter() - start))
    with model:
        start = time.perf_counter()
        trace = pm.sample(draws=DRAWS, tune=TUNE, chains=CHAINS, cores=CORES, random_seed=seed, progressbar=False,
                          compute_convergence_checks=False)
        out["pm.sample"] = (trace, summarise(trace, names, time.perf_counter() - start))
    for key in out:
        out[key][1]["z_vs_nutpie"] = mean_z(out[key][0], out["nutpie"][0], names)
    return {k: v[1] for k, v in out.items()}


def hierarchical_jax(rng):
    groups = np.repeat(np.arange(30), 10)
    y = 1.0 + rng.normal(0, 0.7, 30)[groups] + rng.normal(0, 1.0, groups.size)
    return groups, y


def jax_model():
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)
    groups, y = hierarchical_jax(np.random.default_rng(0))

    def log_density(p):  # on the constrained scale; the scales' half-normal priors
        eta = p["mu"] + p["tau"] * p["z"][groups]
        return (-p["mu"] ** 2 / 50 - p["tau"] ** 2 / 8 - 0.5 * jnp.sum(p["z"] ** 2) - p["sigma"] ** 2 / 8
                - y.size * jnp.log(p["sigma"]) - 0.5 * jnp.sum(((y - eta) / p["sigma"]) ** 2))

    return log_density


JAX_NAMES = ["mu", "tau", "z", "sigma"]


def run_jax_orvik(seed, compiled):
    """orvik on the JAX model, with bounds on the scales."""
    example = {"mu": 0.0, "tau": 1.0, "z": np.zeros(30), "sigma": 1.0}
    bounds = {"tau": (0, None), "sigma": (0, None)}
    if "orvik" not in compiled:
        compiled["orvik"] = orvik_chains.from_jax(jax_model(), example)
        orvik_chains.sample(compiled["orvik"], bounds=bounds, draws=10, tune=10, chains=CHAINS, seed=0,
                            progressbar=False)  # compiles; not timed
    start = time.perf_counter()
    # orvik's default for JAX models: a thread per chain, one vectorised call per leapfrog step for all
    idata = orvik_chains.sample(compiled["orvik"], bounds=bounds, draws=DRAWS, tune=TUNE, chains=CHAINS, seed=seed,
                                progressbar=False)
    return idata, summarise(idata, JAX_NAMES, time.perf_counter() - start)


def run_jax_blackjax(seed, compiled):
    """BlackJAX on the same density of (mu, log tau, z, log sigma): the chains one after another,
    each one jitted program, and all of them as one vmapped program."""
    import blackjax
    import jax
    import jax.numpy as jnp

    log_density = jax_model()

    def on_logs(q):  # with the log-Jacobian
        p = {"mu": q[0], "tau": jnp.exp(q[1]), "z": q[2:32], "sigma": jnp.exp(q[32])}
        return log_density(p) + q[1] + q[32]

    def one_chain(key):
        k1, k2 = jax.random.split(key)
        warm = blackjax.window_adaptation(blackjax.nuts, on_logs)
        (state, params), _ = warm.run(k1, jnp.zeros(33), num_steps=TUNE)
        kernel = blackjax.nuts(on_logs, **params).step

        def step(s, k):
            s, info = kernel(k, s)
            return s, (s.position, info.is_divergent)

        _, (pos, div) = jax.lax.scan(step, state, jax.random.split(k2, DRAWS))
        return pos, div

    if "blackjax" not in compiled:
        compiled["blackjax"] = jax.jit(one_chain)
        compiled["blackjax"](jax.random.PRNGKey(0))[0].block_until_ready()  # compile
        compiled["blackjax vmap"] = jax.jit(jax.vmap(one_chain))
        compiled["blackjax vmap"](jax.random.split(jax.random.PRNGKey(0), CHAINS))[0].block_until_ready()
    keys = jax.random.split(jax.random.PRNGKey(seed), CHAINS)

    def as_trace(q, div):
        post = {"mu": q[..., 0], "tau": np.exp(q[..., 1]), "z": q[..., 2:32], "sigma": np.exp(q[..., 32])}
        return az.from_dict(posterior=post, sample_stats={"diverging": div})

    out = {}
    start = time.perf_counter()
    outs = [jax.block_until_ready(compiled["blackjax"](k)) for k in keys]
    seconds = time.perf_counter() - start
    trace = as_trace(np.stack([np.asarray(o[0]) for o in outs]), np.stack([np.asarray(o[1]) for o in outs]))
    out["blackjax"] = (trace, summarise(trace, JAX_NAMES, seconds))
    start = time.perf_counter()
    pos, div = jax.block_until_ready(compiled["blackjax vmap"](keys))
    seconds = time.perf_counter() - start
    vtrace = as_trace(np.asarray(pos), np.asarray(div))
    out["blackjax vmap"] = (vtrace, summarise(vtrace, JAX_NAMES, seconds))
    return out


def run_jax_seeds(repeats, compiled):
    """Every orvik run first: importing BlackJAX slows every later JAX dispatch in the process
    (about 20 % per call here), which a JAX user without BlackJAX never pays."""
    orvik = [run_jax_orvik(seed, compiled) for seed in range(1, repeats + 1)]
    rows = []
    for seed, (idata, stats) in zip(range(1, repeats + 1), orvik):
        peers = run_jax_blackjax(seed, compiled)
        row = {"orvik": dict(stats, z_vs_nutpie=mean_z(idata, peers["blackjax"][0], ["mu", "tau", "sigma"]))}
        for key, (trace, summary) in peers.items():
            row[key] = dict(summary, z_vs_nutpie=mean_z(trace, peers["blackjax"][0], ["mu", "tau", "sigma"]))
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", default="")
    args = parser.parse_args()
    chosen = [m for m in args.models.split(";") if m] or list(MODELS) + ["jax: hierarchical"]
    print(f"{CHAINS} chains x ({TUNE} warm-up + {DRAWS} draws), {CORES} cores, medians of {args.repeats} seeds")
    for name in chosen:
        compiled = {}
        if name.startswith("jax"):
            rows = run_jax_seeds(args.repeats, compiled)
        else:
            rows = [run_pymc_model(MODELS[name], seed, compiled) for seed in range(1, args.repeats + 1)]
        print(f"\n{name}" + (f"  (compile: orvik {compiled['orvik compile']:.1f} s, nutpie {compiled['nutpie compile']:.1f} s)"
                             if "orvik compile" in compiled else ""))
        med = {s: {k: float(np.median([r[s][k] for r in rows])) for k in rows[0][s]} for s in rows[0]}
        ref = "nutpie" if "nutpie" in med else "blackjax"
        print(f"  {'sampler':12s} {'ESS/s':>9s} {'seconds':>8s} {'R-hat':>6s} {'div':>5s} {'|z| vs ' + ref:>12s} "
              f"{'orvik ratio':>12s}")
        for s, m in med.items():
            ratio = med["orvik"]["ess_per_s"] / m["ess_per_s"]
            print(f"  {s:12s} {m['ess_per_s']:9.1f} {m['seconds']:8.2f} {m['rhat']:6.3f} {m['div']:5.0f} "
                  f"{m['z_vs_nutpie']:12.2f} {ratio:11.2f}x")


if __name__ == "__main__":
    main()
