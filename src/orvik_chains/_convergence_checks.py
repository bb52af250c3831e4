"""The checks of a finished run that warn when its draws should not be trusted as they are:
divergences, tree depth, a funnel's neck, R-hat and effective sample size."""

from __future__ import annotations

import math
import warnings
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._diagnostics import worst_rhat_and_ess

class SamplingWarning(RuntimeWarning):
    """A run whose draws should not be trusted as they are (divergences, R-hat, ESS, tree depth)."""


def warn_diagnostics(
    positions: NDArray[np.float64],
    variables: List[Tuple[str, Tuple[int, ...]]],
    stats: Dict[str, NDArray[Any]],
    max_tree_depth: int,
    chains: int,
    labels: Optional[Mapping[str, str]] = None,
) -> None:
    """Warns of what the sampler's statistics show (divergences, cut trajectories, a funnel's neck)
    and of what the draws show (R-hat, effective sample size)."""
    _warn_sampler_statistics(stats, max_tree_depth)
    _warn_convergence(positions, variables, chains, labels)


def _warn_sampler_statistics(stats: Dict[str, NDArray[Any]], max_tree_depth: int) -> None:
    n_div = int(stats["diverging"].sum())
    if n_div:
        warnings.warn(
            f"{n_div} divergent transitions after tuning: the draws may be biased; raise target_accept "
            "(for example 0.95), reparameterise the model, or, where the log density is -inf outside some "
            "bounds, give them as bounds= so that the chains never leave them",
            SamplingWarning,
            stacklevel=4,
        )
    at_limit = float(np.mean(stats["tree_depth"] >= max_tree_depth))
    if at_limit > 0:
        # a share that rounds to zero still says that some draws hit the limit
        share = f"{at_limit:.1%}" if at_limit >= 0.001 else "under 0.1%"
        warnings.warn(
            f"{share} of the draws reached max_tree_depth={max_tree_depth}: the trajectories were cut short; "
            "raise max_tree_depth or use a metric that matches the target's scales",
            SamplingWarning,
            stacklevel=4,
        )
    neck = _acceptance_against_density(stats)
    if neck < _NECK_CORRELATION:
        warnings.warn(
            f"the acceptance statistic falls where the log density is high (rank correlation {neck:.2f} over the "
            "kept draws): the step size suits most of the posterior but not a narrow, dense region such as a "
            "funnel's neck, which the chains then visit too rarely; the draws can be biased even without "
            "divergences or a high R-hat. Reparameterise (for example non-centred: x = mu + tau * z with z ~ "
            "N(0, 1)), or compare with a run at target_accept=0.99",
            SamplingWarning,
            stacklevel=4,
        )


def _warn_convergence(positions: NDArray[np.float64], variables: List[Tuple[str, Tuple[int, ...]]], chains: int,
                      labels: Optional[Mapping[str, str]]) -> None:
    try:
        import scipy  # noqa: F401  (the rank normalisation needs its normal quantiles)
    except ImportError:
        return
    names = coordinate_names(variables, labels)
    per_chain = positions.shape[1]
    if per_chain < _MIN_DRAWS_FOR_DIAGNOSTICS:
        warnings.warn(
            f"{per_chain} draws per chain are too few to estimate R-hat or the effective sample size (they need "
            f"at least {_MIN_DRAWS_FOR_DIAGNOSTICS} per chain), so neither was checked; draw more before trusting "
            "these draws",
            SamplingWarning,
            stacklevel=4,
        )
        return
    # coordinates whose draws are one value within every chain (or not finite) have no R-hat or ESS
    with np.errstate(invalid="ignore"):
        spread = np.ptp(positions, axis=1)  # (chain, value), without a temporary the size of the draws
    unusable = np.all(spread == 0, axis=0) | ~np.all(np.isfinite(spread), axis=0)
    if np.any(unusable):
        which = [names[i] for i in np.flatnonzero(unusable)[:5]] + (["..."] if np.count_nonzero(unusable) > 5 else [])
        warnings.warn(
            f"no R-hat or effective sample size could be computed for {', '.join(which)}: their draws are constant or "
            "not finite (chains that never moved, or parameters the log density ignores)",
            SamplingWarning,
            stacklevel=4,
        )
    usable = np.flatnonzero(~unusable)
    if usable.size == 0:
        return
    # only the usable coordinates (a copy only when some are left out)
    worst, worst_at, lowest, lowest_at = worst_rhat_and_ess(positions if usable.size == unusable.size
                                                            else positions[..., usable])
    worst_at, lowest_at = int(usable[worst_at]), int(usable[lowest_at])
    if chains > 1 and math.isfinite(worst) and not worst <= 1.01:
        warnings.warn(
            f"the largest R-hat is {worst:.3f} (above 1.01), for {names[worst_at]}: the chains have not "
            "mixed; run longer or check the model",
            SamplingWarning,
            stacklevel=4,
        )
    if math.isfinite(lowest) and not lowest >= 100 * chains:
        warnings.warn(
            f"the smallest bulk effective sample size is {lowest:.0f}, for {names[lowest_at]}, below the "
            f"{100 * chains} (100 per chain) that reliable estimates need; draw more",
            SamplingWarning,
            stacklevel=4,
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


def coordinate_names(variables: List[Tuple[str, Tuple[int, ...]]], labels: Optional[Mapping[str, str]] = None) -> List[str]:
    """The name of each coordinate of the parameter vector: x[0], mu, theta[1, 2], ...; labels
    rename variables (a model's tau_log__ is "tau (log scale)")."""
    out: List[str] = []
    for name, shape in variables:
        name = (labels or {}).get(name, name)
        if shape == ():
            out.append(name)
        else:
            out.extend(f"{name}[{', '.join(map(str, idx))}]" for idx in np.ndindex(*shape))
    return out
