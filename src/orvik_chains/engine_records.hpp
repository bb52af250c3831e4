// The records the engine binding takes and gives: a run's settings, a chain's start and its end
// state, and the metric's stored form, each made by one converter and pickled to worker processes.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../../mcmc/engine/bounds_transform.hpp"
#include "../../mcmc/engine/nuts_engine.hpp"
#include "../../orvik/python_calls.hpp"

namespace orvik_chains {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// config.lower / config.upper (None: no bounds) as a transform; malformed pairs are a ValueError
inline mcmc::bounds_transform_t bounds_of(const py::object& lower, const py::object& upper)
{
    // The default transform is used only when both sides are None. With one side given, both go to
    // the casts below.
    if (lower.is_none() && upper.is_none()) {
        return mcmc::bounds_transform_t();
    }
    // Only std::invalid_argument is turned into a ValueError here. A value that cannot be
    // converted to a vector raises pybind11's cast_error, which is a runtime_error and passes
    // through unchanged.
    try {
        return mcmc::bounds_transform_t(py::cast<ColVec_t>(lower), py::cast<ColVec_t>(upper));
    } catch (const std::invalid_argument& err) {
        throw py::value_error(err.what());
    }
}


// Looks the name up by exact, case-sensitive comparison in the table that metric_names lists. An
// unknown name throws std::invalid_argument, which pybind11 shows to Python as a ValueError.
inline mcmc::nuts_metric_t metric_from(const std::string& name)
{
    for (const auto& [text, metric] : mcmc::nuts_metric_names) {
        if (name == text) {
            return metric;
        }
    }
    throw std::invalid_argument("unknown metric " + name);
}

// Builds the names from the same table metric_from searches, in table order, so the list offered
// to Python cannot drift from what is accepted.
inline py::tuple metric_names()
{
    py::list out;
    for (const auto& entry : mcmc::nuts_metric_names) {
        out.append(entry.first);
    }
    return py::tuple(out);
}

// "" (a chain that has not decided: automatic) or one of nuts_integrator_names
inline mcmc::nuts_integrator_t integrator_from(const std::string& name)
{
    // Handled before the search, since the empty string stands for "undecided" in a start record.
    // Run settings do not accept it: make_run_settings turns it away afterwards.
    if (name.empty()) {
        return mcmc::nuts_integrator_t::automatic;
    }
    for (const auto& [text, integrator] : mcmc::nuts_integrator_names) {
        if (name == text) {
            return integrator;
        }
    }
    throw py::value_error("unknown integrator " + name);
}

// The reverse of integrator_from. A value that has no table entry gives "", which integrator_from
// would read back as automatic.
inline std::string integrator_name(const mcmc::nuts_integrator_t integrator)
{
    for (const auto& [text, value] : mcmc::nuts_integrator_names) {
        if (value == integrator) {
            return text;
        }
    }
    return "";
}

inline py::tuple integrator_names()
{
    py::list out;
    for (const auto& entry : mcmc::nuts_integrator_names) {
        out.append(entry.first);
    }
    return py::tuple(out);
}

// What every chain of a run shares, as the engine takes it: made once per run from the package's
// EngineConfig (its engine_settings), typed field by field, and pickled to worker processes.
struct run_settings_t
{
    mcmc::nuts_engine_settings_t engine;
    std::string metric_name;  // the name it was given (kept for pickling)
    std::string integrator_name = "auto";
    std::uint64_t seed = 0;
    std::size_t n_rows = 0;                  // rows a chain stores: kept warm-up, then draws
    std::size_t first_stored_iteration = 0;  // the iteration in row 0
    // The bounds as Python gave them, kept because the pickled state carries these and not the
    // transform. Copying or destroying the struct changes Python reference counts, so it needs the
    // interpreter lock.
    py::object lower = py::none(), upper = py::none();
    // Derived from lower and upper by bounds_of, and rebuilt from them on unpickling.
    mcmc::bounds_transform_t bounds;
};

// schedule: None, or (collect_from, updates, switches, metric_end, settle_from, early_max_depth, probe_every)
inline run_settings_t make_run_settings(std::size_t tune, std::size_t draws, fp_t target_accept, std::size_t max_tree_depth,
                                 const std::string& metric, std::size_t max_rank, const py::object& schedule,
                                 std::uint64_t seed, std::size_t n_rows, std::size_t first_stored_iteration,
                                 const py::object& lower, const py::object& upper, const std::string& integrator,
                                 const fp_t max_energy_range)
{
    // Both the Python constructor and unpickling come through here, so a worker process repeats
    // the same checks and derives the same fields as the parent.
    run_settings_t out;
    mcmc::nuts_engine_settings_t& settings = out.engine;
    settings.n_tune = tune;
    settings.n_draws = draws;
    settings.target_accept = target_accept;
    settings.max_tree_depth = max_tree_depth;
    settings.metric = metric_from(metric);
    settings.max_rank = max_rank;
    // With None the custom_schedule flag is left as the engine settings default it, and
    // schedule_of tests that flag to decide whether to give None back.
    if (!schedule.is_none()) {
        // The cast needs exactly seven items. Five of them are plain counts of one type, so
        // swapping two would compile and run with the wrong meaning; the order has to match the
        // tie below and schedule_of.
        const auto s = py::cast<std::tuple<std::size_t, std::vector<std::size_t>, std::vector<std::size_t>, std::size_t,
                                           std::size_t, std::size_t, std::size_t>>(schedule);
        settings.custom_schedule = true;
        // The tuple does not carry the warm-up length, so it is copied from tune to keep the
        // schedule and the settings in agreement.
        settings.schedule.n_tune = tune;
        std::tie(settings.schedule.collect_from, settings.schedule.updates, settings.schedule.switches,
                 settings.schedule.metric_end, settings.schedule.settle_from, settings.schedule.early_max_depth,
                 settings.schedule.probe_every) = s;
    }
    out.metric_name = metric;
    settings.integrator = integrator_from(integrator);
    // integrator_from maps "" to automatic for undecided chains, but a run must name its choice:
    // "" arrives here as automatic, differs from "auto" and is refused, while "auto" itself
    // passes.
    if (settings.integrator == mcmc::nuts_integrator_t::automatic && integrator != "auto") {
        throw py::value_error("unknown integrator " + integrator);
    }
    out.integrator_name = integrator;
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // +inf passes.
    if (!(max_energy_range > 0.0)) {
        throw py::value_error("max_energy_range must be positive");
    }
    settings.refinement.max_energy_range = max_energy_range;
    out.seed = seed;
    out.n_rows = n_rows;
    out.first_stored_iteration = first_stored_iteration;
    out.lower = lower;
    out.upper = upper;
    out.bounds = bounds_of(lower, upper);
    return out;
}

// Turns the stored schedule back into the tuple make_run_settings takes. Its n_tune is left out
// because the run's tune supplies it again.
inline py::object schedule_of(const run_settings_t& r)
{
    if (!r.engine.custom_schedule) {
        return py::none();
    }
    const auto& s = r.engine.schedule;
    return py::make_tuple(s.collect_from, s.updates, s.switches, s.metric_end, s.settle_from, s.early_max_depth,
                          s.probe_every);
}

// The items follow the parameter order of make_run_settings. The metric and integrator travel as
// names, and the bounds as their original objects, so everything derived is worked out anew on the
// other side.
inline py::tuple run_settings_state(const run_settings_t& r)
{
    const auto& e = r.engine;
    return py::make_tuple(e.n_tune, e.n_draws, e.target_accept, e.max_tree_depth, r.metric_name, e.max_rank,
                          schedule_of(r), r.seed, r.n_rows, r.first_stored_iteration, r.lower, r.upper,
                          r.integrator_name, e.refinement.max_energy_range);
}

inline run_settings_t run_settings_from_state(const py::tuple& t)
{
    // A new setting has to be added to the state tuple, to this count and to the call below
    // together.
    if (t.size() != 14) {
        throw std::runtime_error("RunSettings: a pickled state must hold 14 items");
    }
    // Items 6, 10 and 11 (schedule, lower, upper) are passed on as objects because each may be
    // None.
    return make_run_settings(t[0].cast<std::size_t>(), t[1].cast<std::size_t>(), t[2].cast<fp_t>(),
                             t[3].cast<std::size_t>(), t[4].cast<std::string>(), t[5].cast<std::size_t>(), t[6],
                             t[7].cast<std::uint64_t>(), t[8].cast<std::size_t>(), t[9].cast<std::size_t>(), t[10],
                             t[11], t[12].cast<std::string>(), t[13].cast<fp_t>());
}

// A stored metric: {"kind": ..., "diag": [...], "dense": [[...]], "vectors": [[...]], "values": [...]}
inline mcmc::metric_t metric_of(const py::object& stored, const Eigen::Index n)
{
    // Returns before the size check at the end, so a missing metric is a default-constructed one,
    // not tied to n.
    if (stored.is_none()) {
        return mcmc::metric_t();
    }
    const auto d = py::cast<py::dict>(stored);
    const std::string kind = py::cast<std::string>(d["kind"]);
    mcmc::metric_t metric;
    // An identity record stores no arrays, so its size can only come from n. The other kinds take
    // theirs from the stored arrays and are compared with n below.
    if (kind == "identity") {
        metric = mcmc::metric_t::identity(n);
    } else if (kind == "diag") {
        metric = mcmc::metric_t::diagonal(py::cast<ColVec_t>(d["diag"]));
    } else if (kind == "dense" && d.contains("vectors")) {
        // This case must be tested before plain dense: metric_record writes both "dense" and
        // "vectors" for a factored metric, and the plain branch would drop the factors. The
        // "dense" entry is not read here.
        metric = mcmc::metric_t::dense_factored(py::cast<ColVec_t>(d["diag"]), py::cast<Mat_t>(d["vectors"]),
                                                py::cast<ColVec_t>(d["values"]));
    } else if (kind == "dense") {
        metric = mcmc::metric_t::dense(py::cast<Mat_t>(d["dense"]));
    } else if (kind == "low_rank") {
        metric = mcmc::metric_t::low_rank(py::cast<ColVec_t>(d["diag"]), py::cast<Mat_t>(d["vectors"]),
                                          py::cast<ColVec_t>(d["values"]));
    } else {
        throw std::invalid_argument("unknown stored metric kind " + kind);
    }
    // Catches a metric kept from a model of another dimension, for example a diagonal of 3 values
    // given with a position of 4, before the engine multiplies with it.
    if (metric.size() != n) {
        throw std::invalid_argument("the stored metric has size " + std::to_string(metric.size()) +
                                    " but the parameter vector has " + std::to_string(n) + " values");
    }
    return metric;
}

// Writes the form metric_of reads. An identity gives only its kind; diag adds "diag"; low_rank
// adds "diag", "vectors" and "values"; an unfactored dense metric adds "dense"; a factored dense
// one has all of these entries.
inline py::dict metric_record(const mcmc::metric_t& metric)
{
    py::dict d;
    d["kind"] = mcmc::metric_kind_name(metric.kind());
    const bool factored = metric.factored();
    if (metric.kind() == mcmc::metric_kind_t::diag || metric.kind() == mcmc::metric_kind_t::low_rank || factored) {
        d["diag"] = metric.diagonal_part();
    }
    if (metric.kind() == mcmc::metric_kind_t::dense) {
        d["dense"] = metric.dense_part();
    }
    if (metric.kind() == mcmc::metric_kind_t::low_rank || factored) {
        d["vectors"] = metric.vectors();
        d["values"] = metric.values();
    }
    return d;
}

// Pairs the chain's number, which selects its row in a batched target, with the state that
// run_chain hands to the engine and then reads back through end_state_of.
struct chain_start_t {
    std::uint64_t chain = 0;
    mcmc::nuts_chain_state_t state;
};

// Where one chain starts, as the engine takes it: made once per chain from the package's ChainStart
// (its engine_start), checked as it is made, typed field by field, and pickled to worker processes.
struct start_record_t
{
    std::uint64_t chain = 0;
    // Handed to the engine unchanged, so with bounds these are values on the unbounded scale. Its
    // length is the size the metric must have.
    ColVec_t position;
    std::string engine_text;  // "" for a fresh stream from the run's seed
    // Parsed from engine_text; start_from ignores it when that text is empty.
    mcmc::rand_engine_t engine;
    fp_t step_size = 1.0;
    py::object metric_record = py::none();  // as stored (kept for pickling)
    // Built from metric_record by metric_of, so the two must be set together.
    mcmc::metric_t metric;
    std::string metric_reason;
    std::string integrator;  // "" for a chain that has not decided
    std::string integrator_reason;
};

inline start_record_t make_start_record(const std::uint64_t chain, const ColVec_t& position, const std::string& engine_text,
                                 const fp_t step_size, const py::object& metric, const std::string& metric_reason,
                                 const std::string& integrator, const std::string& integrator_reason)
{
    // Used by the Python constructor and by unpickling alike, so a bad start is refused with its
    // chain's number before any sampling begins.
    start_record_t out;
    out.chain = chain;
    out.position = position;
    out.engine_text = engine_text;
    if (!engine_text.empty()) {
        orvik_python::read_engine_text(engine_text, out.engine, "init: the random engine state of chain " +
                                                                     std::to_string(chain));
    }
    out.step_size = step_size;
    // Two tests are needed: the negated comparison refuses NaN, zero and negative values, and
    // isfinite refuses +inf, which is greater than zero.
    if (!(step_size > 0.0) || !std::isfinite(step_size)) {
        throw py::value_error("init: the step size of chain " + std::to_string(chain) + " must be positive and finite");
    }
    out.metric_record = metric;
    out.metric = metric_of(metric, position.size());
    out.metric_reason = metric_reason;
    const std::string leapfrog = integrator_name(mcmc::nuts_integrator_t::leapfrog);
    const std::string adaptive = integrator_name(mcmc::nuts_integrator_t::adaptive);
    // "auto" is refused although integrator_from knows it: a record holds either nothing or the
    // integrator a chain settled on.
    if (!integrator.empty() && integrator != leapfrog && integrator != adaptive) {
        throw py::value_error("init: chain " + std::to_string(chain) + " records the integrator '" + integrator +
                              "'; a finished chain used '" + leapfrog + "' or '" + adaptive + "'");
    }
    out.integrator = integrator;
    out.integrator_reason = integrator_reason;
    return out;
}

// The parsed random engine and the built metric are left out; their text and stored record are
// enough for make_start_record to recreate them.
inline py::tuple start_record_state(const start_record_t& r)
{
    return py::make_tuple(r.chain, r.position, r.engine_text, r.step_size, r.metric_record, r.metric_reason,
                          r.integrator, r.integrator_reason);
}

inline start_record_t start_record_from_state(const py::tuple& t)
{
    if (t.size() != 8) {
        throw std::runtime_error("StartRecord: a pickled state must hold 8 items");
    }
    return make_start_record(t[0].cast<std::uint64_t>(), t[1].cast<ColVec_t>(), t[2].cast<std::string>(),
                             t[3].cast<fp_t>(), t[4], t[5].cast<std::string>(),
                             t[6].cast<std::string>(), t[7].cast<std::string>());
}

// Copies out of the record, which stays unchanged and can start the same chain again. The seed
// matters only when the record has no engine text; otherwise the saved stream continues.
inline chain_start_t start_from(const start_record_t& start, const std::uint64_t seed)
{
    chain_start_t out;
    out.chain = start.chain;
    if (start.engine_text.empty()) {
        // every chain its own stream, from the seed and the chain's number alone
        std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                          static_cast<std::uint32_t>(out.chain), static_cast<std::uint32_t>(out.chain >> 32)};
        // seed_seq keeps 32 bits of each value, so both 64-bit numbers are split into halves. Seed
        // 4294967301 (2^32 + 5) with chain 2 gives the words 5, 1, 2, 0; without the high half it
        // would share its stream with seed 5.
        out.state.rand_engine.seed(seq);
    } else {
        out.state.rand_engine = start.engine;
    }
    out.state.position = start.position;
    out.state.step_size = start.step_size;
    out.state.metric = start.metric;
    out.state.metric_reason = start.metric_reason;
    // An empty name becomes automatic, leaving the choice to the engine.
    out.state.integrator = integrator_from(start.integrator);
    out.state.integrator_reason = start.integrator_reason;
    return out;
}

// What a chain ended with, as the package keeps it (its continuation state): the engine's stream
// as text, position, step size, the metric's record, why the metric was chosen, and the counts of
// step-size searches made afresh and of NaN log densities met. Pickled back from worker processes.
struct end_state_t
{
    std::string engine;
    ColVec_t position;
    fp_t step_size = 1.0;
    // The dict made by metric_record, which metric_of accepts when the chain is continued.
    py::object metric = py::none();
    std::string metric_reason;
    std::size_t step_size_restarts = 0;
    std::size_t nan_log_density = 0;
    std::string integrator;  // in use: "leapfrog" or "adaptive"
    std::string integrator_reason;
    std::size_t macro_steps = 0, refined_steps = 0;  // the draws' trajectories' points, and how many refined
};

// Builds Python objects for the metric, so it needs the interpreter lock; run_chain calls it after
// the section that may run without the lock.
inline end_state_t end_state_of(const mcmc::nuts_chain_state_t& state, const std::size_t nan_log_density)
{
    std::ostringstream engine_out;
    engine_out << state.rand_engine;
    // The values are matched to the members by position. Neighbours such as step_size_restarts and
    // nan_log_density have the same type, so a change in the declaration order must be repeated
    // here and in end_state_from_state.
    return {engine_out.str(), state.position,         state.step_size,  metric_record(state.metric),
            state.metric_reason, state.step_size_restarts, nan_log_density,
            integrator_name(state.integrator), state.integrator_reason, state.macro_steps, state.refined_steps};
}

inline py::tuple end_state_state(const end_state_t& e)
{
    return py::make_tuple(e.engine, e.position, e.step_size, e.metric, e.metric_reason, e.step_size_restarts,
                          e.nan_log_density, e.integrator, e.integrator_reason, e.macro_steps, e.refined_steps);
}

inline end_state_t end_state_from_state(const py::tuple& t)
{
    if (t.size() != 11) {
        throw std::runtime_error("EndState: a pickled state must hold 11 items");
    }
    // Fills the members directly, with no checks on the values. They are checked when they are
    // used to make a StartRecord for a continued chain.
    return {t[0].cast<std::string>(), t[1].cast<ColVec_t>(), t[2].cast<fp_t>(),       t[3],
            t[4].cast<std::string>(), t[5].cast<std::size_t>(), t[6].cast<std::size_t>(), t[7].cast<std::string>(),
            t[8].cast<std::string>(), t[9].cast<std::size_t>(), t[10].cast<std::size_t>()};
}

}  // namespace orvik_chains
