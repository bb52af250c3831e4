"""Rank-normalised split R-hat and bulk effective sample size, vectorised over parameters."""

from __future__ import annotations

import math
from typing import List, NamedTuple, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

# Arrays here are (parameter, chain, draw), contiguous per chain, so that sorts and transforms
# run along memory.


def _split(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """(p, chain, draw) -> (p, 2 chain, draw // 2): the first and second half of each chain."""
    half = x.shape[2] // 2
    if half < 2:
        return x
    return np.concatenate([x[:, :, :half], x[:, :, x.shape[2] - half :]], axis=1)


def _normal_scores(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """Ranks over all chains and draws, per parameter, mapped through the normal quantile
    (ties keep the order of appearance; continuous draws have none). The ranks are a permutation,
    so the quantiles are computed once and scattered."""
    from scipy.special import ndtri

    p, m, n = x.shape
    total = m * n
    order = np.argsort(x.reshape(p, total), axis=1)
    table = ndtri((np.arange(1, total + 1, dtype=np.float64) - 0.375) / (total + 0.25))
    scores = np.empty((p, total))
    for row, at in zip(scores, order):  # row by row: a fifth of put_along_axis's time
        row[at] = table
    return scores.reshape(p, m, n)


def _rhat_of(z: NDArray[np.float64]) -> NDArray[np.float64]:
    n = z.shape[2]
    means = z.mean(axis=2)
    within = z.var(axis=2, ddof=1).mean(axis=1)
    between = n * means.var(axis=1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(np.sqrt(((n - 1) / n * within + between / n) / within))


def _ess_of(z: NDArray[np.float64]) -> NDArray[np.float64]:
    """Effective sample size of (p, chain, draw) by Geyer's initial monotone sequence."""
    _, m, n = z.shape
    size = 1 << int(np.ceil(np.log2(2 * n)))
    from scipy import fft

    # zero-padded by hand; only the chains' mean autocovariance is needed, which is the transform of
    # their mean power spectrum (one transform per parameter, not per chain); and that inverse
    # transform of a real, even spectrum is taken as a forward one (scipy's own padding and its
    # complex-to-real transform each cost several times its real-to-complex one)
    padded = np.zeros(z.shape[:2] + (size,))
    np.subtract(z, z.mean(axis=2, keepdims=True), out=padded[:, :, :n])
    spectrum = fft.rfft(padded, axis=2)
    power = np.empty((z.shape[0], size))
    np.mean(spectrum.real**2 + spectrum.imag**2, axis=1, out=power[:, : size // 2 + 1])
    power[:, size // 2 + 1 :] = power[:, size // 2 - 1 : 0 : -1]
    acov = fft.rfft(power, axis=1)[:, :n].real / (size * n)  # (p, lag), averaged over the chains
    within = acov[:, 0] * n / (n - 1)
    var_plus = within * (n - 1) / n
    if m > 1:
        var_plus = var_plus + z.mean(axis=2).var(axis=1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rho = 1.0 - (within[:, None] - acov) / var_plus[:, None]  # (p, n)
        rho[:, 0] = 1.0
        n_pairs = n // 2
        pairs = rho[:, : 2 * n_pairs : 2] + rho[:, 1 : 2 * n_pairs : 2]
        positive = np.cumprod(pairs > 0, axis=1).astype(bool)
        monotone = np.minimum.accumulate(np.where(positive, pairs, np.inf), axis=1)
        tau = -1.0 + 2.0 * np.where(positive, monotone, 0.0).sum(axis=1)
        tau = np.maximum(tau, 1.0 / np.log10(m * n))
        return np.asarray(m * n / tau)


class Screen(NamedTuple):
    """Cheap O(draws) statistics per parameter: plain split R-hat (non-finite as inf), ESS from
    the variance of batch means (non-finite as -inf), and each chain's range (max - min, chain by
    parameter; NaN where a draw is)."""

    rhat: NDArray[np.float64]
    ess: NDArray[np.float64]
    spread: NDArray[np.float64]


def _screen_scores(x: NDArray[np.float64]) -> Screen:
    """The screen of (chain, draw, p) draws, from the engine's one pass over them."""
    from ._engine import draw_moments

    if x.shape[2] > 1 and x.strides[2] != x.itemsize:
        x = np.ascontiguousarray(x)
    moments = draw_moments(x)
    k, size, batches = moments["half_length"], moments["batch_size"], moments["batches"]
    sums, squares, shifts = moments["sums"], moments["squares"], moments["shifts"]
    halves, p = sums.shape
    with np.errstate(divide="ignore", invalid="ignore"):
        spread = moments["high"] - moments["low"]
        offsets = sums / k  # each half's mean less its first draw
        means = offsets + shifts
        centred_squares = squares - sums * offsets
        within = centred_squares.sum(axis=0) / (halves * (k - 1))
        between = k * means.var(axis=0, ddof=1) if halves > 1 else np.zeros(p)
        rhat = np.sqrt(((k - 1) / k * within + between / k) / within)
        # the variance of all draws, and of the batch means
        total = (centred_squares.sum(axis=0) + k * ((means - means.mean(axis=0)) ** 2).sum(axis=0)) / (halves * k)
        batch_means = moments["batch_sums"].reshape(halves, batches, p) / size + shifts[:, None, :]
        ess = total / batch_means.reshape(-1, p).var(axis=0) * halves * batches
    return Screen(np.where(np.isfinite(rhat), rhat, np.inf), np.where(np.isfinite(ess), ess, -np.inf), spread)


def _blocks(draws: NDArray[np.float64], of: NDArray[np.intp]) -> List[NDArray[np.intp]]:
    """The parameters `of` in groups whose draws take at most a thirty-second of all the draws, or
    1 MB (at least one parameter each): the statistics' temporaries, several times their input,
    then stay a fraction of the draws' memory instead of several times it, and small runs are one
    group."""
    per_parameter = max(1, draws.shape[0] * draws.shape[1] * 8)
    budget = max(draws.shape[2] * per_parameter // 32, 2**20)
    per_block = max(1, budget // per_parameter)
    return [of[i : i + per_block] for i in range(0, of.size, per_block)]


class Worst(NamedTuple):
    """The largest R-hat and smallest bulk ESS over the usable parameters, with their indices (-1
    when none is usable), and the parameters without either (constant in every chain, or not
    finite)."""

    rhat: float
    rhat_at: int
    ess: float
    ess_at: int
    unusable: NDArray[np.intp]


def worst_rhat_and_ess(draws: NDArray[np.float64], screen_above: int = 64) -> Worst:
    """The worst R-hat and ESS of (chain, draw, p) draws. With more than screen_above parameters,
    the exact statistics are computed for the few that a cheap screen ranks worst, which keeps the
    check a small part of a run at high dimension. The draws are read a block of parameters at a
    time, never copied whole."""
    x = np.asarray(draws, dtype=np.float64)
    screen = _screen_scores(x) if x.shape[2] > screen_above else None
    with np.errstate(invalid="ignore"):
        spread = screen.spread if screen is not None else np.ptp(x, axis=1)
    bad = np.all(spread == 0, axis=0) | ~np.all(np.isfinite(spread), axis=0)
    unusable = np.flatnonzero(bad)
    candidates = np.flatnonzero(~bad)
    ess_wanted = np.ones(candidates.size, dtype=bool)
    if screen is not None:
        rhat_screen = np.where(bad, -np.inf, screen.rhat)
        ess_screen = np.where(bad, np.inf, screen.ess)
        lowest_ess = np.argsort(ess_screen)[:16]
        ranked = np.union1d(np.argsort(-rhat_screen)[:16], lowest_ess)
        candidates = ranked[~bad[ranked]]
        ess_wanted = np.isin(candidates, lowest_ess)  # the ESS of the R-hat candidates is not needed
    if candidates.size == 0:
        return Worst(math.nan, -1, math.nan, -1, unusable)
    parts = [rhat_and_ess(x[:, :, candidates[block]], ess_wanted[block])
             for block in _blocks(x, np.arange(candidates.size))]
    rhat = np.concatenate([r for r, _ in parts])
    ess = np.concatenate([e for _, e in parts])
    worst = int(np.nanargmax(rhat)) if np.any(np.isfinite(rhat)) else 0
    lowest = int(np.nanargmin(ess)) if np.any(np.isfinite(ess)) else 0
    return Worst(float(rhat[worst]), int(candidates[worst]), float(ess[lowest]), int(candidates[lowest]), unusable)


def rhat_and_ess(draws: NDArray[np.float64], ess_wanted: Optional[NDArray[np.bool_]] = None
                 ) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(chain, draw, p) -> per-parameter rank-normalised split R-hat (the larger of bulk and tail)
    and bulk ESS (only where ess_wanted, if given; NaN elsewhere). Constant parameters give NaN."""
    x = np.ascontiguousarray(np.moveaxis(np.asarray(draws, dtype=np.float64), 2, 0))
    split = _split(x)
    bulk = _normal_scores(split)
    # the tail: how far from the median each draw ranks, folded in rank space
    rhat = np.fmax(_rhat_of(bulk), _rhat_of(np.abs(bulk)))
    if ess_wanted is None:
        ess = _ess_of(bulk)
    else:
        ess = np.full(x.shape[0], np.nan)
        if np.any(ess_wanted):
            ess[ess_wanted] = _ess_of(bulk[ess_wanted])
    constant = np.ptp(x.reshape(x.shape[0], -1), axis=1) == 0
    rhat[constant] = np.nan
    ess[constant] = np.nan
    return rhat, ess
