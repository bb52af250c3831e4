// The compiled part of orvik_chains: runs one chain of the NUTS engine on a Python target.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../../mcmc/nuts_engine.hpp"
#include "../../orvik/python_calls.hpp"

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

namespace {

using orvik_python::compiled_fn_t;
using orvik_python::compiled_role;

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

mcmc::nuts_metric_t metric_from(const std::string& name)
{
    if (name == "diag") {
        return mcmc::nuts_metric_t::diag;
    }
    if (name == "diag_grad") {
        return mcmc::nuts_metric_t::diag_grad;
    }
    if (name == "dense") {
        return mcmc::nuts_metric_t::dense;
    }
    if (name == "identity") {
        return mcmc::nuts_metric_t::identity;
    }
    throw std::invalid_argument("unknown metric " + name);
}

py::dict run_chain(const py::object& logp_and_grad, const py::object& log_density, const py::object& grad_log_density,
                   const ColVec_t& x0, const std::string& engine_text, const std::uint64_t seed,
                   const std::uint64_t chain, const fp_t step_size, const py::object& inv_metric,
                   const std::size_t n_tune, const std::size_t n_draws, const fp_t target_accept,
                   const std::size_t max_tree_depth, const std::string& metric,
                   const std::tuple<std::size_t, std::size_t, std::size_t>& windows, const py::dict& buffers,
                   py::array_t<std::int64_t> completed_out, const py::object& progress)
{
    const python_target_t target(logp_and_grad, log_density, grad_log_density);
    const bool release_gil = target.compiled();
    orvik_python::signal_watch_t signals;
    const mcmc::fused_target_fn_t fused = [&target, &signals, release_gil](const ColVec_t& x, ColVec_t& grad, void*) {
        const fp_t value = target(x, grad);
        if (release_gil) {
            signals.tick();
        }
        return value;
    };

    mcmc::nuts_engine_settings_t settings;
    settings.n_tune = n_tune;
    settings.n_draws = n_draws;
    settings.target_accept = target_accept;
    settings.max_tree_depth = max_tree_depth;
    settings.metric = metric_from(metric);
    std::tie(settings.init_buffer, settings.base_window, settings.term_buffer) = windows;

    mcmc::nuts_chain_state_t state;
    if (engine_text.empty()) {
        // every chain its own stream, from the seed and the chain's number alone
        std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                          static_cast<std::uint32_t>(chain), static_cast<std::uint32_t>(chain >> 32)};
        state.rand_engine.seed(seq);
    } else {
        std::istringstream ss(engine_text);
        ss >> state.rand_engine;
        if (ss.fail()) {
            throw std::invalid_argument("the engine state to continue from is malformed");
        }
    }
    state.position = x0;
    state.step_size = step_size;
    if (!inv_metric.is_none()) {
        const auto arr = py::cast<py::array_t<double, py::array::forcecast>>(inv_metric);
        if (arr.ndim() == 1) {
            state.inv_metric_diag = py::cast<ColVec_t>(arr);
        } else {
            state.inv_metric_dense = py::cast<Mat_t>(arr);
        }
    }

    const auto n_rows = static_cast<py::ssize_t>(n_tune + n_draws);
    const auto n_vals = static_cast<py::ssize_t>(x0.size());
    mcmc::nuts_chain_buffers_t out;
    out.positions = buffer<double>(buffers, "positions", n_rows, n_vals);
    out.lp = buffer<double>(buffers, "lp", n_rows, 0);
    out.acceptance_rate = buffer<double>(buffers, "acceptance_rate", n_rows, 0);
    out.step_size = buffer<double>(buffers, "step_size", n_rows, 0);
    out.energy = buffer<double>(buffers, "energy", n_rows, 0);
    out.tree_depth = buffer<std::int64_t>(buffers, "tree_depth", n_rows, 0);
    out.n_steps = buffer<std::int64_t>(buffers, "n_steps", n_rows, 0);
    out.diverging = reinterpret_cast<std::uint8_t*>(buffer<bool>(buffers, "diverging", n_rows, 0));
    if (completed_out.size() != 1) {
        throw std::invalid_argument("completed must hold one element");
    }
    std::int64_t* completed_ptr = completed_out.mutable_data();

    mcmc::nuts_progress_fn_t report;
    if (!progress.is_none()) {
        report = [&progress, completed_ptr, release_gil](std::size_t finished) {
            *completed_ptr = static_cast<std::int64_t>(finished);
            if (release_gil) {
                py::gil_scoped_acquire gil;
                progress(finished);
            } else {
                progress(finished);
            }
        };
    }

    std::size_t completed = 0;
    try {
        if (release_gil) {
            py::gil_scoped_release release;
            mcmc::run_nuts_chain(fused, nullptr, settings, state, out, completed, report);
        } else {
            mcmc::run_nuts_chain(fused, nullptr, settings, state, out, completed, report);
        }
    } catch (...) {
        *completed_ptr = static_cast<std::int64_t>(completed);
        throw;
    }
    *completed_ptr = static_cast<std::int64_t>(completed);

    std::ostringstream engine_out;
    engine_out << state.rand_engine;
    py::dict result;
    result["engine"] = engine_out.str();
    result["position"] = state.position;
    result["step_size"] = state.step_size;
    if (state.inv_metric_dense.size() > 0) {
        result["inv_metric"] = state.inv_metric_dense;
    } else if (state.inv_metric_diag.size() > 0) {
        result["inv_metric"] = state.inv_metric_diag;
    } else {
        result["inv_metric"] = py::none();
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_engine, m)
{
    m.doc() = "Compiled NUTS engine of orvik_chains (internal; use orvik_chains.sample).";
    m.def("run_chain", &run_chain, py::arg("logp_and_grad"), py::arg("log_density"), py::arg("grad_log_density"),
          py::arg("x0"), py::arg("engine_text"), py::arg("seed"), py::arg("chain"), py::arg("step_size"),
          py::arg("inv_metric"), py::arg("n_tune"), py::arg("n_draws"), py::arg("target_accept"),
          py::arg("max_tree_depth"), py::arg("metric"), py::arg("windows"), py::arg("buffers"), py::arg("completed"),
          py::arg("progress"));
    m.def("evaluate", &evaluate, py::arg("logp_and_grad"), py::arg("log_density"), py::arg("grad_log_density"),
          py::arg("x"));
    m.def("is_compiled", &is_compiled, py::arg("logp_and_grad"), py::arg("log_density"),
          py::arg("grad_log_density"));
}
