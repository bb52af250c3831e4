"""sample: one run of several NUTS chains, from the user's arguments to the result. The work is done
by the modules it calls (target, starts, chain tasks, executors, results, convergence checks)."""

from __future__ import annotations

import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union, cast

import numpy as np

from . import _engine
from ._chain_records import ChainResult, ChainTask
from ._chain_rows import STAT_NAMES
from ._chain_task import chain_tasks
from ._config import EngineConfig, WarmupSchedule
from ._convergence_checks import (SamplingWarning, stacklevel_of_caller, warn_chain_faults, warn_diagnostics,
                                  warn_stored_diagnostics)
from ._executors import execute, plan_execution
from ._interrupts import run_interrupts
from ._model import ModelTarget
from ._background import RunControl, RunHandle
from ._results import (ChainsResult, SampleResult, assemble, keep_chains, run_attributes, run_attrs, run_state,
                       snapshot, to_output)
from ._store import create_store, default_block, finish_store, open_store, state_attrs
from ._run_state import state_of
from ._starts import run_starts, warn_if_gradient_disagrees
from ._target import Gradient, LogDensity, LogpAndGrad, model_target, resolve_target, variables_of

__all__ = ["sample", "SampleResult", "ChainsResult", "SamplingWarning", "METRICS", "INTEGRATORS", "STAT_NAMES", "RunHandle",
           "open_store"]

METRICS: Tuple[str, ...] = _engine.metric_names()  # the engine's spelling, the default first
INTEGRATORS: Tuple[str, ...] = _engine.integrator_names()  # the default first


class _DefaultSeed(int):
    """0, as the default: sample tells it from a seed the caller gave."""


class _DefaultMetric(str):
    """"auto", as the default: sample tells it from a metric the caller gave."""


_DEFAULT_SEED = _DefaultSeed(0)
_DEFAULT_METRIC = _DefaultMetric(METRICS[0])


def _count(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


@dataclass(frozen=True)
class _Checked:
    """The counts and choices of a run, checked."""

    draws: int
    tune: int
    max_tree_depth: int
    max_rank: int
    cores: Optional[int]


def _checked_arguments(draws: Any, tune: Any, max_tree_depth: Any, target_accept: Any, max_rank: Any,
                       warmup_schedule: Any, metric: Any, cores: Any, client: Any, blocking: Any,
                       integrator: Any) -> _Checked:
    draws = _count("draws", draws, 1)
    tune = _count("tune", tune, 0)
    max_tree_depth = _count("max_tree_depth", max_tree_depth, 1)
    if max_tree_depth > 30:
        raise ValueError(f"max_tree_depth must be at most 30 (2**30 leapfrog steps per draw), got {max_tree_depth}")
    if not isinstance(target_accept, numbers.Real) or not 0.0 < float(target_accept) < 1.0:
        raise ValueError(f"target_accept must lie strictly between 0 and 1, got {target_accept!r}")
    max_rank = _count("max_rank", max_rank, 1)
    if warmup_schedule is not None and not isinstance(warmup_schedule, WarmupSchedule):
        raise TypeError("warmup_schedule must be an orvik_chains.WarmupSchedule or None")
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(repr(m) for m in METRICS)}; got {metric!r}")
    if integrator not in INTEGRATORS:
        raise ValueError(f"integrator must be one of {', '.join(repr(m) for m in INTEGRATORS)}; got {integrator!r}")
    if cores is not None:
        cores = _count("cores", cores, 1)
    if client is not None and cores is not None and cores > 1:
        raise ValueError("give either cores or client, not both")
    if not isinstance(blocking, bool):
        raise TypeError(f"blocking must be True or False, got {blocking!r}")
    return _Checked(draws, tune, max_tree_depth, max_rank, cores)


def _continuation(init: Any, chains: Any, x0: Any, seed: Any, metric: str,
                  tune: int) -> Tuple[Optional[Dict[str, Any]], int, str]:
    """The earlier run's state (init=), the number of chains and the metric: a continued run keeps
    its chains, their streams and, unless a new one is asked for, their metric."""
    previous: Optional[Dict[str, Any]] = None
    if init is not None:
        previous = state_of(init, state_attrs)
        # the run continues where its chains ended: neither their number nor their starts can change
        if chains is not None and chains != len(previous["chains"]):
            raise ValueError(
                f"init holds {len(previous['chains'])} chains but chains={chains} was given; leave chains out to "
                "continue them all"
            )
        if x0 is not None:
            raise ValueError("x0 cannot be given with init: the chains continue from where they ended")
        if seed is not _DEFAULT_SEED and seed != previous.get("seed"):
            raise ValueError(
                f"seed={seed!r} cannot be given with init: the chains continue their own random streams (of seed "
                f"{previous.get('seed')!r}); leave seed out, or start a new run for new streams"
            )
        if metric is not _DEFAULT_METRIC and tune == 0 and metric != previous.get("metric"):
            raise ValueError(
                f"metric={metric!r} has no effect with init and tune=0: the chains keep the metric they ended with "
                f"(warm-up with {previous.get('metric')!r}); give tune > 0 to estimate a {metric!r} metric anew"
            )
        chains = len(previous["chains"])
        if metric is _DEFAULT_METRIC and isinstance(previous.get("metric"), str):
            metric = previous["metric"]
    return previous, _count("chains", 4 if chains is None else chains, 1), metric


def _seed(seed: Any) -> Tuple[int, List[int]]:
    """The run's seed (a fresh one for None) and its two 32-bit words."""
    if seed is None:
        seed = int(cast(int, np.random.SeedSequence().entropy)) % (2**63)
    seed = _count("seed", seed, 0)
    if seed >= 2**64:
        raise ValueError(f"seed must be below 2**64, got {seed}")
    return seed, [seed & 0xFFFFFFFF, seed >> 32]


def _kept(results: List[ChainResult], interrupted: bool, config: EngineConfig, warn: bool = True,
          failures: Sequence[str] = ()) -> Tuple[List[ChainResult], int]:
    """The chains' results in order, and how many draws each keeps; after an interrupt or a chain's
    failure, the chains and the common length that keep the most draws."""
    results.sort(key=lambda r: r.chain)
    if not interrupted and not failures:
        return results, config.draws
    completed_draws = [max(0, r.completed - config.tune) for r in results]
    keep_idx, keep_rows = keep_chains(completed_draws)
    kept = [results[i] for i in keep_idx]
    what = "sampling was interrupted" if interrupted else "; ".join(failures)
    if failures and interrupted:
        what += "; " + "; ".join(failures)
    if warn or failures:  # an abort asked for it
        warnings.warn(
            f"{what}: returning {keep_rows} draws from each of {len(kept)} chain(s) {[r.chain for r in kept]}; "
            f"finished draws per chain were {completed_draws}",
            SamplingWarning,
            stacklevel=stacklevel_of_caller(),
        )
    if not kept and warn:
        raise (KeyboardInterrupt if interrupted else RuntimeError)(f"{what} before any draw was kept")
    return kept, keep_rows


def sample(
    logp_and_grad: Union[LogpAndGrad, ModelTarget, Any, None] = None,
    x0: Any = None,
    draws: int = 1000,
    tune: int = 1000,
    chains: Optional[int] = None,
    seed: Optional[int] = _DEFAULT_SEED,
    target_accept: float = 0.8,
    metric: str = _DEFAULT_METRIC,
    max_tree_depth: int = 10,
    cores: Optional[int] = None,
    progressbar: Union[bool, str] = True,
    var_names: Any = None,
    client: Any = None,
    *,
    log_density: Optional[LogDensity] = None,
    grad_log_density: Optional[Gradient] = None,
    init: Any = None,
    save_warmup: bool = False,
    max_rank: int = 10,
    warmup_schedule: Optional[WarmupSchedule] = None,
    bounds: Union[Sequence[Tuple[Optional[float], Optional[float]]], Mapping[str, Tuple[Optional[float], Optional[float]]], None] = None,
    compute_convergence_checks: bool = True,
    log_likelihood: bool = False,
    store: Any = None,
    store_block: Optional[int] = None,
    blocking: bool = True,
    integrator: str = "auto",
) -> Any:
    """Draw several NUTS chains with warm-up; return an ArviZ ``InferenceData``.

    Parameters
    ----------
    logp_and_grad : callable or ModelTarget
        ``logp_and_grad(x) -> (log density, gradient)`` for a 1-D float64 array ``x``; called
        exactly once per leapfrog step. Instead, ``log_density=`` and ``grad_log_density=`` may be
        given (two calls per step, the gradient first). Or a model made by :func:`from_jax` or
        :func:`from_pymc`, which names the variables and knows where to start.
    x0 : array_like or callable
        One start for all chains (1-D; each chain starts at a small uniform jitter of it), one
        start per chain (2-D, ``(chains, n)``), or a callable taking a ``numpy.random.Generator``
        and returning a 1-D start. Not needed with ``init`` or a model target.
    draws, tune : int
        Kept iterations per chain, and warm-up iterations before them (0 with ``init`` continues
        without a new warm-up).
    chains : int or None
        Number of chains (None: 4, or as many as ``init`` holds); each has its own random stream
        from ``seed`` and its number.
    seed : int or None
        Seed of all streams; the same seed gives the same draws whatever ``cores`` or ``client``.
        None draws a seed from the operating system.
    target_accept : float
        Mean acceptance statistic that the step size is tuned towards, in (0, 1). Raise it
        (0.9 to 0.99) when there are divergences.
    metric : {"auto", "diag_grad", "diag", "low_rank", "dense", "identity"}
        How warm-up estimates the inverse mass matrix. "auto" (the default) starts from the
        diagonal and decides at each update, from the draws and gradients seen so far and a fixed
        model of the cost of a gradient (never the clock, so the seed decides the draws), whether
        the diagonal suffices or a low-rank or dense correction pays for itself; ``idata.attrs["metric"]`` and ``["metric_reason"]`` say what it
        chose and why. "diag_grad": the ratio of the standard deviations of the draws and of their
        gradients per coordinate; "diag": regularised variances of the draws; "low_rank": diag_grad
        plus up to ``max_rank`` directions in which the target is more than twice as narrow or wide
        (O(n k) per leapfrog step); "dense": the full matrix from draws and gradients (O(n^2) per
        step); "identity": none.
    max_tree_depth : int
        A trajectory has at most ``2**max_tree_depth - 1`` leapfrog steps.
    cores : int or None
        How many chains run at once. None (the default): as many as there are chains and cores
        this process may use. Chains run in threads when the target runs without the interpreter
        (a compiled function, a PyMC model compiled with numba, a JAX model), else in worker
        processes, to which the target is sent with cloudpickle (lambdas and closures too; a
        target that cannot be sent runs its chains here, one after another, unless ``cores`` was
        given). Worker processes are forked from this one, so by default none are started once
        JAX, PyTorch or TensorFlow (which run threads of their own) are loaded. 1 runs the chains
        one after another in this process.
    progressbar : bool or "always"
        A bar per chain (tqdm when installed, else a status line) while attached to a terminal;
        ``"always"`` shows it anyway.
    var_names : None, list of str, or dict
        Names of the parameters: a list with one name per coordinate, or a dict name -> shape in
        the order of the parameter vector. None names the whole vector ``x``.
    client : dask.distributed.Client, optional
        Runs the chains as tasks on this cluster.
    init : InferenceData or ChainsResult, optional
        A finished run to continue: same metric, step size, positions and random streams.
    save_warmup : bool
        Also return the warm-up iterations (``warmup_posterior``, ``warmup_sample_stats``).
    max_rank : int
        The most directions a low-rank metric corrects.
    integrator : {"auto", "leapfrog", "adaptive"}
        How trajectories are integrated. "leapfrog": one step size throughout. "adaptive": each
        step of the trajectory is split into the fewest of 1, 2, 4, ... smaller steps that keep the
        energy within 0.5 of itself (with a check that keeps the chain exact), so that a narrow
        region (a funnel's neck, a centred hierarchy with a small group scale) is followed with
        small steps while the rest keeps a long one; where no step needs splitting it is the
        leapfrog, gradient for gradient. "auto" (the default) starts with the leapfrog and, early in
        warm-up, turns to "adaptive" in a chain whose acceptance falls where the log density is
        high; ``idata.attrs["integrator"]`` and ``["integrator_reason"]`` say what each chain used
        and why, ``["refined_share"]`` how many of its draws' trajectory points were split.
    warmup_schedule : WarmupSchedule, optional
        When warm-up estimates the metric; by default a first estimate after 15 iterations, then
        at growing intervals, with the last tenth of the warm-up for the step size alone.
    bounds : sequence of (low, high) pairs, or dict, optional
        One pair per parameter, ``None`` (or an infinity) for an open side, as
        ``scipy.optimize.minimize`` takes them; or a dict variable name -> pair, applied to every
        value of that variable (names from ``var_names`` or the model). The target stays on the bounded scale; the chains
        move on an unbounded one (log for one side, log-odds for two) with the log-Jacobian added,
        and the draws come back on the bounded scale, never exactly on a bound. ``x0`` must lie
        strictly inside. The ``lp`` statistic is then the log density on the unbounded scale.

    Returns
    -------
    arviz.InferenceData or ChainsResult
        ``posterior`` with dims ``(chain, draw, ...)`` and ``sample_stats`` with ``lp``,
        ``acceptance_rate``, ``step_size``, ``tree_depth``, ``n_steps``, ``diverging``, ``energy``.
        Without ArviZ (``pip install "orvik[arviz]"``) a :class:`ChainsResult` of NumPy arrays.

    compute_convergence_checks : bool
        False skips the checks after sampling (divergences, R-hat, ESS, tree depth) and their warnings.
    log_likelihood : bool
        Add a ``log_likelihood`` group (each observation's log density per draw, for ``az.loo``
        and ``az.waic``); needs a model target that knows its observations (:func:`from_pymc`).

    store : str, os.PathLike or zarr store, optional
        Write the draws and sample statistics (and the warm-up with ``save_warmup``, the log
        likelihood with ``log_likelihood``) into this zarr store while they are drawn, ``store_block``
        rows per chain at a time (None: about 16 MB of draws; a slow chain writes at least every 10 s),
        by a thread beside the chain, so that memory holds a block and a run killed on the way leaves
        every block written before (:func:`open_store` reads it back, cut to the draws every chain
        wrote). The path must not exist yet. The result is then read lazily from the store, and
        ``init=`` takes the store of a finished run. Needs ``pip install "orvik[zarr]"``.
    blocking : bool
        False starts the run in the background and returns a :class:`RunHandle` at once (after the
        arguments are checked): ``inspect()``, ``pause()``, ``resume()``, ``abort()``, ``wait()``.

    A PyMC model may be given in place of ``logp_and_grad`` (it is compiled as by
    :func:`from_pymc`), and then a draw count as the second argument, as ``pm.sample`` takes it:
    ``sample(model, 500)``. :func:`orvik_chains.pymc.sample` takes ``pm.sample``'s keywords.

    Warns
    -----
    SamplingWarning
        After sampling: divergences, R-hat above 1.01, bulk ESS below 100 per chain, draws at the
        tree-depth limit. Also when Ctrl-C stopped the run; the finished draws are returned.
    """
    model, logp_and_grad, draws, x0 = model_target(logp_and_grad, x0, draws, var_names, log_likelihood)
    target = resolve_target(cast(Optional[LogpAndGrad], logp_and_grad), log_density, grad_log_density)
    checked = _checked_arguments(draws, tune, max_tree_depth, target_accept, max_rank, warmup_schedule, metric, cores,
                                 client, blocking, integrator)
    previous, chains, metric = _continuation(init, chains, x0, seed, metric, tune)
    seed, seed_words = _seed(seed)
    names = var_names if model is None else dict(model.variables)
    starts, parsed_bounds = run_starts(target, previous, x0, model, chains, seed_words, bounds, names)
    variables = variables_of(names, starts.shape[1])
    target_starts = starts if parsed_bounds is None else parsed_bounds.to_bounded(starts)
    warn_if_gradient_disagrees(target, target_starts, seed_words)

    config = EngineConfig(
        tune=checked.tune,
        draws=checked.draws,
        target_accept=float(target_accept),
        max_tree_depth=checked.max_tree_depth,
        metric=metric,
        seed=seed,
        max_rank=checked.max_rank,
        schedule=warmup_schedule,
        integrator=integrator,
        save_warmup=bool(save_warmup),
        lower=None if parsed_bounds is None else parsed_bounds.lower,
        upper=None if parsed_bounds is None else parsed_bounds.upper,
    )
    target_fns = (target["logp_and_grad"], target["log_density"], target["grad_log_density"])
    tasks = chain_tasks(target_fns, config, starts, previous)
    execution = plan_execution(target_fns, model, chains, checked.cores, client)
    writer = None
    if store is not None:
        block = default_block(starts.shape[1]) if store_block is None else _count("store_block", store_block, 1)
        elsewhere = client is not None or (execution.cores > 1 and not execution.in_threads)
        writer = create_store(store, config, chains, variables, target_starts[0], model, block, log_likelihood,
                              elsewhere)
    run = _Run(tasks, execution, config, target_starts, variables, parsed_bounds, model, progressbar, client, writer,
               log_likelihood, compute_convergence_checks)
    if not blocking:
        return RunHandle(run, run.snapshot)
    return run(None)


class _Run:
    """A run from the execution of its chains to its result: here, or in the background under a
    handle's control."""

    def __init__(self, tasks: List[ChainTask], execution: Any, config: EngineConfig, target_starts: Any,
                 variables: List[Tuple[str, Tuple[int, ...]]], bounds: Any, model: Optional[ModelTarget],
                 progressbar: Any, client: Any, writer: Any, log_likelihood: bool, checks: bool) -> None:
        self.tasks, self.execution, self.config, self.target_starts = tasks, execution, config, target_starts
        self.variables, self.bounds, self.model = variables, bounds, model
        self.progressbar, self.client, self.writer = progressbar, client, writer
        self.log_likelihood, self.checks = log_likelihood, checks

    def __call__(self, control: Optional[RunControl]) -> Any:
        # from the chains' start to the result: a Ctrl-C after the first only hurries the ending
        with run_interrupts():
            return self._run(control)

    def _run(self, control: Optional[RunControl]) -> Any:
        config, model, variables = self.config, self.model, self.variables
        run = execute(self.tasks, self.execution, config, self.target_starts, self.progressbar, self.client,
                      self.writer, control)
        aborted = control is not None and control.abort.is_set()
        results, keep_rows = _kept(run.results, run.interrupted, config, warn=not aborted, failures=run.failures)
        if not results:
            return None  # aborted before any draw was kept
        group_attrs = run_attributes(run.seconds, config, model)
        if self.writer is not None:
            if model is not None:
                # done block by block in the chains' threads or workers, as they ran: summed over chains
                group_attrs["finishing_time"] = sum(r.finishing_time for r in results)
            state = run_state(config, self.bounds, results, config.first_draw_row + keep_rows - 1)
            warn_chain_faults(state)
            finish_store(self.writer.store, run_attrs(state), group_attrs)
            result: Any = open_store(self.writer.store)
            if not run.interrupted and self.checks:
                warn_stored_diagnostics(result, config.max_tree_depth, len(results), state)
            return result
        output = assemble(results, run.run_rows, config, keep_rows, variables, self.bounds, model, self.log_likelihood)
        warn_chain_faults(output.state)
        result = to_output(output.draws, output.warmup, output.state, model, group_attrs)
        if not run.interrupted and self.checks:
            warn_diagnostics(output.positions, variables, output.draws.stats, config.max_tree_depth, len(results),
                             None if model is None else model.labels, output.state)
        return result

    def snapshot(self, control: RunControl) -> Any:
        """The draws so far: read from the store, or copied from the run's arrays."""
        if self.writer is not None:
            return open_store(self.writer.store)
        if control.rows is None:
            raise RuntimeError(
                "the draws of chains on a cluster are not visible while they run; give store= to see them "
                "(each chain writes its blocks there), or wait() for the result"
            )
        return snapshot(control.rows, self.config, self.variables, self.bounds, self.model)
