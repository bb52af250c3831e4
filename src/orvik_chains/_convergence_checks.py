"""The checks of a finished run that warn when its draws should not be trusted as they are:
divergences, tree depth, a funnel's neck, R-hat and effective sample size."""

from __future__ import annotations

import math
import os
import sys
import warnings
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._diagnostics import worst_rhat_and_ess

def stacklevel_of_caller() -> int:
    """The stack level of the first frame outside this package: warnings point at the user's call
    however deep inside sample they are raised (1 in a thread with no caller of the user's)."""
    package = os.path.dirname(os.path.abspath(__file__))
    frame = sys._getframe(1)
    level = 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == package:
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    return level if frame is not None else 1


class SamplingWarning(RuntimeWarning):
    """A run whose draws should not be trusted as they are (divergences, R-hat, ESS, tree depth)."""


def warn_chain_faults(state: Dict[str, Any]) -> None:
    """What the chains met that makes their draws suspect whatever the statistics say: log
    densities of NaN (treated as -inf), and step sizes that collapsed in warm-up and were searched
    afresh. state: the run's continuation record (one entry per chain)."""
    nan = {c["chain"]: int(c.get("nan_log_density", 0)) for c in state["chains"] if c.get("nan_log_density")}
    if nan:
        warnings.warn(
            f"the log density was NaN at {sum(nan.values())} points (per chain: {nan}); they were treated as "
            "-inf (failed, divergent points), which biases the draws wherever the density is not -inf there: "
            "find where the model gives NaN (a log of a negative value, 0 * inf, inf - inf) and fix it, or give "
            "bounds= for a support the chains must not leave",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    restarts = {c["chain"]: int(c.get("step_size_restarts", 0)) for c in state["chains"] if c.get("step_size_restarts")}
    if restarts:
        warnings.warn(
            f"the adapted step size collapsed in warm-up (it no longer moved the chain) and was searched afresh "
            f"(times per chain: {restarts}); those chains are likely stuck in a region where no step is accepted "
            "(lp far below the other chains', or a log density dominated by rounding): check their draws, start "
            "them elsewhere, or reparameterise",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )


def warn_diagnostics(
    positions: NDArray[np.float64],
    variables: List[Tuple[str, Tuple[int, ...]]],
    stats: Dict[str, NDArray[Any]],
    max_tree_depth: int,
    chains: int,
    labels: Optional[Mapping[str, str]] = None,
    state: Optional[Dict[str, Any]] = None,
) -> None:
    """Warns of what the sampler's statistics show (divergences, cut trajectories, a funnel's neck)
    and of what the draws show (R-hat, effective sample size)."""
    _warn_sampler_statistics(stats, max_tree_depth, _leapfrog_chains(state))
    _warn_convergence([(0, positions)], positions.shape[1], CoordinateNames(variables, labels), chains)


# coordinates read from a store at a time for the checks (a store's chunks hold as many): their
# ranking makes a few copies of them
STORED_COLUMNS = 4


def warn_stored_diagnostics(idata: Any, max_tree_depth: int, chains: int,
                            state: Optional[Dict[str, Any]] = None) -> None:
    """The same checks on a run read lazily from its store, a few coordinates at a time."""
    stats = {k: np.asarray(idata.sample_stats[k].values) for k in ("diverging", "tree_depth", "lp", "acceptance_rate")}
    _warn_sampler_statistics(stats, max_tree_depth, _leapfrog_chains(state))
    posterior = idata.posterior
    variables = [(str(name), tuple(posterior[name].shape[2:])) for name in posterior.data_vars]

    def blocks() -> Iterator[Tuple[int, NDArray[np.float64]]]:
        lo = 0
        for name, shape in variables:
            values = posterior[name]
            if not shape:
                yield lo, np.asarray(values.values, dtype=np.float64)[..., None]
                lo += 1
                continue
            rest = int(np.prod(shape[1:], dtype=np.int64))
            step = max(1, STORED_COLUMNS // max(rest, 1))
            for i in range(0, shape[0], step):
                part = np.asarray(values[:, :, i : i + step].values, dtype=np.float64)
                columns = int(np.prod(part.shape[2:], dtype=np.int64))
                yield lo, part.reshape(part.shape[0], part.shape[1], columns)
                lo += columns

    _warn_convergence(blocks(), posterior.sizes["draw"], CoordinateNames(variables), chains)


def _leapfrog_chains(state: Optional[Dict[str, Any]]) -> Optional[NDArray[np.bool_]]:
    """Which kept chains drew with the leapfrog (None: all, as for a state that does not say)."""
    if state is None:
        return None
    return np.array([c.get("integrator") != "adaptive" for c in state["chains"]], dtype=bool)


def _warn_sampler_statistics(stats: Dict[str, NDArray[Any]], max_tree_depth: int,
                             leapfrog: Optional[NDArray[np.bool_]] = None) -> None:
    n_div = int(stats["diverging"].sum())
    if n_div:
        warnings.warn(
            f"{n_div} divergent transitions after tuning: the draws may be biased; raise target_accept "
            "(for example 0.95), reparameterise the model, or, where the log density is -inf outside some "
            "bounds, give them as bounds= so that the chains never leave them",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    at_limit = float(np.mean(stats["tree_depth"] >= max_tree_depth))
    if at_limit > 0:
        # a share that rounds to zero still says that some draws hit the limit
        share = f"{at_limit:.1%}" if at_limit >= 0.001 else "under 0.1%"
        warnings.warn(
            f"{share} of the draws reached max_tree_depth={max_tree_depth}: the trajectories were cut short; "
            "raise max_tree_depth or use a metric that matches the target's scales",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    # a neck is the leapfrog's fault: the adaptive leapfrog refines its steps there, and its
    # acceptance falling there says nothing of how often the chain visits
    judged = stats if leapfrog is None else {k: np.asarray(stats[k])[leapfrog] for k in ("acceptance_rate", "lp")}
    neck = _acceptance_against_density(judged)
    if neck < _NECK_CORRELATION:
        warnings.warn(
            f"the acceptance statistic falls where the log density is high (rank correlation {neck:.2f} over the "
            "kept draws): the step size suits most of the posterior but not a narrow, dense region such as a "
            "funnel's neck, which the chains then visit too rarely; the draws can be biased even without "
            "divergences or a high R-hat. Reparameterise (for example non-centred: x = mu + tau * z with z ~ "
            "N(0, 1)), or compare with a run at target_accept=0.99",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )


# Draws a block of coordinates at a time: (index of the block's first coordinate, (chain, draw, k)).
Blocks = Iterable[Tuple[int, NDArray[np.float64]]]


def _warn_convergence(blocks: Blocks, per_chain: int, names: CoordinateNames, chains: int) -> None:
    """R-hat and bulk ESS over the coordinates, a block of them at a time (a store's draws are never
    all in memory at once)."""
    try:
        import scipy  # noqa: F401  (the rank normalisation needs its normal quantiles)
    except ImportError:
        return
    if per_chain < _MIN_DRAWS_FOR_DIAGNOSTICS:
        warnings.warn(
            f"{per_chain} draws per chain are too few to estimate R-hat or the effective sample size (they need "
            f"at least {_MIN_DRAWS_FOR_DIAGNOSTICS} per chain), so neither was checked; draw more before trusting "
            "these draws",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
        return
    unusable: List[int] = []
    worst, worst_at, lowest, lowest_at = -math.inf, -1, math.inf, -1
    for lo, part in blocks:
        # coordinates whose draws are one value within every chain (or not finite) have no R-hat or ESS
        found = worst_rhat_and_ess(part)
        unusable.extend(lo + int(i) for i in found.unusable)
        if found.rhat_at < 0:
            continue
        if found.rhat > worst or worst_at < 0:
            worst, worst_at = found.rhat, lo + found.rhat_at
        if found.ess < lowest or lowest_at < 0:
            lowest, lowest_at = found.ess, lo + found.ess_at
    if unusable:
        which = [names[i] for i in unusable[:5]] + (["..."] if len(unusable) > 5 else [])
        warnings.warn(
            f"no R-hat or effective sample size could be computed for {', '.join(which)}: their draws are constant or "
            "not finite (chains that never moved, or parameters the log density ignores)",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    if worst_at < 0:
        return
    if chains > 1 and math.isfinite(worst) and not worst <= 1.01:
        warnings.warn(
            f"the largest R-hat is {worst:.3f} (above 1.01), for {names[worst_at]}: the chains have not "
            "mixed; run longer or check the model",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    if math.isfinite(lowest) and not lowest >= 100 * chains:
        warnings.warn(
            f"the smallest bulk effective sample size is {lowest:.0f}, for {names[lowest_at]}, below the "
            f"{100 * chains} (100 per chain) that reliable estimates need; draw more",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )


# Where the acceptance statistic and the log density are ranked against each other over the kept
# draws: smooth targets give about 0, heavy tails and logistic regressions +0.2 to +0.3 (acceptance
# falls in the tails), a centred hierarchy's or random walk's funnel -0.3 to -0.6 (it falls in the
# dense neck that the tuned step size does not fit; the stochastic-volatility model's posterior
# mean of its scale then came out 6 % high over many seeds without a divergence).
_NECK_CORRELATION = -0.15


def _acceptance_against_density(stats: Dict[str, NDArray[Any]]) -> float:
    """Spearman's rank correlation of the acceptance statistic and lp (0 when undefined)."""
    accept = np.asarray(stats["acceptance_rate"], dtype=np.float64).ravel()
    lp = np.asarray(stats["lp"], dtype=np.float64).ravel()
    if accept.size < 100 or not (np.all(np.isfinite(accept)) and np.all(np.isfinite(lp))):
        return 0.0
    if np.ptp(accept) == 0 or np.ptp(lp) == 0:
        return 0.0
    ranks = [np.argsort(np.argsort(v, kind="stable"), kind="stable").astype(np.float64) for v in (accept, lp)]
    return float(np.corrcoef(ranks[0], ranks[1])[0, 1])


# fewer draws per chain give R-hat and ESS estimates that mean nothing (R-hat 1e15 from 5 draws)
_MIN_DRAWS_FOR_DIAGNOSTICS = 50


class CoordinateNames:
    """The names of the parameter vector's coordinates (x[0], mu, theta[1, 2], ...), each made
    when asked for: a warning names one or a few of thousands. labels rename variables (a model's
    tau_log__ is "tau (log scale)")."""

    def __init__(self, variables: List[Tuple[str, Tuple[int, ...]]], labels: Optional[Mapping[str, str]] = None):
        self.variables = variables
        self.labels = labels or {}

    def __getitem__(self, at: int) -> str:
        for name, shape in self.variables:
            size = math.prod(shape)
            if at < size:
                name = self.labels.get(name, name)
                if shape == ():
                    return name
                return f"{name}[{', '.join(str(int(i)) for i in np.unravel_index(at, shape))}]"
            at -= size
        raise IndexError("no such coordinate")
