"""From the chains' rows to what sample returns: an InferenceData (or a ChainsResult without ArviZ)
with its groups, statistics and attributes."""

from __future__ import annotations

import datetime
import json
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Protocol, Tuple, cast

import numpy as np
from numpy.typing import NDArray

from ._bounds import BOUNDS_MAP, Bounds
from ._chain_records import ChainResult
from ._chain_rows import STAT_NAMES
from ._config import EngineConfig
from ._model import DrawsAt, ModelTarget, finished
from ._convergence_checks import stacklevel_of_caller
from ._run_state import STATE_ATTR, packed, packed_metric

class SampleResult(Protocol):
    """What :func:`sample` returns: an ``arviz.InferenceData`` (a :class:`ChainsResult` where ArviZ
    is not installed). Both have these groups: ``posterior`` (name -> (chain, draw, *shape)),
    ``sample_stats``, and the ``attrs`` that continue a run."""

    @property
    def posterior(self) -> Any: ...

    @property
    def sample_stats(self) -> Any: ...

    @property
    def attrs(self) -> Dict[str, Any]: ...


@dataclass
class ChainsResult:
    """The result of :func:`sample` when ArviZ is not installed.

    Attributes
    ----------
    posterior : dict
        Parameter name to an array of shape ``(chain, draw, *shape)``.
    sample_stats : dict
        Statistic name (see ``STAT_NAMES``) to an array of shape ``(chain, draw)``.
    warmup_posterior, warmup_sample_stats : dict
        The same for the warm-up iterations, when ``save_warmup=True`` (else empty).
    attrs : dict
        What :func:`sample` needs to continue the run (``init=result``).
    """

    posterior: Dict[str, NDArray[Any]]
    sample_stats: Dict[str, NDArray[Any]]
    warmup_posterior: Dict[str, NDArray[Any]] = field(default_factory=dict)
    warmup_sample_stats: Dict[str, NDArray[Any]] = field(default_factory=dict)
    attrs: Dict[str, Any] = field(default_factory=dict)


def split_variables(positions: NDArray[np.float64], variables: List[Tuple[str, Tuple[int, ...]]]) -> Dict[str, NDArray[Any]]:
    """(chain, draw, n_vals) -> name: (chain, draw, *shape)."""
    out: Dict[str, NDArray[Any]] = {}
    start = 0
    for name, shape in variables:
        size = int(np.prod(shape, dtype=np.int64))
        out[name] = positions[:, :, start : start + size].reshape(positions.shape[:2] + shape)
        start += size
    return out


def keep_chains(completed_draws: List[int]) -> Tuple[List[int], int]:
    """After an interruption: the chains and the common length that keep the most draws."""
    order = sorted(range(len(completed_draws)), key=lambda c: -completed_draws[c])
    best_k, best_total = 0, 0
    for k in range(1, len(order) + 1):
        total = k * completed_draws[order[k - 1]]
        if total > best_total:
            best_k, best_total = k, total
    if best_total == 0:
        return [], 0
    keep = sorted(order[:best_k])
    return keep, completed_draws[order[best_k - 1]]


def default_dims(name: str, ndim: int) -> List[str]:
    """The dims of a variable its model does not name: name_dim_0, name_dim_1, ..."""
    return [f"{name}_dim_{i}" for i in range(ndim)]


def pymc_stats(stats: Dict[str, NDArray[Any]], max_tree_depth: int) -> Dict[str, NDArray[Any]]:
    """The statistics PyMC's tools read beside the engine's, under PyMC's names."""
    return {
        "reached_max_treedepth": stats["tree_depth"] >= max_tree_depth,
        "step_size_bar": stats["step_size"],  # fixed after warm-up; the step in use during it
    }


def run_attrs(state: Dict[str, Any]) -> Dict[str, Any]:
    """The result's attributes: the state that continues the run, the engine's build (a seed repeats
    its draws on the same build), and the metric each chain ended with and why (metric="auto"
    chooses during warm-up)."""
    from . import _engine

    attrs: Dict[str, Any] = {STATE_ATTR: json.dumps(state), "sampler": "orvik_chains NUTS",
             "engine_build": _engine.build}
    attrs["metric"] = ", ".join(
        (c["metric"]["kind"] if c["metric"] else "unknown")
        + (f" (rank {len(c['metric']['values'])})" if c["metric"] and c["metric"]["kind"] == "low_rank" else "")
        for c in state["chains"]
    )
    attrs["metric_reason"] = "\n".join(f"chain {c['chain']}: {c['metric_reason']}" for c in state["chains"])
    # per chain: log densities of NaN met, and step-size searches made afresh after a collapse
    attrs["nan_log_density"] = [int(c.get("nan_log_density", 0)) for c in state["chains"]]
    attrs["step_size_restarts"] = [int(c.get("step_size_restarts", 0)) for c in state["chains"]]
    # per chain: the integrator it drew with and why, and the share of its draws' trajectory points
    # that took more than one micro step
    attrs["integrator"] = [str(c.get("integrator") or "unknown") for c in state["chains"]]
    attrs["integrator_reason"] = "\n".join(f"chain {c['chain']}: {c.get('integrator_reason', '')}" for c in state["chains"])
    attrs["refined_share"] = [float(c.get("refined_share", 0.0)) for c in state["chains"]]
    return attrs


@dataclass
class RowGroups:
    """A block of rows as the result's groups: the model's values of the draws (on the target's
    scale, split into variables, finished), the statistics under ArviZ's and PyMC's names, each
    observation's pointwise log likelihood when asked, and the seconds finishing took."""

    posterior: Dict[str, NDArray[Any]]
    stats: Dict[str, NDArray[Any]]
    log_likelihood: Dict[str, NDArray[Any]] = field(default_factory=dict)
    seconds: float = 0.0


Finish = Callable[[Dict[str, NDArray[Any]], DrawsAt], Dict[str, NDArray[Any]]]
Pointwise = Callable[[Dict[str, NDArray[Any]]], Dict[str, NDArray[Any]]]


def row_groups(positions: NDArray[np.float64], stats: Dict[str, NDArray[Any]], variables: List[Tuple[str, Tuple[int, ...]]],
               bounds: Optional[Bounds], finish: Optional[Finish], pointwise: Optional[Pointwise], at: DrawsAt,
               max_tree_depth: int, in_place: bool = False) -> RowGroups:
    """Rows of the chains (chain, draw, n) and their statistics as the result's groups: the one path
    from rows to results, for the result in memory, a background run's snapshot and the store's
    blocks. in_place: positions may be overwritten with their values on the target's scale."""
    if bounds is not None:
        if in_place:
            for c in range(positions.shape[0]):
                bounds.to_bounded_in_place(positions[c])
        else:
            positions = bounds.to_bounded(positions.reshape(-1, positions.shape[-1])).reshape(positions.shape)
    started = time.perf_counter()
    values = split_variables(positions, variables)
    per_observation = {} if pointwise is None else pointwise(values)
    if finish is not None:
        values = finish(values, at)
    seconds = time.perf_counter() - started
    return RowGroups(values, dict(stats, **pymc_stats(stats, max_tree_depth)), per_observation, seconds)


def model_finish(model: Optional[ModelTarget]) -> Optional[Finish]:
    """The model's finish as row_groups takes it (None when it has none)."""
    if model is None or (model.finish is None and model.finish_seeded is None):
        return None
    return lambda values, at: finished(model, values, at)


def to_output(
    draws: RowGroups,
    warmup: Optional[RowGroups],
    state: Dict[str, Any],
    model: Optional[ModelTarget] = None,
    group_attrs: Optional[Dict[str, Any]] = None,
) -> Any:
    """The result of the kept draws (and warm-up, when kept), as InferenceData."""
    posterior, stats, pointwise = draws.posterior, draws.stats, draws.log_likelihood
    warmup_posterior = {} if warmup is None else warmup.posterior
    warmup_stats = {} if warmup is None else warmup.stats
    if model is not None and group_attrs is not None:
        # what turning the draws into the model's values cost, beside sampling_time and compile_time
        group_attrs = dict(group_attrs, finishing_time=draws.seconds + (0.0 if warmup is None else warmup.seconds))
    attrs = run_attrs(state)
    try:
        import arviz  # noqa: F401  (whether it is installed; inference_data uses it)
    except ImportError:
        warnings.warn(
            "ArviZ is not installed, so sample returns a plain ChainsResult and makes no R-hat or ESS checks; "
            'install the extra for InferenceData and diagnostics: pip install "orvik[arviz]"',
            UserWarning,
            stacklevel=stacklevel_of_caller(),
        )
        return ChainsResult(posterior, stats, warmup_posterior, warmup_stats, attrs)
    # the model's dims where it names them; else name_dim_0, name_dim_1, ...
    dims = {name: default_dims(name, np.ndim(values) - 2) for name, values in posterior.items()}
    coords: Dict[str, Any] = {}
    groups = {"posterior": (posterior, warmup_posterior), "sample_stats": (stats, warmup_stats)}
    if model is not None:
        shown = set(posterior) | set(model.observed_data) | set(model.constant_data)
        dims.update({name: list(d) for name, d in model.dims.items() if name in shown})
        coords = dict(model.coords)
        for group, values in (("log_likelihood", pointwise), ("observed_data", model.observed_data),
                              ("constant_data", model.constant_data)):
            if values:
                groups[group] = (values, {})
    return inference_data(groups, dims, coords, attrs, group_attrs or {})


def inference_data(groups: Dict[str, Tuple[Dict[str, NDArray[Any]], Dict[str, NDArray[Any]]]],
                   dims: Dict[str, List[str]], coords: Dict[str, Any], attrs: Dict[str, Any],
                   group_attrs: Dict[str, Any]) -> Any:
    """group -> (values, warm-up values) as the InferenceData ArviZ's from_dict builds (the same
    dims, coordinates and attributes), its Datasets made directly: from_dict makes a DataArray per
    variable and aligns them, a third of a short run's time. group_attrs go on the posterior and
    sample_stats."""
    import arviz as az
    import xarray as xr

    origin = int(az.rcParams["data.index_origin"])
    stamp = {"created_at": datetime.datetime.now(datetime.timezone.utc).isoformat(), "arviz_version": az.__version__}

    def dataset(values: Dict[str, NDArray[Any]], sampled: bool, extra: Dict[str, Any]) -> Any:
        lead = ["chain", "draw"] if sampled else []
        data_vars: Dict[str, Any] = {}
        used: Dict[str, Any] = {}
        for name, raw in values.items():
            ary = np.asarray(raw) if sampled else np.atleast_1d(np.asarray(raw))
            n_own = ary.ndim - len(lead)
            named = list(dims.get(name) or [])[:n_own]
            defaults = default_dims(name, n_own)
            own = [d if d is not None else defaults[i] for i, d in enumerate(named)] + defaults[len(named):]
            for d, size in zip(lead + own, ary.shape):
                if d not in used:
                    used[d] = np.asarray(coords[d]) if d in coords else np.arange(origin, size + origin)
            data_vars[name] = (lead + own, ary)
        return xr.Dataset(data_vars, coords=used, attrs={**stamp, **extra})

    built: Dict[str, Any] = {}
    for group, (values, warmup) in groups.items():
        sampled = group not in ("observed_data", "constant_data")
        # the run's own attributes (its continuation state among them) once, on the whole result
        extra = group_attrs if group in ("posterior", "sample_stats") else {}
        built[group] = (dataset(values, sampled, extra), dataset(warmup, sampled, {}) if warmup else None)
    return az.InferenceData(**built, save_warmup=any(w is not None for _, w in built.values()), attrs=attrs)


def library_version() -> str:
    from . import __version__

    return __version__


@dataclass
class RunOutput:
    """The kept draws as the result's groups hold them, their positions on the target's scale (for
    the checks), and the state that continues the run."""

    positions: NDArray[np.float64]  # (chain, draw, n_vals)
    draws: RowGroups
    warmup: Optional[RowGroups]
    state: Dict[str, Any]


def _rows_reader(results: List[ChainResult],
                 run_rows: Optional[Dict[str, NDArray[Any]]]) -> Callable[[str, int, int], NDArray[Any]]:
    """Rows a to b of an output for the kept chains: a view of the run's arrays when every chain
    wrote into them and all are kept, else the kept chains' rows gathered."""
    chains = 0 if run_rows is None else run_rows["positions"].shape[0]
    whole = run_rows is not None and [r.chain for r in results] == list(range(chains)) and all(
        r.in_place for r in results)

    def rows_of(name: str, a: int, b: int) -> NDArray[Any]:
        if whole and run_rows is not None:
            return run_rows[name][:, a:b]
        return np.stack([cast(Dict[str, NDArray[Any]], r.buffers)[name][a:b] for r in results])

    return rows_of


def _end_position(result: ChainResult, last_row: int) -> Any:
    """Where a chain ended: its end state's, else (ended by an interrupt) its last kept row's."""
    if result.state is not None:
        return packed(result.state.position)
    if result.stored:
        return None if result.last_position is None else packed(result.last_position)
    return packed(cast(Dict[str, NDArray[Any]], result.buffers)["positions"][last_row])


def _chain_states(results: List[ChainResult], last_row: int) -> List[Dict[str, Any]]:
    """What each chain ended with; a chain ended by an interrupt keeps only its last kept position."""
    states = []
    for r in results:
        end = r.state
        states.append(
            {
                "chain": r.chain,
                "engine": end.engine if end is not None else None,
                "position": _end_position(r, last_row),
                "step_size": float(end.step_size) if end is not None else None,
                "metric": packed_metric(end.metric) if end is not None else None,
                "metric_reason": end.metric_reason if end is not None else "",
                "nan_log_density": int(end.nan_log_density) if end is not None else 0,
                "step_size_restarts": int(end.step_size_restarts) if end is not None else 0,
                "integrator": end.integrator if end is not None else None,
                "integrator_reason": end.integrator_reason if end is not None else "",
                "refined_share": (end.refined_steps / end.macro_steps if end is not None and end.macro_steps else 0.0),
            }
        )
    return states


def run_state(config: EngineConfig, bounds: Optional[Bounds], results: List[ChainResult],
              last_row: int) -> Dict[str, Any]:
    """What continues the run (init=): its seed, metric choice, bounds, and each chain's end."""
    return {
        "seed": config.seed,
        "metric": config.metric,
        "bounds": None if bounds is None else bounds.to_json(),
        # the positions' unbounded scale: 2 measures one-sided maps from zero's image (see Bounds)
        "bounds_map": BOUNDS_MAP,
        "chains": _chain_states(results, last_row),
    }


def assemble(results: List[ChainResult], run_rows: Optional[Dict[str, NDArray[Any]]], config: EngineConfig,
             keep_rows: int, variables: List[Tuple[str, Tuple[int, ...]]], bounds: Optional[Bounds],
             model: Optional[ModelTarget], log_likelihood: bool) -> RunOutput:
    """The kept rows as the result's groups (see row_groups), and the run's continuation state."""
    rows_of = _rows_reader(results, run_rows)
    first = config.first_draw_row
    positions = rows_of("positions", first, first + keep_rows)
    stats = {k: rows_of(k, first, first + keep_rows) for k in STAT_NAMES}
    # read before the positions are put on the bounded scale in place
    state = run_state(config, bounds, results, first + keep_rows - 1)
    chains = tuple(r.chain for r in results)
    finish = model_finish(model)
    pointwise = model.log_likelihood if log_likelihood and model is not None else None
    draws = row_groups(positions, stats, variables, bounds, finish, pointwise, DrawsAt(chains, config.tune, config.seed),
                       config.max_tree_depth, in_place=True)
    warmup = None
    if config.save_warmup and config.tune > 0:
        warmup = row_groups(rows_of("positions", 0, config.tune), {k: rows_of(k, 0, config.tune) for k in STAT_NAMES},
                            variables, bounds, finish, None, DrawsAt(chains, 0, config.seed), config.max_tree_depth,
                            in_place=True)
    return RunOutput(positions, draws, warmup, state)


def run_attributes(sampling_time: float, config: EngineConfig, model: Optional[ModelTarget]) -> Dict[str, Any]:
    """The attributes PyMC's tools read on the posterior and sample_stats groups."""
    attrs: Dict[str, Any] = {
        "sampling_time": sampling_time,
        "tuning_steps": config.tune,
        "inference_library": "orvik_chains",
        "inference_library_version": library_version(),
    }
    if model is not None and model.compile_seconds is not None:
        attrs["compile_time"] = model.compile_seconds
    if model is not None and model.route:
        attrs["model_route"] = model.route
    return attrs


def snapshot(rows: Any, config: EngineConfig, variables: List[Tuple[str, Tuple[int, ...]]], bounds: Optional[Bounds],
             model: Optional[ModelTarget]) -> Any:
    """The draws after warm-up finished so far, copied out of the run's arrays while the chains go on
    writing (rows below a chain's finished count are whole)."""
    run_rows, completed = rows
    # as after an interrupt: the chains and the common length that show the most draws (one chain
    # alone while chains run one after another)
    chains, done = keep_chains([max(0, int(c) - config.tune) for c in completed])
    if not chains or done == 0:
        return None  # no draw after warm-up yet: nothing to show (a model could not even finish it)
    first = config.first_draw_row
    positions = np.array(run_rows["positions"][chains, first : first + done])
    stats = {k: np.array(run_rows[k][chains, first : first + done]) for k in STAT_NAMES}
    draws = row_groups(positions, stats, variables, bounds, model_finish(model), None,
                       DrawsAt(tuple(chains), config.tune, config.seed), config.max_tree_depth, in_place=True)
    state = {"seed": config.seed, "metric": config.metric, "bounds": None, "chains": []}
    return to_output(draws, None, state, model)
