"""A linear regression of children's test scores on their mothers' IQ (kidscore_momiq).

Parameters: beta[1], beta[2] (flat priors), u = log(sigma) with sigma ~ half-Cauchy(0, 2.5);
kid_score[n] ~ N(beta[1] + beta[2] * mom_iq[n], sigma). The two coefficients are strongly
correlated and on very different scales: a dense metric suits it.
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
