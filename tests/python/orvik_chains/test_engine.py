"""The compiled engine's two builds: the portable one where ORVIK_ENGINE=portable asks for it,
else the one this CPU runs best; each samples a Gaussian of spread scales right, and the result
names it."""

import importlib
import json
import os
import subprocess
import sys

import pytest

from orvik_chains import _engine_portable

pytest.importorskip("arviz")

SCRIPT = r"""
import json, sys
import arviz as az
import numpy as np
import orvik_chains
from orvik_chains import _engine

var = np.logspace(-1, 1, 30) ** 2

def logp_and_grad(x):
    return -0.5 * float(x @ (x / var)), -x / var

idata = orvik_chains.sample(logp_and_grad, np.zeros(30), draws=1000, tune=500, chains=2, seed=int(sys.argv[1]),
                            progressbar=False)
x = idata.posterior["x"].values
flat = x.reshape(-1, 30)
ess = np.array([float(az.ess(x[..., i])) for i in range(30)])
ess_sq = np.array([float(az.ess(x[..., i] ** 2)) for i in range(30)])
z_mean = flat.mean(axis=0) / (np.sqrt(var) / np.sqrt(ess))
# the variance's error: a normal's x^2 has variance 2 var^2
z_var = (flat.var(axis=0) / var - 1.0) / np.sqrt(2.0 / ess_sq)
print(json.dumps({"build": _engine.build, "attr": idata.attrs["engine_build"], "z_mean": float(np.abs(z_mean).max()), "z_var": float(np.abs(z_var).max())}))
"""


def default_build():
    """The build a process loads without ORVIK_ENGINE (this one may have been started with it)."""
    if _engine_portable.cpu_runs_avx2():
        try:
            importlib.import_module("orvik_chains._engine_avx2")
            return "avx2"
        except ImportError:
            pass
    return "portable"


@pytest.mark.parametrize("portable", [True, False], ids=["ORVIK_ENGINE=portable", "default"])
def test_each_build_loads_where_asked_and_samples_right(portable):
    env = {k: v for k, v in os.environ.items() if k != "ORVIK_ENGINE"}
    if portable:
        env["ORVIK_ENGINE"] = "portable"
    done = subprocess.run([sys.executable, "-c", SCRIPT, "3"], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["build"] == ("portable" if portable else default_build())
    assert out["attr"] == out["build"]  # the result says which build ran
    # the largest of 30 |z| passes 4.5 once in about 5,000 runs
    assert out["z_mean"] < 4.5
    assert out["z_var"] < 4.5
