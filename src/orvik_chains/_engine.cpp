// The compiled part of orvik_chains: runs one chain of the NUTS engine on a Python target.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../../mcmc/engine/bounds_transform.hpp"
#include "../../mcmc/engine/draw_moments.hpp"
#include "../../mcmc/engine/metric_estimator.hpp"
#include "../../mcmc/engine/nuts_engine.hpp"
#include "../../orvik/python_calls.hpp"
#include "batched_target.hpp"
#include "engine_records.hpp"

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

namespace {

using orvik_python::compiled_fn_t;
using orvik_python::compiled_role;
using namespace orvik_chains;  // the records: RunSettings, StartRecord, EndState and their converters

// Either one callable returning (log density, gradient), or two callables (gradient first); each
// may be a compiled function, called without the interpreter.
struct python_target_t {
    py::object logp_and_grad;
    py::object log_density;
    py::object grad_log_density;
    compiled_fn_t fused_compiled;
    compiled_fn_t log_density_compiled;
    compiled_fn_t gradient_compiled;

    python_target_t(const py::object& fused, const py::object& ld, const py::object& grad)
        : logp_and_grad(fused.is_none() ? py::object() : fused), log_density(ld.is_none() ? py::object() : ld),
          grad_log_density(grad.is_none() ? py::object() : grad),
          fused_compiled(compiled_fn_t::from(logp_and_grad, compiled_role::fused, "logp_and_grad")),
          log_density_compiled(compiled_fn_t::from(log_density, compiled_role::log_density, "log_density")),
          gradient_compiled(compiled_fn_t::from(grad_log_density, compiled_role::gradient, "grad_log_density"))
    {
    }

    // true when no Python callable is left to call
    bool compiled() const
    {
        return logp_and_grad ? static_cast<bool>(fused_compiled)
                             : static_cast<bool>(log_density_compiled) && static_cast<bool>(gradient_compiled);
    }

    fp_t operator()(const ColVec_t& x, ColVec_t& grad_out) const
    {
        if (logp_and_grad) {
            if (fused_compiled) {
                return fused_compiled.fused(x, grad_out);
            }
            const py::object result = orvik_python::call_with_point(logp_and_grad, x);
            if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) {
                throw std::runtime_error(
                    "logp_and_grad must return a pair (log density, gradient), got an object of type " +
                    std::string(Py_TYPE(result.ptr())->tp_name) +
                    (PyTuple_Check(result.ptr()) ? " of length " + std::to_string(PyTuple_GET_SIZE(result.ptr()))
                                                 : std::string()));
            }
            const fp_t logp = orvik_python::to_log_density(PyTuple_GET_ITEM(result.ptr(), 0), "logp_and_grad");
            orvik_python::to_gradient(PyTuple_GET_ITEM(result.ptr(), 1), x.size(), grad_out, "logp_and_grad");
            return logp;
        }
        if (gradient_compiled) {
            gradient_compiled.gradient(x, grad_out);
        } else {
            orvik_python::to_gradient(orvik_python::call_with_point(grad_log_density, x), x.size(), grad_out,
                                      "grad_log_density");
        }
        if (log_density_compiled) {
            return log_density_compiled.log_density(x);
        }
        return orvik_python::to_log_density(orvik_python::call_with_point(log_density, x), "log_density");
    }
};

// One evaluation, for the checks made before sampling.
py::tuple evaluate(const py::object& logp_and_grad, const py::object& log_density, const py::object& grad_log_density,
                   const ColVec_t& x)
{
    const python_target_t target(logp_and_grad, log_density, grad_log_density);
    ColVec_t grad(x.size());
    const fp_t logp = target(x, grad);
    return py::make_tuple(logp, grad);
}

bool is_compiled(const py::object& logp_and_grad, const py::object& log_density, const py::object& grad_log_density)
{
    return python_target_t(logp_and_grad, log_density, grad_log_density).compiled();
}

// Rows of unbounded values (the engine's scale) on the bounded scale.
py::array_t<double> to_bounded(const mcmc::bounds_transform_t& bounds,
                               const py::array_t<double, py::array::c_style | py::array::forcecast>& unbounded)
{
    if (unbounded.ndim() != 2 || unbounded.shape(1) != bounds.size()) {
        throw py::value_error("to_bounded: rows of " + std::to_string(bounds.size()) + " values expected");
    }
    py::array_t<double> rows({unbounded.shape(0), unbounded.shape(1)});
    const auto n = static_cast<Eigen::Index>(rows.shape(1));
    ColVec_t y(n);
    ColVec_t x(n);
    const double* in = unbounded.data();
    double* out = rows.mutable_data();
    for (py::ssize_t r = 0; r < rows.shape(0); ++r) {
        std::copy(in + r * n, in + (r + 1) * n, y.data());
        bounds.to_bounded(y, x);
        std::copy(x.data(), x.data() + n, out + r * n);
    }
    return rows;
}

ColVec_t to_unbounded(const mcmc::bounds_transform_t& bounds, const ColVec_t& x)
{
    try {
        return bounds.to_unbounded(x);
    } catch (const std::invalid_argument& err) {
        throw py::value_error(err.what());
    }
}

template <class T>
T* buffer(const py::dict& buffers, const char* name, const py::ssize_t rows, const py::ssize_t cols)
{
    if (!buffers.contains(name)) {
        throw std::invalid_argument(std::string("missing output buffer ") + name);
    }
    auto arr = py::cast<py::array>(buffers[name]);
    const bool shape_ok = cols == 0 ? (arr.ndim() == 1 && arr.shape(0) == rows)
                                    : (arr.ndim() == 2 && arr.shape(0) == rows && arr.shape(1) == cols);
    if (!shape_ok || !arr.dtype().is(py::dtype::of<T>()) || !(arr.flags() & py::array::c_style) || !arr.writeable()) {
        throw std::invalid_argument(std::string("output buffer ") + name + " has the wrong shape, type or layout");
    }
    return static_cast<T*>(arr.mutable_data());
}
// The caller's buffers as the engine writes them: one array per output, rows of one chain.
mcmc::nuts_chain_buffers_t buffers_from(const py::dict& buffers, const run_settings_t& config, const py::ssize_t n_vals,
                                        const std::size_t block_rows)
{
    const auto n_rows = static_cast<py::ssize_t>(block_rows > 0 ? block_rows : config.n_rows);
    mcmc::nuts_chain_buffers_t out;
    out.positions = buffer<double>(buffers, "positions", n_rows, n_vals);
    out.lp = buffer<double>(buffers, "lp", n_rows, 0);
    out.acceptance_rate = buffer<double>(buffers, "acceptance_rate", n_rows, 0);
    out.step_size = buffer<double>(buffers, "step_size", n_rows, 0);
    out.energy = buffer<double>(buffers, "energy", n_rows, 0);
    out.energy_error = buffer<double>(buffers, "energy_error", n_rows, 0);
    out.max_energy_error = buffer<double>(buffers, "max_energy_error", n_rows, 0);
    out.seconds = buffer<double>(buffers, "perf_counter_diff", n_rows, 0);
    out.tree_depth = buffer<std::int64_t>(buffers, "tree_depth", n_rows, 0);
    out.n_steps = buffer<std::int64_t>(buffers, "n_steps", n_rows, 0);
    out.diverging = reinterpret_cast<std::uint8_t*>(buffer<bool>(buffers, "diverging", n_rows, 0));
    out.first_row = config.first_stored_iteration;
    out.block_rows = block_rows;
    return out;
}

// The flush callable (or None) as the engine's, taking the interpreter lock for the call when the
// chain runs without it.
std::function<void(std::size_t, std::size_t)> flush_from(const py::object& flush, const bool lock_released)
{
    if (flush.is_none()) {
        return nullptr;
    }
    return [&flush, lock_released](const std::size_t first, const std::size_t n) {
        if (lock_released) {
            py::gil_scoped_acquire gil;
            flush(first, n);
        } else {
            flush(first, n);
        }
    };
}

// The progress callable (or None) as the engine's report, taking the interpreter lock for the call
// when the chain runs without it.
mcmc::nuts_progress_fn_t progress_from(const py::object& progress, const bool lock_released)
{
    if (progress.is_none()) {
        return nullptr;
    }
    return [&progress, lock_released](const mcmc::nuts_progress_t& p) {
        const auto call = [&] { progress(p.finished, p.tuning, p.divergences, p.step_size, p.mean_steps); };
        if (lock_released) {
            py::gil_scoped_acquire gil;
            call();
        } else {
            call();
        }
    };
}

// A point for a message: its first values, in full precision.
std::string point_text(const ColVec_t& x)
{
    std::ostringstream out;
    out.precision(17);
    out << "[";
    const Eigen::Index shown = std::min<Eigen::Index>(x.size(), 8);
    for (Eigen::Index i = 0; i < shown; ++i) {
        out << (i ? ", " : "") << x(i);
    }
    out << (shown < x.size() ? ", ...]" : "]");
    return out.str();
}

using orvik_chains::batched_target_t;

// target: (logp_and_grad, log_density, grad_log_density), or a batched target shared by the chains
// of this run in threads, in which this chain evaluates in the row of its number
// flush: None, or flush(first, n) called with every whole block of rows when the buffers hold a
// block (block_rows > 0) rather than the whole run
// stop_cell: None, or one int8 another thread or process sets to stop the chain: it is read after
// every call of the target, so a trajectory of slow calls stops at its next step, not its end
end_state_t run_chain(const py::object& target_fns, const run_settings_t& config, const start_record_t& start,
                   const py::dict& buffers, py::array_t<std::int64_t> completed_out, const py::object& progress,
                   const py::object& flush, const std::size_t block_rows, const double flush_seconds,
                   const py::object& stop_cell)
{
    chain_start_t begin = start_from(start, config.seed);
    const std::uint64_t chain = begin.chain;
    const ColVec_t& x0 = begin.state.position;
    std::shared_ptr<batched_target_t> batch;
    std::unique_ptr<python_target_t> target;
    if (py::isinstance<batched_target_t>(target_fns)) {
        batch = py::cast<std::shared_ptr<batched_target_t>>(target_fns);
        if (chain >= batch->slots() || static_cast<std::size_t>(x0.size()) != batch->size()) {
            throw std::invalid_argument("chain " + std::to_string(chain) + " with " + std::to_string(x0.size()) +
                                        " values does not fit a batched target of " + std::to_string(batch->slots()) +
                                        " rows of " + std::to_string(batch->size()));
        }
    } else {
        const auto fns = py::cast<py::tuple>(target_fns);
        if (fns.size() != 3) {
            throw std::invalid_argument("target must be (logp_and_grad, log_density, grad_log_density)");
        }
        target = std::make_unique<python_target_t>(fns[0], fns[1], fns[2]);
    }
    // a batched target takes the interpreter lock once per round, for all chains
    const bool release_gil = batch || target->compiled();
    orvik_python::signal_watch_t signals;
    const volatile std::int8_t* stop = nullptr;
    py::array_t<std::int8_t> stop_array;
    if (!stop_cell.is_none()) {
        stop_array = py::cast<py::array_t<std::int8_t>>(stop_cell);
        if (stop_array.size() != 1 || !(stop_array.flags() & py::array::c_style)) {
            throw std::invalid_argument("stop_cell must be one int8");
        }
        stop = stop_array.data();
    }
    struct chain_stopped_t {};
    // A log density of NaN is a failed point, as -inf is, but counted: the result reports it. +inf
    // is a fault of the model (no density is infinite on a region), refused naming the point.
    std::size_t nan_points = 0;
    // with bounds the chain moves on the unbounded scale; the target sees bounded values
    const mcmc::fused_target_fn_t fused = mcmc::with_bounds(
        [&target, &batch, &signals, &nan_points, stop, release_gil, chain](const ColVec_t& x, ColVec_t& grad, void*) {
            const fp_t value = batch ? batch->evaluate(chain, x, grad) : (*target)(x, grad);
            if (stop && *stop) {
                throw chain_stopped_t{};  // the unfinished iteration's row is not kept
            }
            if (release_gil) {
                signals.tick();
            }
            if (!(value < std::numeric_limits<fp_t>::infinity())) {
                if (std::isnan(value)) {
                    ++nan_points;
                } else {
                    throw std::domain_error("the log density is +inf at " + point_text(x) + " (chain " +
                                            std::to_string(chain) + "): a log density must be finite or -inf there");
                }
            }
            return value;
        },
        config.bounds);

    mcmc::nuts_engine_settings_t settings = config.engine;
    // the automatic metric's cost model: a call through the interpreter, or compiled code
    settings.seconds_per_call = mcmc::modelled_seconds_per_call(x0.size(), !(target && target->compiled()));
    if (flush.is_none() != (block_rows == 0)) {
        throw std::invalid_argument("run_chain: give flush and block_rows together");
    }
    mcmc::nuts_chain_buffers_t out = buffers_from(buffers, config, static_cast<py::ssize_t>(x0.size()), block_rows);
    out.flush = flush_from(flush, release_gil);
    out.flush_seconds = flush_seconds;
    if (completed_out.size() != 1) {
        throw std::invalid_argument("completed must hold one element");
    }
    const mcmc::nuts_progress_fn_t report = progress_from(progress, release_gil);

    // the engine counts finished iterations straight into the caller's counter, so that a parent
    // reading this chain's rows from shared memory after ending its process knows how many are whole
    static_assert(sizeof(std::size_t) == sizeof(std::int64_t), "the counter is read as int64");
    std::int64_t* completed_ptr = completed_out.mutable_data();
    *completed_ptr = 0;
    std::size_t& completed = *reinterpret_cast<std::size_t*>(completed_ptr);
    try {
        orvik_python::run_released_if(release_gil, [&] {
            if (batch) {
                // leaves before the interpreter lock is taken back: leaving may run the others' round
                const orvik_chains::batch_membership_t member(*batch, chain);
                mcmc::run_nuts_chain(fused, nullptr, settings, begin.state, out, completed, report);
            } else {
                mcmc::run_nuts_chain(fused, nullptr, settings, begin.state, out, completed, report);
            }
        });
    } catch (const chain_stopped_t&) {
        // as Ctrl-C would end it: the caller keeps the finished rows
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    return end_state_of(begin.state, nan_points);
}

// The convergence screen's one pass over (chain, draw, p) draws, without the GIL.
py::dict draw_moments(py::array_t<double> draws)
{
    if (draws.ndim() != 3 || (draws.shape(2) > 1 && draws.strides(2) != sizeof(double)) ||
        draws.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
        draws.strides(1) % static_cast<py::ssize_t>(sizeof(double)) != 0 || draws.strides(0) < 0 ||
        draws.strides(1) < 0) {
        throw std::invalid_argument("draws must be (chain, draw, parameter), each draw's values contiguous");
    }
    const auto chains = static_cast<std::size_t>(draws.shape(0));
    const auto per_chain = static_cast<std::size_t>(draws.shape(1));
    const auto p = static_cast<std::size_t>(draws.shape(2));
    const auto chain_stride = static_cast<std::size_t>(draws.strides(0)) / sizeof(double);
    const auto draw_stride = static_cast<std::size_t>(draws.strides(1)) / sizeof(double);
    mcmc::draw_moments_t moments;
    {
        py::gil_scoped_release unlocked;
        moments = mcmc::draw_moments(draws.data(), chains, per_chain, p, chain_stride, draw_stride);
    }
    py::dict out;
    out["half_length"] = moments.half_length;
    out["batch_size"] = moments.batch_size;
    out["batches"] = moments.batches;
    out["shifts"] = py::cast(std::move(moments.shifts));
    out["sums"] = py::cast(std::move(moments.sums));
    out["squares"] = py::cast(std::move(moments.squares));
    out["batch_sums"] = py::cast(std::move(moments.batch_sums));
    out["low"] = py::cast(std::move(moments.low));
    out["high"] = py::cast(std::move(moments.high));
    return out;
}

// Whether this CPU, and its operating system, runs AVX2 and FMA code: where it does, the package
// loads the engine built for them.
bool cpu_runs_avx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace

// one source, built as the portable module and as the AVX2 one
#ifndef ORVIK_ENGINE_MODULE
#define ORVIK_ENGINE_MODULE _engine_portable
#endif

PYBIND11_MODULE(ORVIK_ENGINE_MODULE, m)
{
    m.doc() = "Compiled NUTS engine of orvik_chains (internal; use orvik_chains.sample).";
    m.def("cpu_runs_avx2", &cpu_runs_avx2);
    m.def("metric_names", &metric_names);
    m.def("integrator_names", &integrator_names);
    py::class_<run_settings_t>(m, "RunSettings", py::module_local())
        .def(py::init(&make_run_settings), py::arg("tune"), py::arg("draws"), py::arg("target_accept"),
             py::arg("max_tree_depth"), py::arg("metric"), py::arg("max_rank"), py::arg("schedule"), py::arg("seed"),
             py::arg("n_rows"), py::arg("first_stored_iteration"), py::arg("lower"), py::arg("upper"),
             py::arg("integrator") = "auto", py::arg("max_energy_range") = mcmc::step_refinement_t().max_energy_range)
        .def(py::pickle(&run_settings_state, &run_settings_from_state));
    py::class_<end_state_t>(m, "EndState", py::module_local())
        .def_readonly("engine", &end_state_t::engine)
        .def_readonly("position", &end_state_t::position)
        .def_readonly("step_size", &end_state_t::step_size)
        .def_readonly("metric", &end_state_t::metric)
        .def_readonly("metric_reason", &end_state_t::metric_reason)
        .def_readonly("step_size_restarts", &end_state_t::step_size_restarts)
        .def_readonly("nan_log_density", &end_state_t::nan_log_density)
        .def_readonly("integrator", &end_state_t::integrator)
        .def_readonly("integrator_reason", &end_state_t::integrator_reason)
        .def_readonly("macro_steps", &end_state_t::macro_steps)
        .def_readonly("refined_steps", &end_state_t::refined_steps)
        .def(py::pickle(&end_state_state, &end_state_from_state));
    py::class_<start_record_t>(m, "StartRecord", py::module_local())
        .def(py::init(&make_start_record), py::arg("chain"), py::arg("position"), py::arg("engine"),
             py::arg("step_size"), py::arg("metric"), py::arg("metric_reason"), py::arg("integrator") = "",
             py::arg("integrator_reason") = "")
        .def(py::pickle(&start_record_state, &start_record_from_state));
    m.def("run_chain", &run_chain, py::arg("target"), py::arg("config"), py::arg("start"), py::arg("buffers"),
          py::arg("completed"), py::arg("progress"), py::arg("flush") = py::none(), py::arg("block_rows") = 0,
          py::arg("flush_seconds") = 0.0, py::arg("stop_cell") = py::none());
    // module-local types: the portable and the AVX2 build bind the same C++ types, and a process
    // loads both (the portable one says whether the CPU runs the other)
    py::class_<batched_target_t, std::shared_ptr<batched_target_t>>(m, "Batch", py::module_local())
        .def(py::init<py::object, std::size_t, std::size_t>(), py::arg("fn"), py::arg("slots"), py::arg("size"));
    m.def("evaluate", &evaluate, py::arg("logp_and_grad"), py::arg("log_density"), py::arg("grad_log_density"),
          py::arg("x"));
    // bounds built once per run and kept by the Python Bounds that made them
    py::class_<mcmc::bounds_transform_t>(m, "BoundsTransform", py::module_local())
        .def(py::init(&bounds_of), py::arg("lower"), py::arg("upper"))
        .def("to_bounded", &to_bounded, py::arg("unbounded"))
        .def("to_unbounded", &to_unbounded, py::arg("x"))
        .def("log_offsets", &mcmc::bounds_transform_t::log_offsets);
    m.def("draw_moments", &draw_moments, py::arg("draws"));
    m.def("is_compiled", &is_compiled, py::arg("logp_and_grad"), py::arg("log_density"),
          py::arg("grad_log_density"));
}
