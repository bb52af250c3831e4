"""Compile times of PyMC models: orvik_chains.from_pymc against nutpie.compile_pymc_model, cold (a new
process with empty PyTensor and numba caches) and warm (a second new process on the same caches, as a
user's next session or a worker process sees it), on six gallery-style models.

Each figure is the median over repeats of the time the compile call takes in its own process (the
imports apart), printed side by side with the ratio nutpie / orvik. The peers live in their own
environment that also sees orvik and PyMC:
    python -m venv --system-site-packages /tmp/peers && /tmp/peers/bin/pip install nutpie
    /tmp/peers/bin/python benchmarks/compile_vs_nutpie.py [--repeats 3] [--models "radon;lkj"]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

MODELS = textwrap.dedent(
    """
    import numpy as np
    import pymc as pm
    import pytensor.tensor as pt

    def radon(rng):  # varying intercepts and slopes, data in pm.Data
        j, n = 40, 900
        county = rng.integers(0, j, n)
        floor = rng.integers(0, 2, n).astype(float)
        y = rng.normal(1.5 - 0.7 * floor + rng.normal(0, 0.3, j)[county], 0.7)
        with pm.Model(coords={"county": np.arange(j)}) as m:
            fl = pm.Data("floor", floor)
            a = pm.Normal("a", 0, 5)
            b = pm.Normal("b", 0, 5)
            sa = pm.HalfNormal("sigma_a", 1)
            sb = pm.HalfNormal("sigma_b", 1)
            za = pm.Normal("za", 0, 1, dims="county")
            zb = pm.Normal("zb", 0, 1, dims="county")
            eps = pm.Exponential("eps", 1)
            mu = a + sa * za[county] + (b + sb * zb[county]) * fl
            pm.Normal("y", mu, eps, observed=y)
        return m

    def robust(rng):  # Student-t regression
        n, k = 200, 5
        X = rng.normal(size=(n, k))
        y = X @ rng.normal(size=k) + rng.standard_t(3, n)
        with pm.Model() as m:
            beta = pm.Normal("beta", 0, 3, shape=k)
            nu = pm.Gamma("nu", 2, 0.1)
            s = pm.HalfNormal("s", 2)
            pm.StudentT("y", nu=nu, mu=X @ beta, sigma=s, observed=y)
        return m

    def logistic(rng):  # 25 predictors, 2,000 rows
        n, k = 2000, 25
        X = rng.normal(size=(n, k))
        y = rng.binomial(1, 1 / (1 + np.exp(-(X @ rng.normal(0, 0.5, k)))))
        with pm.Model() as m:
            a = pm.Normal("a", 0, 2)
            beta = pm.Normal("beta", 0, 1, shape=k)
            pm.Bernoulli("y", logit_p=a + X @ beta, observed=y)
        return m

    def mixture(rng):  # two normals, ordered means (an initval)
        y = np.concatenate([rng.normal(-2, 1, 300), rng.normal(2, 1, 200)])
        with pm.Model() as m:
            w = pm.Dirichlet("w", np.ones(2))
            mu = pm.Normal("mu", 0, 5, shape=2, transform=pm.distributions.transforms.ordered,
                           initval=np.array([-1.0, 1.0]))
            s = pm.HalfNormal("s", 2, shape=2)
            pm.NormalMixture("y", w, mu, s, observed=y)
        return m

    def ordered_logistic(rng):
        n, k = 500, 4
        x = rng.normal(size=n)
        latent = 1.2 * x + rng.logistic(size=n)
        y = np.digitize(latent, [-1.5, 0.0, 1.5])
        with pm.Model() as m:
            b = pm.Normal("b", 0, 2)
            cut = pm.Normal("cut", 0, 3, shape=k - 1, transform=pm.distributions.transforms.ordered,
                            initval=np.array([-1.0, 0.0, 1.0]))
            pm.OrderedLogistic("y", eta=b * x, cutpoints=cut, observed=y)
        return m

    def lkj(rng):  # multivariate normal with an LKJ prior on its correlation
        d, n = 4, 300
        L = np.linalg.cholesky(0.5 * np.eye(d) + 0.5)
        y = rng.normal(size=(n, d)) @ L.T
        with pm.Model() as m:
            chol, _, _ = pm.LKJCholeskyCov("chol", n=d, eta=2.0, sd_dist=pm.Exponential.dist(1.0, shape=d))
            mu = pm.Normal("mu", 0, 2, shape=d)
            pm.MvNormal("y", mu, chol=chol, observed=y)
        return m
    """
)

COMPILE = textwrap.dedent(
    """
    import sys, time, warnings
    warnings.simplefilter("ignore")
    import numpy as np
    exec(sys.argv[3])
    name, sampler = sys.argv[1], sys.argv[2]
    model = globals()[name](np.random.default_rng(0))
    if sampler == "orvik":
        import orvik_chains
        start = time.perf_counter()
        orvik_chains.from_pymc(model)
    else:
        import nutpie
        start = time.perf_counter()
        nutpie.compile_pymc_model(model)
    print(time.perf_counter() - start)
    """
)

NAMES = ["radon", "robust", "logistic", "mixture", "ordered_logistic", "lkj"]


def compile_seconds(name, sampler, cache):
    env = dict(os.environ, PYTENSOR_FLAGS=f"base_compiledir={cache}", NUMBA_CACHE_DIR=os.path.join(cache, "numba"))
    out = subprocess.run([sys.executable, "-c", COMPILE, name, sampler, MODELS], env=env, capture_output=True,
                         text=True, timeout=900)
    if out.returncode:
        raise RuntimeError(f"{sampler} on {name}: {out.stderr[-800:]}")
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", default=";".join(NAMES))
    parser.add_argument("--samplers", default="orvik,nutpie")
    args = parser.parse_args()
    samplers = args.samplers.split(",")
    print(f"compile seconds, medians of {args.repeats} (cold: empty caches; warm: a second process)", flush=True)
    header = "".join(f"{s + ' ' + k:>14}" for s in samplers for k in ("cold", "warm"))
    ratio = "  nutpie/orvik cold  warm" if samplers == ["orvik", "nutpie"] else ""
    print(f"{'model':18}{header}{ratio}", flush=True)
    for name in args.models.split(";"):
        figures = {}
        for sampler in samplers:
            cold, warm = [], []
            for _ in range(args.repeats):
                cache = tempfile.mkdtemp(prefix="orvik-compile-")
                try:
                    cold.append(compile_seconds(name, sampler, cache))
                    warm.append(compile_seconds(name, sampler, cache))
                finally:
                    shutil.rmtree(cache, ignore_errors=True)
            figures[sampler] = (float(np.median(cold)), float(np.median(warm)))
        row = "".join(f"{figures[s][0]:>14.2f}{figures[s][1]:>14.2f}" for s in samplers)
        if ratio:
            row += f"  {figures['nutpie'][0] / figures['orvik'][0]:>17.2f}x {figures['nutpie'][1] / figures['orvik'][1]:>4.2f}x"
        print(f"{name:18}{row}", flush=True)


if __name__ == "__main__":
    main()
