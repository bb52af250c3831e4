"""Log densities and gradients compiled by numba that several benchmarks share (x: the point, g: the
gradient written in place, d: the model's data; each returns the log density)."""

import numpy as np
from numba import njit


@njit(cache=False)
def eight_core(x, g, d):
    # eight schools, non-centred: x = (z_1..z_8, mu, log tau), d = (y_1..y_8, sigma_1..sigma_8)
    lp = 0.0
    mu = x[8]
    tau = np.exp(x[9])
    g_mu = 0.0
    g_u = 0.0
    for j in range(8):
        s = d[8 + j]
        r = (d[j] - mu - tau * x[j]) / s
        lp += -0.5 * x[j] * x[j] - 0.5 * r * r
        g[j] = -x[j] + tau * r / s
        g_mu += r / s
        g_u += tau * x[j] * r / s
    t5 = tau / 5.0
    lp += -0.5 * (mu / 5.0) ** 2 - np.log1p(t5 * t5) + x[9]
    g[8] = g_mu - mu / 25.0
    g[9] = g_u - 2.0 * t5 * t5 / (1.0 + t5 * t5) + 1.0
    return lp
