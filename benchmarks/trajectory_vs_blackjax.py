"""The engine's trajectories against an independent NUTS (BlackJAX's) on the stochastic-volatility
model of PyMC's examples (T = 250, simulated returns), where a stopping rule that depended on the
order of the doublings biased the random walk's scale:

1. the truth: long runs of the non-centred model (orvik at target_accept 0.95, and BlackJAX);
2. orvik's default on the centred model: short runs over seeds and long runs, the mean of
   step_size and its z against the truth (MCSE-based, pooled over seeds);
3. steps per draw at one fixed step size and diagonal metric (orvik's adapted ones), from the same
   points: orvik continuing its run without warm-up, and BlackJAX's NUTS given the same step and
   inverse mass matrix.

BlackJAX lives in its own environment that also sees orvik and PyMC:
    python -m venv --system-site-packages /tmp/peers && /tmp/peers/bin/pip install blackjax
    /tmp/peers/bin/python benchmarks/trajectory_vs_blackjax.py [--seeds 3] [--long 10000]
"""

import argparse
import time
import warnings

import numpy as np

warnings.simplefilter("ignore")

import arviz as az  # noqa: E402
import pymc as pm  # noqa: E402

import orvik_chains  # noqa: E402

T = 250


def returns(seed=20260101):
    rng = np.random.default_rng(seed)
    vol = np.log(0.01) + np.cumsum(rng.normal(0, 0.12, T))
    return np.exp(vol) * rng.standard_t(8, T)


def sv_model(r, centred):
    with pm.Model() as model:
        step_size = pm.Exponential("step_size", 10)
        if centred:
            vol = pm.GaussianRandomWalk("volatility", sigma=step_size, init_dist=pm.Normal.dist(0, 10), shape=T)
        else:
            z = pm.Normal("z", 0, 1, shape=T)
            vol = pm.Deterministic("volatility", pm.math.concatenate([[10 * z[0]], 10 * z[0] + step_size
                                                                       * pm.math.cumsum(z[1:])]))
        nu = pm.Exponential("nu", 0.1)
        pm.StudentT("returns", nu=nu, lam=pm.math.exp(-2 * vol), observed=r)
    return model


def mean_and_se(values):
    """values: (chain, draw); the mean and its Monte Carlo standard error."""
    return float(values.mean()), float(np.asarray(az.mcse(values, method="mean")).item())


def orvik_run(target, seed, tune, draws, **kwargs):
    start = time.perf_counter()
    idata = orvik_chains.sample(target, draws=draws, tune=tune, seed=seed, progressbar=False,
                                compute_convergence_checks=False, **kwargs)
    return idata, time.perf_counter() - start


def blackjax_chains(model, positions, step_size, inv_mass, draws, seed, adapt=0):
    """BlackJAX NUTS from each flat position: with adapt > 0 its own window adaptation first, else at
    the given step size and diagonal inverse mass matrix. Returns step_size draws and steps per draw."""
    import blackjax
    import jax
    import jax.numpy as jnp
    from pymc.sampling.jax import get_jaxified_logp

    jax.config.update("jax_enable_x64", True)
    logp_list = get_jaxified_logp(model)
    shapes = [tuple(np.shape(model.initial_point()[v.name])) for v in model.value_vars]
    sizes = [int(np.prod(s, dtype=int)) for s in shapes]
    names = [v.name for v in model.value_vars]

    def logp(x):
        parts, at = [], 0
        for shape, size in zip(shapes, sizes):
            parts.append(x[at:at + size].reshape(shape))
            at += size
        return logp_list(parts)

    at = 0
    for name, size in zip(names, sizes):
        if name == "step_size_log__":
            index = at
        at += size
    out_steps, out_draws = [], []
    for c, x0 in enumerate(positions):
        key = jax.random.PRNGKey(seed * 100 + c)
        k1, k2 = jax.random.split(key)
        if adapt:
            warm = blackjax.window_adaptation(blackjax.nuts, logp)
            (state, params), _ = warm.run(k1, jnp.asarray(x0), num_steps=adapt)
            kernel = blackjax.nuts(logp, **params).step
        else:
            state = blackjax.nuts(logp, step_size[c], jnp.asarray(inv_mass[c])).init(jnp.asarray(x0))
            kernel = blackjax.nuts(logp, step_size[c], jnp.asarray(inv_mass[c])).step

        def one(s, k):
            s, info = kernel(k, s)
            return s, (s.position[index], info.num_integration_steps)

        _, (pos, steps) = jax.jit(lambda s, ks: jax.lax.scan(one, s, ks))(state, jax.random.split(k2, draws))
        out_draws.append(np.exp(np.asarray(pos)))
        out_steps.append(np.asarray(steps))
    return np.stack(out_draws), np.stack(out_steps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--long", type=int, default=10000, help="draws per chain of the long default runs")
    parser.add_argument("--truth", type=int, default=20000, help="draws per chain of the non-centred truth")
    args = parser.parse_args()
    r = returns()
    centred = orvik_chains.from_pymc(sv_model(r, True))
    non_centred = orvik_chains.from_pymc(sv_model(r, False))

    # 1. the truth
    idata, secs = orvik_run(non_centred, 1, 2000, args.truth, target_accept=0.95)
    truth, truth_se = mean_and_se(idata.posterior["step_size"].values)
    print(f"truth (non-centred, orvik, target_accept 0.95, 4 x {args.truth}): E[step_size] = {truth:.4f} "
          f"+- {truth_se:.4f}  ({secs:.0f} s)", flush=True)
    try:
        start = np.tile(non_centred.initial_point, (4, 1))
        draws, steps = blackjax_chains(sv_model(r, False), start, None, None, 5000, 1, adapt=2000)
        bj, bj_se = mean_and_se(draws)
        print(f"check (non-centred, BlackJAX window adaptation, 4 x 5000): {bj:.4f} +- {bj_se:.4f} "
              f"(z {(bj - truth) / np.hypot(bj_se, truth_se):+.1f})", flush=True)
    except ImportError:
        print("(BlackJAX is not installed here: see the module's docstring)")

    # 2. orvik's default on the centred model
    for label, tune, draws, seeds in (("default, 4 x (1000 + 1000)", 1000, 1000, range(args.seeds)),
                                      (f"default, 4 x (1000 + {args.long})", 1000, args.long, range(2))):
        means, ses, per_draw, seconds = [], [], [], []
        for seed in seeds:
            idata, secs = orvik_run(centred, seed, tune, draws)
            m, se = mean_and_se(idata.posterior["step_size"].values)
            means.append(m)
            ses.append(se)
            per_draw.append(float(idata.sample_stats["n_steps"].mean()))
            seconds.append(secs)
        pooled = float(np.mean(means))
        pooled_se = float(np.sqrt(np.sum(np.square(ses))) / len(ses))
        z = (pooled - truth) / np.hypot(pooled_se, truth_se)
        print(f"orvik centred {label}: E[step_size] per seed {np.round(means, 4).tolist()}, pooled {pooled:.4f} "
              f"+- {pooled_se:.4f}, z {z:+.1f}; {np.mean(per_draw):.0f} steps per draw, "
              f"{np.median(seconds):.1f} s per run", flush=True)

    # 3. steps per draw at one step size and metric, from the same points
    idata, _ = orvik_run(centred, 0, 1000, 1000, metric="diag_grad")
    import json

    from orvik_chains._run_state import STATE_ATTR, unpacked

    state = json.loads(idata.attrs[STATE_ATTR])
    positions = np.array([unpacked(c["position"]) for c in state["chains"]])
    step = np.array([float(c["step_size"]) for c in state["chains"]])
    inv_mass = np.array([unpacked(c["metric"]["diag"]) if c["metric"]["kind"] == "diag" else np.ones(positions.shape[1])
                         for c in state["chains"]])
    kinds = {c["metric"]["kind"] for c in state["chains"]}
    more, _ = orvik_run(centred, 0, 0, 2000, init=idata)
    print(f"steps per draw at orvik's adapted step sizes {np.round(step, 4).tolist()} and {kinds} metric, "
          f"4 x 2000 draws from the same points:", flush=True)
    print(f"  orvik    {float(more.sample_stats['n_steps'].mean()):6.1f}   E[step_size] "
          f"{float(more.posterior['step_size'].mean()):.4f}")
    try:
        draws, steps = blackjax_chains(sv_model(r, True), positions, step, inv_mass, 2000, 0)
        print(f"  BlackJAX {steps.mean():6.1f}   E[step_size] {draws.mean():.4f}")
    except ImportError:
        print("  (BlackJAX is not installed here)")


if __name__ == "__main__":
    main()
