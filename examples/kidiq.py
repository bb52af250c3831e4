"""A linear regression of children's test scores on their mothers' IQ (kidscore_momiq).

Parameters: beta[1], beta[2] (flat priors), u = log(sigma) with sigma ~ half-Cauchy(0, 2.5);
kid_score[n] ~ N(beta[1] + beta[2] * mom_iq[n], sigma). The two coefficients are strongly
correlated and on very different scales: a diagonal metric alone needs long trajectories.
Run it to compare metric="auto" with the diagonal.
"""

import json
from pathlib import Path
from typing import Tuple

import numpy as np
from numpy.typing import NDArray

Vec = NDArray[np.float64]

DATA_DIR = Path(__file__).resolve().parent / "data"
NAMES = ["beta[1]", "beta[2]", "sigma"]


class KidIQ:
    def __init__(self) -> None:
        data = json.loads((DATA_DIR / "kidiq.json").read_text())
        self.y = np.asarray(data["kid_score"], dtype=float)
        self.iq = np.asarray(data["mom_iq"], dtype=float)
        self.dim = 3

    def logp_and_grad(self, q: Vec) -> Tuple[float, Vec]:
        b1, b2, u = q
        # far out in the tails (early warm-up tries such points) the values overflow to inf or
        # nan, which the sampler treats as outside the posterior
        with np.errstate(all="ignore"):
            sigma = np.exp(u)
            r = self.y - b1 - b2 * self.iq
            n = self.y.size
            ss = float(r @ r)
            s2 = (sigma / 2.5) ** 2
            logp = -n * u - 0.5 * ss / sigma**2 - np.log1p(s2) + u
            grad = np.array(
                [r.sum() / sigma**2, float(r @ self.iq) / sigma**2, -n + ss / sigma**2 - 2.0 * s2 / (1.0 + s2) + 1.0]
            )
        return float(logp), grad

    @staticmethod
    def constrained(draws: Vec) -> Vec:
        """beta[1], beta[2], sigma for each draw (last axis)."""
        out = np.array(draws, dtype=float, copy=True)
        out[..., 2] = np.exp(out[..., 2])
        return out


def reference_means() -> Tuple[Vec, Vec]:
    ref = json.loads((DATA_DIR / "kidiq_reference_means.json").read_text())
    assert ref["names"] == NAMES
    return np.asarray(ref["mean_value"]), np.asarray(ref["mcse_mean"])


def main() -> None:
    import warnings

    import orvik_chains

    model = KidIQ()
    x0 = np.array([26.0, 0.6, np.log(18.0)])
    ref_mean, _ = reference_means()
    for metric in ("auto", "diag_grad"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
            idata = orvik_chains.sample(model.logp_and_grad, x0, seed=1, metric=metric, progressbar=False)
        draws = KidIQ.constrained(np.asarray(idata.posterior["x"].values).reshape(-1, 3))
        steps = float(idata.sample_stats["n_steps"].mean())
        print(f'metric="{metric}": {idata.attrs["metric"].split(", ")[0]}, {steps:.1f} leapfrog steps per draw')
        if metric == "auto":
            print("  why:", idata.attrs["metric_reason"].splitlines()[0])
        for name, m, r in zip(NAMES, draws.mean(axis=0), ref_mean):
            print(f"  {name:8s} mean {m:9.3f}   reference {r:9.3f}")


if __name__ == "__main__":
    main()
