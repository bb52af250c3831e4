"""The non-centred eight schools model: log density and gradient on the unconstrained scale.

Parameters: theta_trans[8], mu, u = log(tau). theta = mu + tau * theta_trans.
theta_trans ~ N(0, 1); y[j] ~ N(theta[j], sigma[j]); mu ~ N(0, 5); tau ~ half-Cauchy(0, 5).
"""

import json
from pathlib import Path
from typing import Tuple

import numpy as np
from numpy.typing import NDArray

Vec = NDArray[np.float64]

DATA_DIR = Path(__file__).resolve().parent / "data"
NAMES = [f"theta[{j}]" for j in range(1, 9)] + ["mu", "tau"]


class EightSchools:
    def __init__(self) -> None:
        data = json.loads((DATA_DIR / "eight_schools.json").read_text())
        self.y = np.asarray(data["y"], dtype=float)
        self.sigma = np.asarray(data["sigma"], dtype=float)
        self.dim = 10

    def log_density(self, q: Vec) -> float:
        theta_trans, mu, u = q[:8], q[8], q[9]
        tau = np.exp(u)
        resid = (self.y - mu - tau * theta_trans) / self.sigma
        return float(
            -0.5 * theta_trans @ theta_trans
            - 0.5 * resid @ resid
            - 0.5 * (mu / 5.0) ** 2
            - np.log1p((tau / 5.0) ** 2)
            + u
        )

    def grad(self, q: Vec) -> Vec:
        theta_trans, mu, u = q[:8], q[8], q[9]
        tau = np.exp(u)
        r = (self.y - mu - tau * theta_trans) / self.sigma**2
        g = np.empty(10)
        g[:8] = -theta_trans + tau * r
        g[8] = r.sum() - mu / 25.0
        g[9] = tau * (r @ theta_trans - (2.0 * tau / 25.0) / (1.0 + (tau / 5.0) ** 2)) + 1.0
        return g

    def logp_and_grad(self, q: Vec) -> Tuple[float, Vec]:
        """Both at once, for orvik_chains."""
        # far out in the tails the values overflow, which the sampler treats as outside the posterior
        with np.errstate(all="ignore"):
            return self.log_density(q), self.grad(q)

    @staticmethod
    def constrained(draws: Vec) -> Vec:
        """theta[1..8], mu, tau for each draw."""
        tau = np.exp(draws[:, 9])
        theta = draws[:, [8]] + tau[:, None] * draws[:, :8]
        return np.column_stack([theta, draws[:, 8], tau])


def reference_means() -> Tuple[Vec, Vec]:
    ref = json.loads((DATA_DIR / "eight_schools_reference_means.json").read_text())
    assert ref["names"] == NAMES
    return np.asarray(ref["mean_value"]), np.asarray(ref["mcse_mean"])


def main() -> None:
    """Evaluates the model at its origin and checks the gradient against finite differences."""
    model = EightSchools()
    x = np.zeros(model.dim)
    g = model.grad(x)
    h = 1e-6
    numeric = np.array([(model.log_density(x + h * e) - model.log_density(x - h * e)) / (2 * h) for e in np.eye(model.dim)])
    print(f"eight schools (non-centred), {model.dim} parameters: {', '.join(NAMES)}")
    print(f"log density at the origin: {model.log_density(x):.4f}")
    print(f"largest gradient error against finite differences: {np.abs(g - numeric).max():.2e}")
    print("sample it with: python examples/quickstart.py (orvik.NUTS) or python examples/chains_eight_schools.py")


if __name__ == "__main__":
    main()
