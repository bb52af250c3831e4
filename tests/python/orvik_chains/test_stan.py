"""Stan programs as targets: posteriordb posteriors sampled against their reference means, the log
density against an independent evaluation, names and shapes, generated quantities' random numbers,
the compiled library's cache, and the errors a user meets first."""

import gzip
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvik_chains

pytest.importorskip("httpstan")
pytest.importorskip("arviz")
pytestmark = pytest.mark.xdist_group("stan")  # one worker compiles, the others never wait on it

POSTERIORDB = pathlib.Path(__file__).parents[2] / "data" / "posteriordb"
# compiled libraries outlive a run of the suite on this machine, never a fresh clone
CACHE = pathlib.Path(__file__).parents[3] / "build" / "test-stan-cache"


@pytest.fixture(autouse=True)
def stan_cache(monkeypatch):
    monkeypatch.setenv("ORVIK_CACHE", str(CACHE))


def posterior(name):
    folder = POSTERIORDB / name
    data_path = folder / "data.json"
    data = json.loads(gzip.open(folder / "data.json.gz").read() if not data_path.exists() else data_path.read_text())
    return (folder / "model.stan").read_text(), data, json.loads((folder / "reference_means.json").read_text())


def draws_of(idata, name):
    """posteriordb's "beta[2]" (1-based) from the result: (chain, draw) values."""
    base, _, index = name.partition("[")
    values = idata.posterior[base].values
    if index:
        values = values[(slice(None), slice(None), *[int(i) - 1 for i in index.rstrip("]").split(",")])]
    return values


def z_scores(idata, reference):
    import arviz as az

    out = {}
    for name, mean, mcse in zip(reference["names"], reference["mean"], reference["mcse"]):
        values = draws_of(idata, name)
        ours = float(np.ravel(az.mcse(values, method="mean"))[0])
        out[name] = (values.mean() - mean) / math.hypot(ours, mcse)
    return out


@pytest.mark.parametrize("name", ["eight_schools-eight_schools_noncentered", "arK-arK", "diamonds-diamonds"])
def test_posteriordb_posteriors_match_their_reference_means(name):
    program, data, reference = posterior(name)
    target = orvik_chains.from_stan(program, data, quiet=True)
    idata = orvik_chains.sample(target, draws=2000, seed=11, progressbar=False, compute_convergence_checks=False)
    z = z_scores(idata, reference)
    # every parameter within Monte Carlo error (26 of them for diamonds: 4.5 standard errors)
    assert max(abs(v) for v in z.values()) < 4.5, {k: round(v, 2) for k, v in z.items()}


EIGHT = textwrap.dedent(
    """
    data {
      int<lower=0> J;
      array[J] real y;
      array[J] real<lower=0> sigma;
    }
    parameters {
      real mu;
      real<lower=0> tau;
      vector[J] theta_tilde;
    }
    transformed parameters {
      vector[J] theta = mu + tau * theta_tilde;
    }
    model {
      mu ~ normal(0, 5);
      tau ~ cauchy(0, 5);
      theta_tilde ~ normal(0, 1);
      y ~ normal(theta, sigma);
    }
    generated quantities {
      array[J] real y_rep = normal_rng(theta, sigma);
      vector[J] log_lik;
      matrix[2, 3] m = [[1, 2, 3], [4, 5, 6]];
      for (j in 1:J) log_lik[j] = normal_lpdf(y[j] | theta[j], sigma[j]);
    }
    """
)
EIGHT_DATA = {"J": 8, "y": np.array([28.0, 8, -3, 7, -1, 1, 18, 12]), "sigma": np.array([15.0, 10, 16, 11, 9, 11, 10, 18])}


@pytest.fixture(scope="module")
def eight():
    os.environ.setdefault("ORVIK_CACHE", str(CACHE))
    return orvik_chains.from_stan(EIGHT, EIGHT_DATA, coords={"school": list("ABCDEFGH")},
                                  dims={"theta": ["school"], "y_rep": ["school"], "log_lik": ["school"]},
                                  log_likelihood="log_lik", quiet=True)


def independent_lp(u):
    """The eight schools log density on the unconstrained scale (tau = exp(u[1]), its Jacobian u[1]),
    written from the model's definition, constants dropped."""
    y, sigma = EIGHT_DATA["y"], EIGHT_DATA["sigma"]
    mu, tau, tt = u[0], math.exp(u[1]), u[2:]
    theta = mu + tau * tt
    return (-0.5 * (mu / 5) ** 2 - math.log1p((tau / 5) ** 2) + u[1] - 0.5 * float(tt @ tt)
            - 0.5 * float(np.sum(((y - theta) / sigma) ** 2)))


def test_the_log_density_and_gradient_agree_with_an_independent_evaluation(eight):
    rng = np.random.default_rng(3)
    fn, data = eight.logp_and_grad
    from orvik_chains._stan import _P

    points = rng.normal(size=(20, 10)) * 1.5
    values = []
    for x in points:
        grad = np.empty(10)
        values.append(fn(np.ascontiguousarray(x).ctypes.data_as(_P), 10, grad.ctypes.data_as(_P), data.ctypes.data))
        # the gradient against central differences of the independent log density
        h = 1e-6
        numeric = [(independent_lp(x + h * e) - independent_lp(x - h * e)) / (2 * h) for e in np.eye(10)]
        np.testing.assert_allclose(grad, numeric, rtol=1e-5, atol=1e-6)
    # equal up to the constants Stan drops
    offsets = np.array(values) - [independent_lp(x) for x in points]
    np.testing.assert_allclose(offsets, offsets[0], atol=1e-9)


def test_the_result_has_stans_names_shapes_groups_and_lp(eight):
    idata = orvik_chains.sample(eight, draws=300, tune=300, seed=2, progressbar=False, log_likelihood=True,
                                compute_convergence_checks=False)
    post = idata.posterior
    assert list(post.data_vars) == ["mu", "tau", "theta_tilde", "theta", "y_rep", "m"]
    assert post["theta"].dims == ("chain", "draw", "school") and list(post["school"].values) == list("ABCDEFGH")
    assert post["m"].shape == (4, 300, 2, 3)
    np.testing.assert_array_equal(post["m"].values[0, 0], [[1, 2, 3], [4, 5, 6]])  # Stan's column-major, undone
    assert np.all(post["tau"].values > 0)
    np.testing.assert_allclose(post["theta"].values, post["mu"].values[..., None]
                               + post["tau"].values[..., None] * post["theta_tilde"].values, rtol=1e-12)
    assert idata.log_likelihood["log_lik"].shape == (4, 300, 8)
    np.testing.assert_array_equal(idata.constant_data["y"].values, EIGHT_DATA["y"])
    # lp is the log density the chains moved on (Jacobian included): recomputed from the draws
    mu, tau, tt = (post[k].values[1, :5] for k in ("mu", "tau", "theta_tilde"))
    u = np.column_stack([mu, np.log(tau), tt])
    recomputed = np.array([independent_lp(x) for x in u])
    lp = idata.sample_stats["lp"].values[1, :5]
    np.testing.assert_allclose(lp - recomputed, (lp - recomputed)[0], atol=1e-8)


def test_generated_quantities_depend_only_on_seed_chain_and_draw(eight, tmp_path):
    pytest.importorskip("zarr")
    kwargs = dict(draws=200, tune=200, seed=5, progressbar=False, compute_convergence_checks=False)
    threads = orvik_chains.sample(eight, cores=2, **kwargs)
    serial = orvik_chains.sample(eight, cores=1, **kwargs)
    stored = orvik_chains.sample(eight, cores=2, store=str(tmp_path / "run.zarr"), store_block=64, **kwargs)
    y_rep = threads.posterior["y_rep"].values
    np.testing.assert_array_equal(y_rep, serial.posterior["y_rep"].values)
    np.testing.assert_array_equal(y_rep, stored.posterior["y_rep"].values)  # block by block, the same numbers
    # fresh numbers per chain and per draw, from N(theta, sigma)
    assert len(np.unique(y_rep[:, :, 0])) == y_rep[:, :, 0].size
    resid = (y_rep - threads.posterior["theta"].values) / EIGHT_DATA["sigma"]
    assert abs(resid.mean()) < 4 / math.sqrt(resid.size) and abs(resid.std() - 1) < 0.05
    other = orvik_chains.sample(eight, cores=2, **dict(kwargs, seed=6))
    assert not np.array_equal(y_rep[:, 0], other.posterior["y_rep"].values[:, 0])


def test_starts_follow_stan_and_init_fixes_every_chain(eight):
    idata = orvik_chains.sample(eight, draws=1, tune=0, seed=4, progressbar=False, save_warmup=False,
                                compute_convergence_checks=False)
    assert idata.posterior["mu"].shape == (4, 1)
    init = {"mu": 1.0, "tau": 2.0, "theta_tilde": np.zeros(8)}
    target = orvik_chains.from_stan(EIGHT, EIGHT_DATA, init=init, quiet=True)
    np.testing.assert_allclose(target.start(np.random.default_rng(0)), [1.0, math.log(2.0)] + [0.0] * 8)
    starts = [orvik_chains.from_stan(EIGHT, EIGHT_DATA, quiet=True).start(np.random.default_rng(s)) for s in range(50)]
    assert np.all(np.abs(starts) < 2)


def test_a_second_process_takes_the_compiled_program_from_the_cache(eight, tmp_path):
    script = tmp_path / "again.py"
    script.write_text(textwrap.dedent(f"""
        import orvik_chains, time
        started = time.perf_counter()
        orvik_chains.from_stan({EIGHT!r}, {{"J": 8, "y": [28, 8, -3, 7, -1, 1, 18, 12],
                                            "sigma": [15, 10, 16, 11, 9, 11, 10, 18]}})
        print("took", time.perf_counter() - started)
    """))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          env=dict(os.environ, ORVIK_CACHE=str(CACHE)), timeout=120)
    assert done.returncode == 0, done.stderr
    assert "compiling" not in done.stderr and "translating" not in done.stderr, done.stderr


@pytest.mark.parametrize(
    "program, data, kwargs, error, message",
    [
        (EIGHT.replace("real mu;", "real mu"), EIGHT_DATA, {}, ValueError, r"does not compile:[\s\S]*line 9"),
        (EIGHT, {"J": 8, "y": EIGHT_DATA["y"]}, {}, ValueError,
         r"variable name=sigma; dims declared=\(8\); dims found=\(\) \(in 'program', line 5"),
        (EIGHT, dict(EIGHT_DATA, y=np.zeros(7)), {}, ValueError,
         r"variable name=y; position=0; dims declared=\(8\); dims found=\(7\)"),
        (EIGHT, dict(EIGHT_DATA, sigma=-EIGHT_DATA["sigma"]), {}, ValueError, r"sigma.*is -15, but must be"),
        (EIGHT, EIGHT_DATA, {"log_likelihood": "loglik"}, ValueError, r"'loglik' is not a generated quantity"),
        (EIGHT, EIGHT_DATA, {"init": {"mu": 0.0}}, ValueError, r"missing \['tau', 'theta_tilde'\]"),
        (EIGHT, EIGHT_DATA, {"init": {"mu": 0.0, "tau": -1.0, "theta_tilde": np.zeros(8)}}, ValueError,
         r"Lower bounded variable is -1, but must be greater than or equal to 0.*line 9"),
        ("not a program", None, {}, ValueError, "must be Stan code"),
    ],
)
def test_bad_programs_data_and_inits_are_refused_with_stans_own_message(program, data, kwargs, error, message):
    with pytest.raises(error, match=message):
        orvik_chains.from_stan(program, data, quiet=True, **kwargs)


def test_compiling_says_its_stages_and_a_missing_compiler_is_named(monkeypatch, tmp_path, capsys):
    from orvik_chains import _stan_build

    monkeypatch.setenv("ORVIK_CACHE", str(tmp_path))
    with pytest.raises(ValueError, match="does not compile"):
        _stan_build.model_library("parameters { real x; } model { x ~ normal(0, 1) }")
    assert "translating the program with stanc" in capsys.readouterr().err
    monkeypatch.setenv("CXX", str(tmp_path / "no-such-compiler"))
    with pytest.raises(RuntimeError, match="could not run the C\\+\\+ compiler"):
        _stan_build.model_library("parameters { real x; } model { x ~ normal(0, 1); }")
    monkeypatch.delenv("CXX")
    monkeypatch.setattr(_stan_build.shutil, "which", lambda name: None)
    with pytest.raises(RuntimeError, match="no C\\+\\+ compiler was found.*apt-get install g\\+\\+"):
        _stan_build.toolchain()
