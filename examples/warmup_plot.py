"""The warm-up of four chains on the kidiq regression (correlated, badly scaled): the step size and
the leapfrog steps per iteration, and the metric the warm-up chose. Writes warmup.png beside this
script (the docs show it)."""

import json
import pathlib
from typing import Tuple

import numpy as np
from numpy.typing import NDArray

import orvik_chains

HERE = pathlib.Path(__file__).parent
data = json.loads((HERE / "data" / "kidiq.json").read_text())
y, x = np.asarray(data["kid_score"], float), np.asarray(data["mom_iq"], float)


def logp_and_grad(p: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
    # kid_score ~ N(b0 + b1 mom_iq, sigma), sigma = exp(s), flat priors on b, half-Cauchy(2.5) on sigma
    b0, b1, s = p
    sigma = np.exp(s)
    r = y - b0 - b1 * x
    logp = -len(y) * s - 0.5 * float(r @ r) / sigma**2 - np.log1p((sigma / 2.5) ** 2) + s
    g = np.array([r.sum() / sigma**2, float(r @ x) / sigma**2,
                  -len(y) + float(r @ r) / sigma**2 - 2 * sigma**2 / (2.5**2 + sigma**2) + 1])
    return float(logp), g


idata = orvik_chains.sample(logp_and_grad, np.array([0.0, 0.0, 1.0]), seed=1, save_warmup=True, progressbar=False)
stats = idata.warmup_sample_stats
print("metric chosen per chain:", idata.attrs["metric"])
print("steps per draw after warm-up: %.1f" % float(idata.sample_stats["n_steps"].mean()))
print("posterior means:", [round(float(idata.posterior["x"].values[..., k].mean()), 3) for k in range(3)])

try:
    import matplotlib.pyplot as plt
except ImportError:
    print('pip install ".[plots]" to draw the figure')
else:
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 4.5), sharex=True)
    for c in range(stats.sizes["chain"]):
        top.plot(stats["step_size"].values[c], lw=0.8)
        bottom.plot(stats["n_steps"].values[c], lw=0.5, alpha=0.8)
    top.set(yscale="log", ylabel="step size", title="warm-up on the kidiq regression, four chains")
    bottom.set(yscale="log", ylabel="leapfrog steps", xlabel="warm-up iteration")
    fig.tight_layout()
    fig.savefig(HERE / "warmup.png", dpi=80)
    print("wrote", HERE / "warmup.png")
