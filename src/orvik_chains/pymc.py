"""``pm.sample``'s call for orvik_chains: the same keywords where they apply to this sampler, the
model from the ``with`` context, and a clear refusal of the keywords that cannot apply."""

from __future__ import annotations

import numbers
from typing import Any, Dict, Optional, Sequence, Tuple, Union, cast

import numpy as np

from ._background import RunHandle
from ._sampling import SampleResult
from ._sampling import sample as _sample

__all__ = ["sample"]

# pm.sample's keywords that name another sampler's machinery, and why they cannot apply here
_NOT_HERE = {
    "step": "orvik_chains runs its own NUTS on every free variable; PyMC step methods cannot be mixed in",
    "nuts_sampler": "orvik_chains is the NUTS sampler; call pm.sample for PyMC's, nutpie's, NumPyro's or BlackJAX's",
    "nuts_sampler_kwargs": "orvik_chains takes its settings as keywords of this call",
    "trace": "the draws come back as InferenceData; a PyMC trace backend is not used",
    "callback": "the chains run in compiled code without per-draw Python callbacks",
    "mp_ctx": "worker processes are not used for PyMC models: their chains run in threads",
    "n_init": "initialisation by ADVI is not offered; the chains start at the model's initial point, jittered",
    "jitter_max_retries": "the start's jitter is halved until the log density is finite there",
    "keep_warning_stat": "sample_stats holds no warning objects",
    "blas_cores": "the compiled model does not call BLAS threads of PyMC's",
    "compile_kwargs": "the model is compiled by PyTensor's numba backend with its own settings",
    "progressbar_theme": "the progress display is orvik_chains' own",
}


# pm.sample's (and other samplers') spellings of orvik_chains' keywords
_SPELLINGS = {"max_treedepth": "max_tree_depth"}
# keywords users bring from other samplers, and what does their job here
_HINTS = {
    "quiet": "progressbar=False turns the progress display off",
    "random_state": "random_seed= seeds the run",
    "adapt_step_size": "warm-up always adapts the step size (tune=0 keeps the one a continued run ended with)",
}


def _seed_of(random_seed: Any, chains: int) -> Optional[int]:
    """One seed for the run. A sequence (one per chain, as pm.sample takes it) seeds it as a whole:
    each chain's stream then comes from all of them together, the same for the same sequence."""
    if random_seed is None or (isinstance(random_seed, numbers.Integral) and not isinstance(random_seed, bool)):
        return None if random_seed is None else int(random_seed)
    if isinstance(random_seed, np.random.Generator):
        return int(random_seed.integers(2**63))
    if isinstance(random_seed, np.random.RandomState):
        return int(random_seed.randint(2**31))
    if isinstance(random_seed, (list, tuple, np.ndarray)):
        seeds = list(random_seed)
        if len(seeds) != chains or not all(isinstance(v, numbers.Integral) and not isinstance(v, bool) and int(v) >= 0
                                           for v in seeds):
            raise ValueError(f"random_seed as a sequence must hold one non-negative integer per chain ({chains}), "
                             f"got {random_seed!r}")
        return int(np.random.SeedSequence([int(v) for v in seeds]).generate_state(1, np.uint64)[0] % 2**63)
    raise TypeError(
        f"random_seed must be an int, a sequence of one int per chain, None or a numpy Generator here, got "
        f"{type(random_seed).__name__}"
    )


def _keywords(kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """kwargs in orvik_chains' spelling; a keyword neither takes is refused naming what does its job."""
    import difflib
    import inspect

    out = dict(kwargs)
    for theirs, ours in _SPELLINGS.items():
        if theirs in out:
            if ours in out:
                raise TypeError(f"give {ours}= or {theirs}=, not both")
            out[ours] = out.pop(theirs)
    known = set(inspect.signature(_sample).parameters)
    for name in out:
        if name not in known:
            hint = _HINTS.get(name)
            if hint is None:
                close = difflib.get_close_matches(name, sorted(known), n=1)
                hint = f"did you mean {close[0]}=?" if close else "see help(orvik_chains.sample) for the keywords"
            raise TypeError(f"orvik_chains.pymc.sample got an unexpected keyword {name}=: {hint}")
    return out


def _pymc_statistics(result: Any) -> None:
    """pm.sample's statistics beside the engine's: divergences (the chain's running count),
    perf_counter_start (seconds since the chain began, at the iteration's start), n_steps as a float;
    and as NaN those this sampler has no meaning for (index_in_trajectory: not tracked;
    largest_eigval, smallest_eigval: PyMC's own NaN for NUTS; process_time_diff: chains share the
    process's CPU time)."""
    for group in ("sample_stats", "warmup_sample_stats"):
        if group not in result.groups():
            continue
        stats = result[group]
        nan = np.full(stats["diverging"].shape, np.nan)
        dims = stats["diverging"].dims
        stats["divergences"] = (dims, np.cumsum(np.asarray(stats["diverging"].values, dtype=np.int64), axis=1))
        if "perf_counter_diff" in stats:
            seconds = np.asarray(stats["perf_counter_diff"].values)
            stats["perf_counter_start"] = (dims, np.cumsum(seconds, axis=1) - seconds)
        stats["n_steps"] = stats["n_steps"].astype(np.float64)
        for name in ("index_in_trajectory", "largest_eigval", "smallest_eigval", "process_time_diff"):
            stats[name] = (dims, nan)


def _start_of(model: Any, target: Any, initvals: Any, chains: int) -> Any:
    """initvals (a dict, or one per chain) on the model's own scale, as starts on the chains' scale."""
    from pymc.initial_point import make_initial_point_fn

    per_chain = list(initvals) if isinstance(initvals, (list, tuple)) else [initvals] * chains
    if len(per_chain) != chains:
        raise ValueError(f"initvals holds {len(per_chain)} dicts but there are {chains} chains")
    rows = []
    for values in per_chain:
        point = make_initial_point_fn(model=model, overrides=values or None, jitter_rvs=set(), return_transformed=True)(0)
        rows.append(np.concatenate([np.asarray(point[name], dtype=np.float64).reshape(-1) for name, _ in target.variables]))
    # one start (jittered per chain, as without initvals) when every chain was given the same
    return rows[0] if all(np.array_equal(r, rows[0]) for r in rows) else np.stack(rows)


def _refuse_what_cannot_apply(kwargs: Dict[str, Any], return_inferencedata: bool, init: Any,
                              idata_kwargs: Optional[Dict[str, Any]]) -> Tuple[Any, bool]:
    """Refuses pm.sample's keywords that cannot apply, before anything is compiled; returns the run to
    continue (init= an earlier result, else None) and whether to compute the log likelihood."""
    for name in kwargs:
        if name in _NOT_HERE:
            raise TypeError(f"orvik_chains.pymc.sample does not take {name}=: {_NOT_HERE[name]}")
    if not return_inferencedata:
        raise TypeError("orvik_chains.pymc.sample returns InferenceData only (return_inferencedata=False is not offered)")
    continue_from = None
    if isinstance(init, str):
        if init not in ("auto", "jitter+adapt_diag", "adapt_diag"):
            raise ValueError(
                f"init={init!r}: orvik_chains starts at the model's initial point, jittered, and adapts its own "
                "metric during warm-up; leave init out (or pass an earlier result to continue it)"
            )
    else:
        continue_from = init
    rest = dict(idata_kwargs or {})
    log_likelihood = bool(rest.pop("log_likelihood", False))
    if rest:
        raise TypeError(f"idata_kwargs {sorted(rest)} are not offered by orvik_chains.pymc.sample (only log_likelihood)")
    return continue_from, log_likelihood


def sample(
    draws: int = 1000,
    *,
    tune: int = 1000,
    chains: Optional[int] = None,
    cores: Optional[int] = None,
    random_seed: Any = None,
    target_accept: float = 0.8,
    initvals: Union[Dict[str, Any], Sequence[Optional[Dict[str, Any]]], None] = None,
    var_names: Optional[Sequence[str]] = None,
    idata_kwargs: Optional[Dict[str, Any]] = None,
    progressbar: Union[bool, str] = True,
    compute_convergence_checks: bool = True,
    discard_tuned_samples: bool = True,
    return_inferencedata: bool = True,
    model: Any = None,
    init: str = "auto",
    **kwargs: Any,
) -> Union[SampleResult, RunHandle]:
    """Samples a PyMC model as ``pm.sample`` does, with orvik_chains' NUTS: replace ``pm.sample(...)``
    by ``orvik_chains.pymc.sample(...)``.

    The model comes from ``model=`` or the ``with`` context. ``draws``, ``tune``, ``chains`` (None:
    4), ``cores``, ``target_accept``, ``progressbar``, ``var_names`` (the posterior variables to
    keep), ``initvals`` (a dict of values on the model's scale, or one per chain),
    ``discard_tuned_samples`` (False keeps the warm-up as ``warmup_posterior``) and
    ``compute_convergence_checks`` (False: no R-hat and ESS warnings) and
    ``idata_kwargs={"log_likelihood": True}`` mean what they mean there;
    ``random_seed`` is an int, a sequence of one int per chain, None or a Generator; ``max_treedepth``
    is ``max_tree_depth``. ``sample_stats`` holds pm.sample's statistics too (see the README for
    those that are NaN here, and why). Other keywords of :func:`orvik_chains.sample`
    (``metric``, ``max_tree_depth``, ``init`` as an earlier result, ...) pass through. Keywords that
    name another sampler's machinery (``step``, ``nuts_sampler``, ``trace``, ...) are refused with the
    reason, before anything is compiled.
    """
    continue_from, log_likelihood = _refuse_what_cannot_apply(kwargs, return_inferencedata, init, idata_kwargs)
    kwargs = _keywords(kwargs)
    try:
        import pymc as pm
    except ImportError:
        raise ImportError('orvik_chains.pymc.sample needs PyMC; install it with: pip install "orvik[pymc]"') from None
    model = pm.modelcontext(model)
    seed = _seed_of(random_seed, 4 if chains is None else chains)
    if var_names is not None:
        known = set(model.named_vars)
        unknown = [v for v in var_names if v not in known]
        if unknown:
            raise ValueError(f"var_names {unknown} are not variables of the model")

    from ._pymc import from_pymc

    target = from_pymc(model)
    n_chains = 4 if chains is None else chains
    x0 = None
    if initvals is not None and continue_from is None:
        x0 = _start_of(model, target, initvals, n_chains)
    if random_seed is not None:
        kwargs["seed"] = seed  # else a fresh seed, or the streams of the run continued
    elif continue_from is None:
        kwargs["seed"] = None
    result: SampleResult = _sample(
        target,
        x0,
        draws=draws,
        tune=tune,
        chains=None if continue_from is not None else n_chains,
        target_accept=target_accept,
        cores=cores,
        progressbar=progressbar,
        init=continue_from,
        save_warmup=not discard_tuned_samples,
        compute_convergence_checks=compute_convergence_checks,
        log_likelihood=log_likelihood,
        **kwargs,
    )
    def present(shown: Any) -> Any:  # InferenceData: its groups can be replaced
        _pymc_statistics(shown)
        if var_names is not None:
            keep = [v for v in var_names if v in shown.posterior]
            shown.posterior = shown.posterior[keep]
            if hasattr(shown, "warmup_posterior"):
                shown.warmup_posterior = shown.warmup_posterior[keep]
        return shown

    if isinstance(result, RunHandle):  # blocking=False: what it shows, as the result here
        result.present = present
        return result
    return cast(SampleResult, present(result))
