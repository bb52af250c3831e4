// The orvik extension module: five sampler classes sharing one object protocol.

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mcmc/mcmc.hpp"
#include "python_calls.hpp"

namespace py = pybind11;

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// ---------------------------------------------------------------------------------------------
// Python callables as the samplers see them

struct log_density_fn {
    py::object fn;  // null for None
};

struct grad_log_density_fn {
    py::object fn;  // null for None
};

// A count or a point as the caller passed it, converted in the function body: a value of the wrong
// sign, type or shape is then refused by its argument's name, not by a list of "incompatible
// arguments". Signatures show the same types as the plain C++ types would.
struct count_arg {
    py::object value;
};

struct point_arg {
    py::object value;
};

namespace pybind11 {
namespace detail {

// None becomes an empty callable (refused at its first evaluation); anything else must be callable.
template <typename Fn>
struct callable_caster {
    bool load(handle src, bool convert)
    {
        if (src.is_none()) {
            if (!convert) {
                return false;
            }
            value.fn = object();
            return true;
        }
        // a (compiled function, data) pair is checked when sampling starts
        const bool pair = PyTuple_Check(src.ptr()) && PyTuple_GET_SIZE(src.ptr()) == 2;
        if (!PyCallable_Check(src.ptr()) && !pair) {
            return false;
        }
        value.fn = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const Fn& src, return_value_policy, handle)
    {
        return src.fn ? src.fn.inc_ref() : none().release();
    }

    Fn value;
};

template <>
struct type_caster<log_density_fn> : callable_caster<log_density_fn> {
    static constexpr auto name = const_name("Callable[[numpy.ndarray[numpy.float64[m, 1]]], float]");
    template <typename T_>
    using cast_op_type = movable_cast_op_type<T_>;
    operator log_density_fn*() { return &value; }
    operator log_density_fn&() { return value; }
    operator log_density_fn&&() && { return std::move(value); }
};

template <>
struct type_caster<grad_log_density_fn> : callable_caster<grad_log_density_fn> {
    static constexpr auto name = const_name(
        "Callable[[numpy.ndarray[numpy.float64[m, 1]]], numpy.ndarray[numpy.float64[m, 1]]]");
    template <typename T_>
    using cast_op_type = movable_cast_op_type<T_>;
    operator grad_log_density_fn*() { return &value; }
    operator grad_log_density_fn&() { return value; }
    operator grad_log_density_fn&&() && { return std::move(value); }
};

template <typename Arg, typename Shown>
struct deferred_caster {
    bool load(handle src, bool)
    {
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
    static constexpr auto name = make_caster<Shown>::name;
    template <typename T_>
    using cast_op_type = movable_cast_op_type<T_>;
    operator Arg*() { return &value; }
    operator Arg&() { return value; }
    operator Arg&&() && { return std::move(value); }
    Arg value;
};

template <>
struct type_caster<count_arg> : deferred_caster<count_arg, std::uint64_t> {};

template <>
struct type_caster<point_arg> : deferred_caster<point_arg, ColVec_t> {};

}  // namespace detail
}  // namespace pybind11

namespace {

std::string type_name_of(const py::handle& value)
{
    return py::str(py::type::of(value).attr("__name__"));
}

std::uint64_t to_count(const count_arg& arg, const char* name)
{
    // what Python accepts as an index: ints, bools, NumPy integers; never a float
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(arg.value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, got " + type_name_of(arg.value));
    }
    if (index < py::int_(0)) {
        throw py::value_error(std::string(name) + " must be non-negative, got " + std::string(py::str(index)));
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " must be below 2**64, got " + std::string(py::str(index)));
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> to_count(const std::optional<count_arg>& arg, const char* name)
{
    return arg ? std::optional<std::uint64_t>(to_count(*arg, name)) : std::nullopt;
}

ColVec_t to_point(const point_arg& arg, const char* name)
{
    py::detail::make_caster<ColVec_t> caster;
    if (caster.load(arg.value, true)) {
        return py::detail::cast_op<ColVec_t&&>(std::move(caster));
    }
    py::object array;
    try {
        array = py::module_::import("numpy").attr("asarray")(arg.value);
    } catch (const py::error_already_set&) {
    }
    const bool real = array && std::string("biuf").find(std::string(py::str(array.attr("dtype").attr("kind")))) !=
                                   std::string::npos;
    if (real && py::len(array.attr("shape")) != 1) {
        throw py::value_error(std::string(name) + " must be a one-dimensional array of starting values, got shape " +
                              std::string(py::str(array.attr("shape"))));
    }
    throw py::type_error(std::string(name) + " must be an array of real numbers, got " + type_name_of(arg.value));
}

std::optional<ColVec_t> to_point(const std::optional<point_arg>& arg, const char* name)
{
    return arg ? std::optional<ColVec_t>(to_point(*arg, name)) : std::nullopt;
}

using orvik_python::call_with_point;

// What one run has seen of the target; read after the run to tell a broken chain from a working one.
struct run_watch {
    bool saw_finite_log_density = false;
};

fp_t call_log_density(const log_density_fn& log_density, const ColVec_t& x, run_watch& watch)
{
    if (!log_density.fn) {
        throw std::runtime_error("log_density is None: sample needs a callable that returns the log density");
    }
    const fp_t value = orvik_python::to_log_density(call_with_point(log_density.fn, x), "log_density");
    if (std::isfinite(value)) {
        watch.saw_finite_log_density = true;
    }
    return value;
}

void call_gradient(const grad_log_density_fn& grad_log_density, const ColVec_t& x, ColVec_t& grad_out)
{
    if (!grad_log_density.fn) {
        throw std::runtime_error("grad_log_density is None: sample needs a callable that returns the gradient");
    }
    orvik_python::to_gradient(call_with_point(grad_log_density.fn, x), x.size(), grad_out, "grad_log_density");
}

// ---------------------------------------------------------------------------------------------
// Sampler objects

// Set while a sample call runs (the interpreter lock may be released, so another thread can reach
// the object); copies and restored pickles start idle.
struct busy_flag {
    std::atomic<bool> on{false};
    busy_flag() = default;
    busy_flag(const busy_flag&) {}
    busy_flag& operator=(const busy_flag&) { return *this; }
};

// The Python-facing structure of each class: its settings record and the chain's last draw. One
// template, so that the five are distinct types (pybind11 binds each once).
template <class Kind>
struct sampler_object_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
    busy_flag busy;
};

using rwmh_t = sampler_object_t<struct rwmh_kind>;
using mala_t = sampler_object_t<struct mala_kind>;
using hmc_t = sampler_object_t<struct hmc_kind>;
using nuts_t = sampler_object_t<struct nuts_kind>;
using automala_t = sampler_object_t<struct automala_kind>;

// What each class checks of a non-empty precond before sampling, beyond its shape.
enum class precond_use {
    cholesky,       // its lower Cholesky factor is used
    mass_matrix,    // also inverted
    automala_step,  // also the symmetric matrix built from its factor is factorised
};

using grad_sampler_fn = bool (*)(const ColVec_t&, mcmc::grad_target_fn_t, Mat_t&, void*, mcmc::algo_settings_t&);
using continuing_sampler_fn = bool (*)(const ColVec_t&, mcmc::grad_target_fn_t, Mat_t&, void*,
                                       mcmc::algo_settings_t&, mcmc::rand_engine_t&);

// One row of the class table: the settings block, the sampler function, and what the class needs.
template <auto Block, auto Sampler, bool Gradient, bool Adaptive, precond_use Precond, bool WholePrecond>
struct sampler_entry {
    static constexpr bool gradient = Gradient;
    // takes n_adapt and searches its step sizes from scale
    static constexpr bool adaptive = Adaptive;
    static constexpr precond_use precond = Precond;
    // false: only the lower triangle is read; true: drift, proposal density, inverse or kinetic
    // energy read the whole matrix, so both triangles must agree
    static constexpr bool whole_precond = WholePrecond;

    template <class S>
    static auto& block(S& settings)
    {
        return settings.*Block;
    }

    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        if constexpr (std::is_invocable_v<decltype(Sampler), const ColVec_t&, Target, Mat_t&, void*,
                                          mcmc::algo_settings_t&, mcmc::rand_engine_t&>) {
            // the engine moves on only when the run completes, so that the next call continues the stream
            Sampler(x0, std::move(target), draws, nullptr, settings, settings.rand_engine);
        } else {
            Sampler(x0, std::move(target), draws, nullptr, settings);  // advances the record itself
        }
    }
};

template <class T>
struct sampler_traits;

using record_t = mcmc::algo_settings_t;

template <>
struct sampler_traits<rwmh_t>
    : sampler_entry<&record_t::rwmh_settings,
                    static_cast<bool (*)(const ColVec_t&, mcmc::target_fn_t, Mat_t&, void*, record_t&, mcmc::rand_engine_t&)>(
                        &mcmc::rwmh),
                    false, false, precond_use::cholesky, false> {
    static constexpr const char* name = "RWMH";
};

template <>
struct sampler_traits<mala_t> : sampler_entry<&record_t::mala_settings, static_cast<continuing_sampler_fn>(&mcmc::mala), true,
                                              false, precond_use::cholesky, true> {
    static constexpr const char* name = "MALA";
};

template <>
struct sampler_traits<hmc_t> : sampler_entry<&record_t::hmc_settings, static_cast<continuing_sampler_fn>(&mcmc::hmc), true,
                                             false, precond_use::mass_matrix, true> {
    static constexpr const char* name = "HMC";
};

template <>
struct sampler_traits<nuts_t> : sampler_entry<&record_t::nuts_settings, static_cast<grad_sampler_fn>(&mcmc::nuts), true, true,
                                              precond_use::mass_matrix, true> {
    static constexpr const char* name = "NUTS";
};

template <>
struct sampler_traits<automala_t>
    : sampler_entry<&record_t::automala_settings, static_cast<continuing_sampler_fn>(&mcmc::automala), true, true,
                    precond_use::automala_step, true> {
    static constexpr const char* name = "AutoMALA";
};

// The fields behind the properties scale and precond: RWMH's record names them par_scale and
// cov_mat, the others step_size and precond_mat.
template <class Block>
struct named_fields {
    static constexpr auto scale = &Block::step_size;
    static constexpr auto precond = &Block::precond_mat;
};
template <>
struct named_fields<mcmc::rwmh_settings_t> {
    static constexpr auto scale = &mcmc::rwmh_settings_t::par_scale;
    static constexpr auto precond = &mcmc::rwmh_settings_t::cov_mat;
};

template <class Block>
auto& scale_of(Block& block)
{
    return block.*named_fields<std::remove_const_t<Block>>::scale;
}

template <class Block>
auto& precond_of(Block& block)
{
    return block.*named_fields<std::remove_const_t<Block>>::precond;
}

// ---------------------------------------------------------------------------------------------
// Checks made before a run, so that bad input gets a clear error instead of a meaningless chain

std::string num(const fp_t v)
{
    std::ostringstream ss;
    ss.precision(17);
    ss << v;
    return ss.str();
}

void check_precond(const Mat_t& precond, const Eigen::Index n_vals, const precond_use use, const bool whole_matrix)
{
    if (precond.size() == 0) {
        return;  // the identity
    }
    if (precond.rows() != n_vals || precond.cols() != n_vals) {
        throw py::value_error("precond must be a " + std::to_string(n_vals) + " x " + std::to_string(n_vals) +
                              " matrix for a starting point of length " + std::to_string(n_vals) + ", got " +
                              std::to_string(precond.rows()) + " x " + std::to_string(precond.cols()));
    }
    if (!precond.allFinite()) {
        throw py::value_error("precond must hold only finite values");
    }
    if (whole_matrix) {
        // a matrix whose two triangles disagree would be factorised from one and applied as a whole
        const fp_t tolerance = 1e-10 * precond.cwiseAbs().maxCoeff();
        for (Eigen::Index c = 0; c < n_vals; ++c) {
            for (Eigen::Index r = c + 1; r < n_vals; ++r) {
                if (std::abs(precond(r, c) - precond(c, r)) > tolerance) {
                    throw py::value_error("precond must be symmetric: precond[" + std::to_string(r) + ", " +
                                          std::to_string(c) + "] = " + num(precond(r, c)) + " but precond[" +
                                          std::to_string(c) + ", " + std::to_string(r) + "] = " +
                                          num(precond(c, r)));
                }
            }
        }
    }
    const mcmc::cholesky_t llt(precond);
    if (!llt.ok()) {
        throw py::value_error(
            "precond must be symmetric positive definite: the Cholesky factorisation of its lower triangle failed");
    }
    if (use == precond_use::mass_matrix) {
        const Eigen::FullPivLU<Mat_t> lu(precond);
        if (!lu.isInvertible()) {
            throw py::value_error("precond must be invertible");
        }
    } else if (use == precond_use::automala_step) {
        const Mat_t A = mcmc::internal::automala_position_step_matrix(llt.lower());
        if (!mcmc::cholesky_t(A).ok()) {
            throw py::value_error(
                "precond cannot be used by AutoMALA: the symmetric matrix formed from the lower triangle of its "
                "Cholesky factor is not positive definite");
        }
    }
}

// Settings that can only give a frozen or meaningless chain.
template <class T>
void check_settings(const T& sampler)
{
    using traits = sampler_traits<T>;
    const auto& block = traits::block(sampler.settings);
    if constexpr (traits::adaptive) {
        // the step-size search doubles and halves from this value, which needs a positive number
        if (!(std::isfinite(block.step_size) && block.step_size > 0.0)) {
            throw py::value_error("scale must be a positive finite number, got " + num(block.step_size));
        }
    } else {
        fp_t scale = 0.0;
        if constexpr (std::is_same_v<T, rwmh_t>) {
            scale = block.par_scale;
        } else {
            scale = block.step_size;
        }
        if (!(std::isfinite(scale) && scale != 0.0)) {
            throw py::value_error("scale must be a finite number other than 0, got " + num(scale));
        }
    }
    if constexpr (std::is_same_v<T, hmc_t>) {
        if (block.n_leap_steps == 0 || block.n_leap_steps > 0xFFFFFFFFu) {
            throw py::value_error("n_leap must be between 1 and 4294967295 leapfrog steps, got " +
                                  std::to_string(block.n_leap_steps));
        }
    }
    if constexpr (std::is_same_v<T, nuts_t>) {
        if (!(block.target_accept_rate > 0.0 && block.target_accept_rate < 1.0)) {
            throw py::value_error("target_accept must lie strictly between 0 and 1, got " +
                                  num(block.target_accept_rate));
        }
        if (!(std::isfinite(block.gamma_val) && block.gamma_val > 0.0)) {
            throw py::value_error("gamma must be a positive finite number, got " + num(block.gamma_val));
        }
        if (!(std::isfinite(block.kappa_val) && block.kappa_val > 0.0)) {
            throw py::value_error("kappa must be a positive finite number, got " + num(block.kappa_val));
        }
        if (!(std::isfinite(block.t0_val) && block.t0_val >= 0.0)) {
            throw py::value_error("t0 must be a non-negative finite number, got " + num(block.t0_val));
        }
    }
}

void check_run(const ColVec_t& x0, const std::size_t n_burnin, const std::size_t n_keep)
{
    if (x0.size() == 0) {
        throw py::value_error("x0 must hold at least one value");
    }
    if (!x0.allFinite()) {
        throw py::value_error("x0 must hold only finite values");
    }
    if (n_burnin > std::numeric_limits<std::size_t>::max() - n_keep) {
        throw py::value_error("n_burnin + n_samples is too large");
    }
    const auto max_entries = static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max());
    if (n_keep > max_entries / static_cast<std::size_t>(x0.size())) {
        throw py::value_error("n_samples is too large");
    }
}

// ---------------------------------------------------------------------------------------------
// An object made by T.__new__ without __init__ or __setstate__ has no structure behind it yet
// (the binding layer hands out raw storage); refuse to touch it.

template <class T>
T& live(T& s)
{
    static const py::detail::type_info* const tinfo = py::detail::get_type_info(typeid(std::remove_const_t<T>));
    if (!py::detail::get_object_handle(&s, tinfo)) {
        throw py::type_error(std::string(tinfo->type->tp_name) +
                             " object is not initialised: create it with its constructor or restore it from a pickle");
    }
    return s;
}

// A running sample call owns its object: writes from elsewhere would change the chain mid-run.
template <class T>
T& idle(T& s)
{
    if (live(s).busy.on.load()) {
        throw std::runtime_error(std::string(py::detail::get_type_info(typeid(T))->type->tp_name) +
                                 " object is sampling (in another thread): its settings cannot change until that "
                                 "call returns; use one object per thread (copy.copy gives an independent one)");
    }
    return s;
}

// Marks the object busy for one sample call, refusing a second concurrent call.
template <class T>
class busy_guard
{
public:
    explicit busy_guard(T& s) : flag_(live(s).busy.on)
    {
        bool expected = false;
        if (!flag_.compare_exchange_strong(expected, true)) {
            throw std::runtime_error(std::string(py::detail::get_type_info(typeid(T))->type->tp_name) +
                                     ".sample: the object is already sampling in another thread; one object runs one "
                                     "call at a time (copy.copy gives an independent object)");
        }
    }
    ~busy_guard() { flag_.store(false); }
    busy_guard(const busy_guard&) = delete;
    busy_guard& operator=(const busy_guard&) = delete;

private:
    std::atomic<bool>& flag_;
};

// ---------------------------------------------------------------------------------------------
// A chain that cannot be right says so; its draws are still returned.

template <class T>
std::string broken_chain_advice()
{
    if constexpr (std::is_same_v<T, hmc_t>) {
        return "try a smaller scale, fewer leapfrog steps (n_leap), a precond that matches the target's scales, "
               "or NUTS";
    } else if constexpr (std::is_same_v<T, nuts_t>) {
        return "try n_adapt > 0 so that the step size is adapted, or a smaller scale";
    } else if constexpr (std::is_same_v<T, automala_t>) {
        return "check that the log density is finite around x0, or try another scale";
    } else {
        return "try a smaller scale, or a precond that matches the target's scales";
    }
}

void emit_runtime_warning(const std::string& message)
{
    // stack level 1: the line that called sample
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();  // warnings turned into errors
    }
}

// Short runs (a few iterations) may well stand still by chance; from this many on, a chain that
// never leaves its start is reported.
constexpr std::size_t min_iterations_to_report_stuck = 10;
// acceptance rates are judged on at least this many kept iterations
constexpr std::size_t min_kept_to_report_low_acceptance = 100;

template <class T>
void warn_if_broken(const T& sampler, const Mat_t& draws, const ColVec_t& start, const run_watch& watch,
                    const std::size_t n_iterations)
{
    const std::string name = sampler_traits<T>::name;
    if (!watch.saw_finite_log_density) {
        emit_runtime_warning(name + ": log_density returned no finite value during this run (NaN or infinite at x0 "
                                    "and at every point tried), so these draws do not sample the target; check "
                                    "log_density and the starting point x0");
        return;
    }
    if constexpr (std::is_same_v<T, nuts_t>) {
        const std::size_t resets = sampler.settings.nuts_settings.n_step_size_resets;
        if (resets > 0) {
            emit_runtime_warning(
                "NUTS: the adapted step size passed 1e10 and was reset to scale = 1.0 (" + std::to_string(resets) +
                (resets == 1 ? " time" : " times") +
                "), so the draws cover only a sliver of the target; the target is far wider than the starting "
                "scale: rescale the parameters, or set precond to the inverse of the target's covariance "
                "(for example np.diag(1 / variances)), so that the step size can stay near 1");
        }
    }
    if (n_iterations < min_iterations_to_report_stuck) {
        return;
    }
    bool moved = false;
    for (Eigen::Index r = 0; r < draws.rows() && !moved; ++r) {
        moved = draws.row(r).transpose() != start;
    }
    if (moved) {
        if constexpr (sampler_traits<T>::gradient) {
            // a gradient sampler tuned anywhere near sensibly accepts far more than this
            const auto& block = sampler_traits<T>::block(sampler.settings);
            const std::size_t kept = static_cast<std::size_t>(draws.rows());
            if (kept >= min_kept_to_report_low_acceptance && 20 * block.n_accept_draws < kept) {
                emit_runtime_warning(name + ": only " + std::to_string(block.n_accept_draws) + " of " +
                                     std::to_string(kept) +
                                     " kept iterations accepted a proposal (under 5%), so the chain explores the "
                                     "target slowly; " + broken_chain_advice<T>());
            }
        }
        return;
    }
    if constexpr (std::is_same_v<T, automala_t>) {
        const auto& block = sampler_traits<T>::block(sampler.settings);
        if (block.n_adapt_draws >= n_iterations) {
            emit_runtime_warning("AutoMALA: n_adapt (" + std::to_string(block.n_adapt_draws) +
                                 ") covers every iteration of this run, and the chain stands still during those; "
                                 "set n_adapt below n_burnin + n_samples");
            return;
        }
    }
    emit_runtime_warning(name + ": none of the " + std::to_string(draws.rows()) +
                         " kept draws moved from the starting point, so the chain has not explored the target; " +
                         broken_chain_advice<T>());
}

// ---------------------------------------------------------------------------------------------
// Entry point shared by all classes

// A call's optional arguments, converted (each refused by its name) before anything else happens.
struct call_args_t {
    std::optional<ColVec_t> x0;
    std::optional<std::uint64_t> n_samples, n_burnin, n_adapt;
};

// The starting point (x0, else the chain's last draw), with the call's draw counts written into
// the object's settings, where they stay.
template <class T>
ColVec_t start_with_overrides(T& sampler, const call_args_t& args)
{
    using traits = sampler_traits<T>;
    if (!args.x0 && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    ColVec_t start = args.x0 ? *args.x0 : *sampler.current_val;
    auto& block = traits::block(sampler.settings);
    if (args.n_samples) {
        block.n_keep_draws = *args.n_samples;
    }
    if (args.n_burnin) {
        block.n_burnin_draws = *args.n_burnin;
    }
    if constexpr (traits::adaptive) {
        if (args.n_adapt) {
            block.n_adapt_draws = *args.n_adapt;
        }
    }
    if (block.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }
    check_run(start, block.n_burnin_draws, block.n_keep_draws);
    check_settings(sampler);
    check_precond(precond_of(block), start.size(), traits::precond, traits::whole_precond);
    return start;
}

template <class T>
Mat_t run_sample(T& sampler, const log_density_fn& log_density, const grad_log_density_fn* grad_log_density,
                 const std::optional<point_arg>& x0_arg, const std::optional<count_arg>& n_samples_arg,
                 const std::optional<count_arg>& n_burnin_arg, const std::optional<count_arg>& n_adapt_arg)
{
    const call_args_t args{to_point(x0_arg, "x0"), to_count(n_samples_arg, "n_samples"),
                           to_count(n_burnin_arg, "n_burnin"), to_count(n_adapt_arg, "n_adapt")};
    using traits = sampler_traits<T>;
    const busy_guard<T> guard(sampler);
    const ColVec_t _initial_val = start_with_overrides(sampler, args);
    auto& block = traits::block(sampler.settings);
    Mat_t draws_out;

    // compiled functions are called directly; with no Python callable left the run releases the
    // interpreter lock (and looks for Ctrl-C every so often)
    using orvik_python::compiled_fn_t;
    using orvik_python::compiled_role;
    const compiled_fn_t ld_compiled = compiled_fn_t::from(log_density.fn, compiled_role::log_density, "log_density");
    compiled_fn_t gr_compiled;
    if constexpr (traits::gradient) {
        gr_compiled = compiled_fn_t::from(grad_log_density->fn, compiled_role::gradient, "grad_log_density");
    }
    const bool all_compiled = ld_compiled && (!traits::gradient || gr_compiled);
    orvik_python::signal_watch_t signals;

    run_watch watch;
    auto evaluate_log_density = [&](const ColVec_t& vals_inp) -> fp_t {
        if (!ld_compiled) {
            return call_log_density(log_density, vals_inp, watch);
        }
        const fp_t value = ld_compiled.log_density(vals_inp);
        if (std::isfinite(value)) {
            watch.saw_finite_log_density = true;
        }
        if (all_compiled) {
            signals.tick();
        }
        return value;
    };

    // NUTS advances its engine and step size as it runs: it runs on a copy that replaces the object's
    // settings only when the call completes, so a failed or interrupted call changes nothing but the
    // overrides (the other samplers run on a copy of their own)
    auto run = [&](auto target) {
        orvik_python::run_released_if(all_compiled, [&] {
            if constexpr (std::is_same_v<T, nuts_t>) {
                mcmc::algo_settings_t settings = sampler.settings;
                traits::run(_initial_val, std::move(target), draws_out, settings);
                sampler.settings = std::move(settings);
            } else {
                traits::run(_initial_val, std::move(target), draws_out, sampler.settings);
            }
        });
    };
    if constexpr (traits::gradient) {
        // gradient first, then the log density at the same point
        run(mcmc::grad_target_fn_t([&](const ColVec_t& vals_inp, ColVec_t* grad_out, void*) -> fp_t {
            if (grad_out) {
                if (gr_compiled) {
                    gr_compiled.gradient(vals_inp, *grad_out);
                } else {
                    call_gradient(*grad_log_density, vals_inp, *grad_out);
                }
            }
            return evaluate_log_density(vals_inp);
        }));
    } else {
        run(mcmc::target_fn_t([&](const ColVec_t& vals_inp, void*) -> fp_t { return evaluate_log_density(vals_inp); }));
    }

    sampler.current_val = draws_out.row(draws_out.rows() - 1).transpose();
    warn_if_broken(sampler, draws_out, _initial_val, watch, block.n_burnin_draws + block.n_keep_draws);
    return draws_out;
}

Mat_t sample_rwmh(rwmh_t& sampler, const log_density_fn& log_density,
                  const std::optional<grad_log_density_fn>& /* never used by RWMH */,
                  const std::optional<point_arg>& initial_val, const std::optional<count_arg>& n_samples,
                 const std::optional<count_arg>& n_burnin)
{
    return run_sample(sampler, log_density, nullptr, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_mala(mala_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                  const std::optional<point_arg>& initial_val, const std::optional<count_arg>& n_samples,
                 const std::optional<count_arg>& n_burnin)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_hmc(hmc_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                 const std::optional<point_arg>& initial_val, const std::optional<count_arg>& n_samples,
                 const std::optional<count_arg>& n_burnin)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_automala(automala_t& sampler, const log_density_fn& log_density,
                      const grad_log_density_fn& grad_log_density, const std::optional<point_arg>& initial_val,
                      const std::optional<count_arg>& n_samples, const std::optional<count_arg>& n_burnin,
                      const std::optional<count_arg>& n_adapt)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, n_adapt);
}

Mat_t sample_nuts(nuts_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                  const std::optional<point_arg>& initial_val, const std::optional<count_arg>& n_samples,
                  const std::optional<count_arg>& n_burnin, const std::optional<count_arg>& n_adapt)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, n_adapt);
}

// ---------------------------------------------------------------------------------------------
// Engine text: the 312 state words and the position, as 313 decimal numbers

std::string engine_text(const mcmc::rand_engine_t& engine)
{
    std::ostringstream ss;
    ss << engine;
    return ss.str();
}

void read_engine_text(const std::string& text, mcmc::rand_engine_t& engine)
{
    orvik_python::read_engine_text(text, engine, "state[0] (engine text)");
}

// ---------------------------------------------------------------------------------------------
// Construction, properties and pickling, written once over the structure and its block

// A new object with what every constructor sets; the class's own settings are left to the caller.
template <class T>
std::unique_ptr<T> new_sampler(const std::optional<point_arg>& x0, const count_arg& seed_arg,
                               const count_arg& n_burnin_draws, const count_arg& n_keep_draws,
                               const fp_t par_scale, const std::optional<Mat_t>& cov_mat)
{
    std::unique_ptr<T> obj(new T());  // value-initialised
    obj->current_val = to_point(x0, "x0");
    auto& block = sampler_traits<T>::block(obj->settings);
    block.n_burnin_draws = to_count(n_burnin_draws, "n_burnin");
    block.n_keep_draws = to_count(n_keep_draws, "n_samples");
    const std::uint64_t seed = to_count(seed_arg, "seed");
    obj->settings.rng_seed_value = seed;
    obj->settings.rand_engine = mcmc::rand_engine_t(seed);
    scale_of(block) = par_scale;
    if (cov_mat) {
        precond_of(block) = *cov_mat;
    }
    return obj;
}

template <class T>
auto& block_of(T& s)
{
    return sampler_traits<std::remove_const_t<T>>::block(s.settings);
}

template <class T>
void def_x0(py::class_<T>& cls)
{
    cls.def_property(
        "x0", [](const T& s) { return live(s).current_val; }, [](T& s, const ColVec_t& x0) { idle(s).current_val = x0; });
}

template <class T, class Block>
void def_count(py::class_<T>& cls, const char* name, std::size_t Block::*field)
{
    const std::string pname(name);
    cls.def_property(
        name, [field](const T& s) { return block_of(live(s)).*field; },
        [field, pname](T& s, const int value) {
            if (value < 0) {
                throw py::value_error(pname + " must be non-negative, got " + std::to_string(value));
            }
            block_of(idle(s)).*field = static_cast<std::size_t>(value);
        });
}

template <class T, class Block>
void def_real(py::class_<T>& cls, const char* name, fp_t Block::*field)
{
    cls.def_property(
        name, [field](const T& s) { return block_of(live(s)).*field; },
        [field](T& s, const fp_t value) { block_of(idle(s)).*field = value; });
}

template <class T>
void def_precond(py::class_<T>& cls)
{
    cls.def_property(
        "precond", [](const T& s) { return Mat_t(precond_of(block_of(live(s)))); },
        [](T& s, const Mat_t& precond) { precond_of(block_of(idle(s))) = precond; });
}

// x0, n_burnin and n_samples: the first properties of every class
template <class T>
void def_leading_properties(py::class_<T>& cls)
{
    using B = std::remove_reference_t<decltype(block_of(std::declval<T&>()))>;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
}

template <class T>
void def_scale(py::class_<T>& cls)
{
    cls.def_property(
        "scale", [](const T& s) { return scale_of(block_of(live(s))); },
        [](T& s, const fp_t value) { scale_of(block_of(idle(s))) = value; });
}

template <class T>
void def_n_accept(py::class_<T>& cls)
{
    cls.def_property_readonly("n_accept", [](const T& s) { return block_of(live(s)).n_accept_draws; });
}

template <class T>
void def_seed(py::class_<T>& cls)
{
    cls.def_property(
        "seed", [](const T& s) { return live(s).settings.rng_seed_value; },
        [](T& s, const std::uint64_t seed) {
            idle(s).settings.rng_seed_value = seed;
            s.settings.rand_engine = mcmc::rand_engine_t(seed);
        });
}

template <class Field>
py::object field_to_py(const Field& value)
{
    return py::cast(value);
}

template <class Field>
void field_from_py(Field& field, const py::handle& item)
{
    if constexpr (std::is_same_v<Field, Mat_t>) {
        auto possibly_none_precond = item.cast<std::optional<Mat_t>>();
        if (possibly_none_precond) {
            field = std::move(*possibly_none_precond);
        }
    } else {
        field = item.cast<Field>();
    }
}

// Pickling through __getstate__/__setstate__ for every protocol: without this, protocols 0 and 1
// take a path that tries to instantiate the binding layer's base class and aborts the process.
template <class T>
void def_reduce(py::class_<T>& cls)
{
    cls.def("__reduce__", [](const py::object& self) {
        static const py::handle newobj = py::object(py::module_::import("copyreg").attr("__newobj__")).release();
        return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
    });
}

// State tuple: (engine text, seed, starting point or None, the block's fields in the order given).
template <class T, auto... Fields>
struct state_layout {
    static py::tuple get(const T& s)
    {
        const auto& block = block_of(live(s));
        return py::make_tuple(engine_text(s.settings.rand_engine), s.settings.rng_seed_value, s.current_val,
                              field_to_py(block.*Fields)...);
    }

    static std::unique_ptr<T> set(const py::tuple& t)
    {
        std::unique_ptr<T> obj(new T());
        read_engine_text(t[0].cast<std::string>(), obj->settings.rand_engine);
        obj->settings.rng_seed_value = t[1].cast<std::size_t>();
        auto possibly_none_current = t[2].cast<std::optional<ColVec_t>>();
        if (possibly_none_current) {
            obj->current_val = std::move(*possibly_none_current);
        }
        auto& block = block_of(*obj);
        std::size_t index = 3;
        (field_from_py(block.*Fields, t[index++]), ...);
        return obj;
    }

    static void def(py::class_<T>& cls)
    {
        cls.def(py::pickle(&get, &set));
        def_reduce(cls);
    }
};

// sample's common keyword arguments after the two callables
#define ORVIK_SAMPLE_ARGS                                                                               \
    py::arg("x0") = py::none(), py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none()

struct no_properties {
    template <class T>
    void operator()(py::class_<T>&) const
    {
    }
};

// What every class registers alike after its leading properties: scale, precond, n_accept, seed
// and the method sample (with n_adapt for the adaptive ones). A class's own properties go in
// their place of the order (after scale, after precond).
template <class T, class SampleFn, class AfterScale = no_properties, class AfterPrecond = no_properties>
void def_shared_protocol(py::class_<T>& cls, SampleFn sample_fn, AfterScale after_scale = {},
                         AfterPrecond after_precond = {})
{
    def_scale(cls);
    after_scale(cls);
    def_precond(cls);
    after_precond(cls);
    def_n_accept(cls);
    def_seed(cls);
    if constexpr (!sampler_traits<T>::gradient) {
        cls.def("sample", sample_fn, py::arg("log_density"), py::arg("grad_log_density") = py::none(),
                ORVIK_SAMPLE_ARGS);
    } else if constexpr (sampler_traits<T>::adaptive) {
        cls.def("sample", sample_fn, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS,
                py::arg("n_adapt") = py::none());
    } else {
        cls.def("sample", sample_fn, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS);
    }
}

// RWMH and MALA: the leading arguments, scale and precond.
template <class T, class SampleFn>
void register_plain(py::module_& m, const char* name, SampleFn sample_fn)
{
    py::class_<T> cls(m, name);
    cls.def(py::init([](const std::optional<point_arg>& initial_val, const count_arg& n_burnin_draws,
                        const count_arg& n_keep_draws, const count_arg& seed, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                return new_sampler<T>(initial_val, seed, n_burnin_draws, n_keep_draws, par_scale, cov_mat);
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("scale") = 1.0, py::arg("precond") = py::none());
    def_leading_properties(cls);
    def_shared_protocol(cls, sample_fn);
    using B = std::remove_reference_t<decltype(block_of(std::declval<T&>()))>;
    state_layout<T, &B::n_burnin_draws, &B::n_keep_draws, named_fields<B>::scale, named_fields<B>::precond,
                 &B::n_accept_draws>::def(cls);
}

void register_hmc(py::module_& m)
{
    py::class_<hmc_t> cls(m, "HMC");
    cls.def(py::init([](const std::optional<point_arg>& initial_val, const count_arg& n_burnin_draws,
                        const count_arg& n_keep_draws, const count_arg& seed, const count_arg& n_steps, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<hmc_t>(initial_val, seed, n_burnin_draws, n_keep_draws, par_scale, cov_mat);
                obj->settings.hmc_settings.n_leap_steps = to_count(n_steps, "n_leap");
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("n_leap") = 32, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::hmc_settings_t;
    def_leading_properties(cls);
    def_shared_protocol(cls, &sample_hmc, [](py::class_<hmc_t>& c) { def_count(c, "n_leap", &B::n_leap_steps); });
    state_layout<hmc_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_leap_steps, &B::step_size, &B::precond_mat,
                 &B::n_accept_draws>::def(cls);
}

void register_nuts(py::module_& m)
{
    py::class_<nuts_t> cls(m, "NUTS");
    cls.def(py::init([](const std::optional<point_arg>& initial_val, const count_arg& n_burnin_draws,
                        const count_arg& n_keep_draws, const count_arg& n_adapt_draws, const count_arg& seed,
                        fp_t target_accept, const count_arg& max_tree_depth, fp_t gamma, const count_arg& t0, fp_t kappa,
                        fp_t par_scale, std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<nuts_t>(initial_val, seed, n_burnin_draws, n_keep_draws, par_scale, cov_mat);
                auto& b = obj->settings.nuts_settings;
                b.n_adapt_draws = to_count(n_adapt_draws, "n_adapt");
                b.target_accept_rate = target_accept;
                b.max_tree_depth = to_count(max_tree_depth, "max_tree_depth");
                b.gamma_val = gamma;
                b.t0_val = static_cast<fp_t>(to_count(t0, "t0"));
                b.kappa_val = kappa;
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("n_adapt") = 0,
            py::arg("seed") = 42, py::arg("target_accept") = 0.651, py::arg("max_tree_depth") = 10,
            py::arg("gamma") = 0.05, py::arg("t0") = 10, py::arg("kappa") = 0.75, py::arg("scale") = 1.0,
            py::arg("precond") = py::none());

    using B = mcmc::nuts_settings_t;
    def_leading_properties(cls);
    def_count(cls, "n_adapt", &B::n_adapt_draws);
    def_shared_protocol(cls, &sample_nuts, no_properties{}, [](py::class_<nuts_t>& c) {
        def_real(c, "target_accept", &B::target_accept_rate);
        c.def_property(
            "max_tree_depth", [](const nuts_t& s) { return live(s).settings.nuts_settings.max_tree_depth; },
            [](nuts_t& s, const std::uint64_t depth) { idle(s).settings.nuts_settings.max_tree_depth = depth; });
        def_real(c, "gamma", &B::gamma_val);
        def_real(c, "t0", &B::t0_val);
        def_real(c, "kappa", &B::kappa_val);
    });

    // max_tree_depth travels as a 14th element; a 13-element state (written before it did) restores 10
    using layout = state_layout<nuts_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_adapt_draws,
                                &B::target_accept_rate, &B::step_size, &B::gamma_val, &B::t0_val, &B::kappa_val,
                                &B::precond_mat, &B::n_accept_draws>;
    constexpr std::size_t depth_index = 13;
    cls.def(py::pickle(
        [](const nuts_t& s) {
            return py::tuple(layout::get(s) + py::make_tuple(s.settings.nuts_settings.max_tree_depth));
        },
        [](const py::tuple& t) {
            auto obj = layout::set(t);
            if (t.size() > depth_index) {
                obj->settings.nuts_settings.max_tree_depth = t[depth_index].cast<std::size_t>();
            }
            return obj;
        }));
    def_reduce(cls);
}

void register_automala(py::module_& m)
{
    py::class_<automala_t> cls(m, "AutoMALA");
    cls.def(py::init([](const std::optional<point_arg>& initial_val, const count_arg& n_burnin_draws,
                        const count_arg& n_keep_draws, const count_arg& n_adapt_draws, const count_arg& seed, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj =
                    new_sampler<automala_t>(initial_val, seed, n_burnin_draws, n_keep_draws, par_scale, cov_mat);
                obj->settings.automala_settings.n_adapt_draws = to_count(n_adapt_draws, "n_adapt");
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("n_adapt") = 0,
            py::arg("seed") = 42, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::automala_settings_t;
    def_leading_properties(cls);
    def_count(cls, "n_adapt", &B::n_adapt_draws);
    def_shared_protocol(cls, &sample_automala);
    state_layout<automala_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_adapt_draws, &B::step_size,
                 &B::precond_mat, &B::n_accept_draws>::def(cls);
}

// The binding layer's common base class throws a C++ exception out of its tp_new when it is
// instantiated directly (as copyreg does for pickle protocols 0 and 1), which aborts the process.
// Wrap it once so that such a call raises TypeError instead.
newfunc original_base_new = nullptr;

PyObject* guarded_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    try {
        return original_base_new(type, args, kwargs);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, "cannot create an instance of this type");
        return nullptr;
    }
}

void guard_base_new()
{
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new != &guarded_base_new) {
        original_base_new = base->tp_new;
        base->tp_new = &guarded_base_new;
    }
}

// The binding layer silently skips __init__ and __setstate__ on an object that already has its
// structure; a second call must not look as if it had worked, so it is refused.
void refuse_reinitialisation(const py::object& cls, const char* method)
{
    const py::object original = cls.attr(method);
    const std::string doc = py::str(original.attr("__doc__"));
    const std::string class_name = py::str(cls.attr("__name__"));
    const std::string remedy = std::string(method) == "__init__"
                                   ? "create a new one, or set its properties"
                                   : "restore the state into a new object (pickle.loads, copy.copy)";
    py::options options;
    options.disable_function_signatures();  // the docstring keeps the original signature
    // under its own name: one named __init__ or __setstate__ would get the same silent skip
    const py::cpp_function checked(
        [original, cls, class_name, remedy](const py::handle& self, const py::args& args, const py::kwargs& kwargs) {
            if (py::isinstance(self, cls) &&
                reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().instance_registered()) {
                throw py::type_error(class_name + " object is already initialised: " + remedy);
            }
            return original(self, *args, **kwargs);
        },
        py::name("checked_initialisation"), py::is_method(cls), py::doc(doc.c_str()));
    // then shown under the method's name (a string with static storage)
    auto* function = reinterpret_cast<PyCFunctionObject*>(PyInstanceMethod_GET_FUNCTION(checked.ptr()));
    function->m_ml->ml_name = method;
    py::setattr(cls, method, checked);
}

}  // namespace

PYBIND11_MODULE(orvik, m)
{
    m.doc() = "orvik - Light-weight MCMC sampling in Python";
    guard_base_new();

    register_plain<rwmh_t>(m, "RWMH", &sample_rwmh);
    register_plain<mala_t>(m, "MALA", &sample_mala);
    register_hmc(m);
    register_nuts(m);
    register_automala(m);
    for (const char* name : {"RWMH", "MALA", "HMC", "NUTS", "AutoMALA"}) {
        refuse_reinitialisation(m.attr(name), "__init__");
        refuse_reinitialisation(m.attr(name), "__setstate__");
    }
}
