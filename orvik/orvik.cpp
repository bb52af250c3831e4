// The orvik extension module: five sampler classes sharing one object protocol.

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
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mcmc/mcmc.hpp"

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
        if (!PyCallable_Check(src.ptr())) {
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

}  // namespace detail
}  // namespace pybind11

namespace {

// A new 1-D float64 array holding a copy of x. Made through NumPy's C API directly: this runs
// once per target call, and the generic array constructor costs more than the copy.
py::object to_numpy(const ColVec_t& x)
{
    auto& api = py::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    if (!descr) {
        throw py::error_already_set();
    }
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(x.size())};
    // steals the reference to descr
    PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (!arr) {
        throw py::error_already_set();
    }
    if (x.size() > 0) {
        std::memcpy(py::detail::array_proxy(arr)->data, x.data(), sizeof(double) * static_cast<std::size_t>(x.size()));
    }
    return py::reinterpret_steal<py::object>(arr);
}

py::object call_with_point(const py::object& fn, const ColVec_t& x)
{
    py::object arg = to_numpy(x);
    PyObject* result = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

fp_t call_log_density(const log_density_fn& log_density, const ColVec_t& x)
{
    if (!log_density.fn) {
        throw std::runtime_error("log_density is None: sample needs a callable that returns the log density");
    }
    const py::object result = call_with_point(log_density.fn, x);
    if (PyFloat_CheckExact(result.ptr())) {
        return PyFloat_AS_DOUBLE(result.ptr());
    }
    try {
        return result.cast<double>();
    } catch (const py::cast_error&) {
        throw std::runtime_error("log_density must return a float, got an object of type " +
                                 std::string(Py_TYPE(result.ptr())->tp_name));
    }
}

void call_gradient(const grad_log_density_fn& grad_log_density, const ColVec_t& x, ColVec_t& grad_out)
{
    if (!grad_log_density.fn) {
        throw std::runtime_error("grad_log_density is None: sample needs a callable that returns the gradient");
    }
    const py::object result = call_with_point(grad_log_density.fn, x);

    using array_d = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const array_d arr = array_d::ensure(result);
    const bool is_vector =
        arr && (arr.ndim() == 1 || (arr.ndim() == 2 && (arr.shape(0) == 1 || arr.shape(1) == 1)));
    if (!is_vector) {
        throw std::runtime_error("grad_log_density must return a one-dimensional float array, got an object of type " +
                                 std::string(Py_TYPE(result.ptr())->tp_name));
    }

    const py::ssize_t n = arr.size();
    if (n != static_cast<py::ssize_t>(x.size())) {
        throw py::value_error("grad_log_density returned a vector of length " + std::to_string(n) +
                              ", expected " + std::to_string(x.size()) + " (the number of parameters)");
    }
    grad_out.resize(n);
    if (n > 0) {
        std::memcpy(grad_out.data(), arr.data(), sizeof(double) * static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Sampler objects

struct rwmh_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct mala_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct hmc_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct nuts_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct automala_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

// What each class checks of a non-empty precond before sampling, beyond its shape.
enum class precond_use {
    cholesky,       // its lower Cholesky factor is used
    mass_matrix,    // also inverted
    automala_step,  // also the symmetric matrix built from its factor is factorised
};

template <class T>
struct sampler_traits;

template <>
struct sampler_traits<rwmh_t> {
    // takes n_adapt and searches its step sizes from scale
    static constexpr bool adaptive = false;
    static constexpr bool gradient = false;
    static constexpr precond_use precond = precond_use::cholesky;
    template <class S>
    static auto& block(S& settings) { return settings.rwmh_settings; }
    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        mcmc::rwmh(x0, std::move(target), draws, nullptr, settings);
    }
};

template <>
struct sampler_traits<mala_t> {
    static constexpr bool adaptive = false;
    static constexpr bool gradient = true;
    static constexpr precond_use precond = precond_use::cholesky;
    template <class S>
    static auto& block(S& settings) { return settings.mala_settings; }
    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        mcmc::mala(x0, std::move(target), draws, nullptr, settings);
    }
};

template <>
struct sampler_traits<hmc_t> {
    static constexpr bool adaptive = false;
    static constexpr bool gradient = true;
    static constexpr precond_use precond = precond_use::mass_matrix;
    template <class S>
    static auto& block(S& settings) { return settings.hmc_settings; }
    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        mcmc::hmc(x0, std::move(target), draws, nullptr, settings);
    }
};

template <>
struct sampler_traits<nuts_t> {
    static constexpr bool adaptive = true;
    static constexpr bool gradient = true;
    static constexpr precond_use precond = precond_use::mass_matrix;
    template <class S>
    static auto& block(S& settings) { return settings.nuts_settings; }
    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        mcmc::nuts(x0, std::move(target), draws, nullptr, settings);
    }
};

template <>
struct sampler_traits<automala_t> {
    static constexpr bool adaptive = true;
    static constexpr bool gradient = true;
    static constexpr precond_use precond = precond_use::automala_step;
    template <class S>
    static auto& block(S& settings) { return settings.automala_settings; }
    template <class Target>
    static void run(const ColVec_t& x0, Target target, Mat_t& draws, mcmc::algo_settings_t& settings)
    {
        mcmc::automala(x0, std::move(target), draws, nullptr, settings);
    }
};

template <class Block>
auto& precond_of(Block& block)
{
    if constexpr (std::is_same_v<std::remove_const_t<Block>, mcmc::rwmh_settings_t>) {
        return block.cov_mat;
    } else {
        return block.precond_mat;
    }
}

// ---------------------------------------------------------------------------------------------
// Checks made before a run, so that bad input gets a clear error instead of a meaningless chain

void check_precond(const Mat_t& precond, const Eigen::Index n_vals, const precond_use use)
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
    const Eigen::LLT<Mat_t, Eigen::Lower> llt(precond);
    if (llt.info() != Eigen::Success) {
        throw py::value_error(
            "precond must be symmetric positive definite: the Cholesky factorisation of its lower triangle failed");
    }
    if (use == precond_use::mass_matrix) {
        const Eigen::FullPivLU<Mat_t> lu(precond);
        if (!lu.isInvertible()) {
            throw py::value_error("precond must be invertible");
        }
    } else if (use == precond_use::automala_step) {
        const Mat_t A = mcmc::internal::automala_position_step_matrix(llt.matrixL());
        if (Eigen::LLT<Mat_t, Eigen::Lower>(A).info() != Eigen::Success) {
            throw py::value_error(
                "precond cannot be used by AutoMALA: the symmetric matrix formed from the lower triangle of its "
                "Cholesky factor is not positive definite");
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

// ---------------------------------------------------------------------------------------------
// Entry point shared by all classes

template <class T>
Mat_t run_sample(T& sampler, const log_density_fn& log_density, const grad_log_density_fn* grad_log_density,
                 const std::optional<ColVec_t>& initial_val, const std::optional<std::size_t>& n_samples,
                 const std::optional<std::size_t>& n_burnin, const std::optional<std::size_t>& n_adapt)
{
    using traits = sampler_traits<T>;
    live(sampler);
    Mat_t draws_out;

    if (!initial_val && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    const ColVec_t _initial_val = initial_val ? *initial_val : *sampler.current_val;

    auto& block = traits::block(sampler.settings);
    if (n_samples) {
        block.n_keep_draws = *n_samples;
    }
    if (n_burnin) {
        block.n_burnin_draws = *n_burnin;
    }
    if constexpr (traits::adaptive) {
        if (n_adapt) {
            block.n_adapt_draws = *n_adapt;
        }
    }

    if (block.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }

    check_run(_initial_val, block.n_burnin_draws, block.n_keep_draws);
    if constexpr (traits::adaptive) {
        // the step-size search doubles and halves from this value, which needs a positive number
        if (!(std::isfinite(block.step_size) && block.step_size > 0.0)) {
            throw py::value_error("scale must be a positive finite number, got " + std::to_string(block.step_size));
        }
    }
    check_precond(precond_of(block), _initial_val.size(), traits::precond);

    if constexpr (traits::gradient) {
        // gradient first, then the log density at the same point
        const mcmc::grad_target_fn_t target = [&log_density, grad_log_density](
                                                  const ColVec_t& vals_inp, ColVec_t* grad_out, void*) -> fp_t {
            if (grad_out) {
                call_gradient(*grad_log_density, vals_inp, *grad_out);
            }
            return call_log_density(log_density, vals_inp);
        };
        traits::run(_initial_val, target, draws_out, sampler.settings);
    } else {
        const mcmc::target_fn_t target = [&log_density](const ColVec_t& vals_inp, void*) -> fp_t {
            return call_log_density(log_density, vals_inp);
        };
        traits::run(_initial_val, target, draws_out, sampler.settings);
    }

    sampler.current_val = draws_out.row(draws_out.rows() - 1).transpose();
    return draws_out;
}

Mat_t sample_rwmh(rwmh_t& sampler, const log_density_fn& log_density,
                  const std::optional<grad_log_density_fn>& /* never used by RWMH */,
                  const std::optional<ColVec_t>& initial_val, std::optional<std::size_t> n_samples,
                  std::optional<std::size_t> n_burnin)
{
    return run_sample(sampler, log_density, nullptr, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_mala(mala_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                  const std::optional<ColVec_t>& initial_val, std::optional<std::size_t> n_samples,
                  std::optional<std::size_t> n_burnin)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_hmc(hmc_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                 const std::optional<ColVec_t>& initial_val, std::optional<std::size_t> n_samples,
                 std::optional<std::size_t> n_burnin)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_automala(automala_t& sampler, const log_density_fn& log_density,
                      const grad_log_density_fn& grad_log_density, const std::optional<ColVec_t>& initial_val,
                      std::optional<std::size_t> n_samples, std::optional<std::size_t> n_burnin,
                      std::optional<std::size_t> n_adapt)
{
    return run_sample(sampler, log_density, &grad_log_density, initial_val, n_samples, n_burnin, n_adapt);
}

Mat_t sample_nuts(nuts_t& sampler, const log_density_fn& log_density, const grad_log_density_fn& grad_log_density,
                  const std::optional<ColVec_t>& initial_val, std::optional<std::size_t> n_samples,
                  std::optional<std::size_t> n_burnin, std::optional<std::size_t> n_adapt)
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
    constexpr std::size_t n_words = 312;
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (i > start) {
            tokens.emplace_back(text.substr(start, i - start));
        }
    }
    if (tokens.size() != n_words + 1) {
        throw py::value_error("state[0] (engine text) must hold 313 numbers, got " + std::to_string(tokens.size()));
    }

    bool all_zero = true;
    for (std::size_t k = 0; k <= n_words; ++k) {
        const std::string& tok = tokens[k];
        std::uint64_t value = 0;
        for (const char c : tok) {
            if (c < '0' || c > '9') {
                throw py::value_error("state[0] (engine text): '" + tok + "' is not an unsigned decimal number");
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                throw py::value_error("state[0] (engine text): " + tok + " exceeds 2^64 - 1");
            }
            value = value * 10 + digit;
        }
        if (k == n_words && value > n_words) {
            throw py::value_error("state[0] (engine text): position " + tok + " exceeds 312");
        }
        if (k < n_words && value != 0) {
            all_zero = false;
        }
    }
    // an all-zero state only ever yields 0, and the normal variate would never finish
    if (all_zero) {
        throw py::value_error("state[0] (engine text): the engine state must not be all zeros");
    }

    std::istringstream ss(text);
    ss >> engine;
}

// ---------------------------------------------------------------------------------------------
// Construction, properties and pickling, written once over the structure and its block

template <class T>
std::unique_ptr<T> new_sampler(const std::optional<ColVec_t>& x0, const std::uint64_t seed)
{
    std::unique_ptr<T> obj(new T());  // value-initialised
    obj->current_val = x0;
    obj->settings.rng_seed_value = seed;
    obj->settings.rand_engine = mcmc::rand_engine_t(seed);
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
        "x0", [](const T& s) { return live(s).current_val; }, [](T& s, const ColVec_t& x0) { live(s).current_val = x0; });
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
            block_of(live(s)).*field = static_cast<std::size_t>(value);
        });
}

template <class T, class Block>
void def_real(py::class_<T>& cls, const char* name, fp_t Block::*field)
{
    cls.def_property(
        name, [field](const T& s) { return block_of(live(s)).*field; },
        [field](T& s, const fp_t value) { block_of(live(s)).*field = value; });
}

template <class T>
void def_precond(py::class_<T>& cls)
{
    cls.def_property(
        "precond", [](const T& s) { return Mat_t(precond_of(block_of(live(s)))); },
        [](T& s, const Mat_t& precond) { precond_of(block_of(live(s))) = precond; });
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
            live(s).settings.rng_seed_value = seed;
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

    static void def(py::class_<T>& cls) { cls.def(py::pickle(&get, &set)); }
};

// sample's common keyword arguments after the two callables
#define ORVIK_SAMPLE_ARGS                                                                               \
    py::arg("x0") = py::none(), py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none()

void register_rwmh(py::module_& m)
{
    py::class_<rwmh_t> cls(m, "RWMH");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, std::uint64_t n_burnin_draws,
                        std::uint64_t n_keep_draws, std::uint64_t seed, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<rwmh_t>(initial_val, seed);
                obj->settings.rwmh_settings.n_burnin_draws = n_burnin_draws;
                obj->settings.rwmh_settings.n_keep_draws = n_keep_draws;
                obj->settings.rwmh_settings.par_scale = par_scale;
                if (cov_mat) {
                    obj->settings.rwmh_settings.cov_mat = *cov_mat;
                }
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::rwmh_settings_t;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
    def_real(cls, "scale", &B::par_scale);
    def_precond(cls);
    def_n_accept(cls);
    def_seed(cls);

    cls.def("sample", &sample_rwmh, py::arg("log_density"), py::arg("grad_log_density") = py::none(),
            ORVIK_SAMPLE_ARGS);

    state_layout<rwmh_t, &B::n_burnin_draws, &B::n_keep_draws, &B::par_scale, &B::cov_mat,
                 &B::n_accept_draws>::def(cls);
}

void register_mala(py::module_& m)
{
    py::class_<mala_t> cls(m, "MALA");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, std::uint64_t n_burnin_draws,
                        std::uint64_t n_keep_draws, std::uint64_t seed, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<mala_t>(initial_val, seed);
                obj->settings.mala_settings.n_burnin_draws = n_burnin_draws;
                obj->settings.mala_settings.n_keep_draws = n_keep_draws;
                obj->settings.mala_settings.step_size = par_scale;
                if (cov_mat) {
                    obj->settings.mala_settings.precond_mat = *cov_mat;
                }
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::mala_settings_t;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
    def_real(cls, "scale", &B::step_size);
    def_precond(cls);
    def_n_accept(cls);
    def_seed(cls);

    cls.def("sample", &sample_mala, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS);

    state_layout<mala_t, &B::n_burnin_draws, &B::n_keep_draws, &B::step_size, &B::precond_mat,
                 &B::n_accept_draws>::def(cls);
}

void register_hmc(py::module_& m)
{
    py::class_<hmc_t> cls(m, "HMC");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, std::uint64_t n_burnin_draws,
                        std::uint64_t n_keep_draws, std::uint64_t seed, std::uint64_t n_steps, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<hmc_t>(initial_val, seed);
                obj->settings.hmc_settings.n_burnin_draws = n_burnin_draws;
                obj->settings.hmc_settings.n_keep_draws = n_keep_draws;
                obj->settings.hmc_settings.n_leap_steps = n_steps;
                obj->settings.hmc_settings.step_size = par_scale;
                if (cov_mat) {
                    obj->settings.hmc_settings.precond_mat = *cov_mat;
                }
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("n_leap") = 32, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::hmc_settings_t;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
    def_real(cls, "scale", &B::step_size);
    def_count(cls, "n_leap", &B::n_leap_steps);
    def_precond(cls);
    def_n_accept(cls);
    def_seed(cls);

    cls.def("sample", &sample_hmc, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS);

    state_layout<hmc_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_leap_steps, &B::step_size, &B::precond_mat,
                 &B::n_accept_draws>::def(cls);
}

void register_nuts(py::module_& m)
{
    py::class_<nuts_t> cls(m, "NUTS");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, std::uint64_t n_burnin_draws,
                        std::uint64_t n_keep_draws, std::uint64_t n_adapt_draws, std::uint64_t seed,
                        fp_t target_accept, std::uint64_t max_tree_depth, fp_t gamma, std::uint64_t t0, fp_t kappa,
                        fp_t par_scale, std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<nuts_t>(initial_val, seed);
                auto& b = obj->settings.nuts_settings;
                b.n_burnin_draws = n_burnin_draws;
                b.n_keep_draws = n_keep_draws;
                b.n_adapt_draws = n_adapt_draws;
                b.step_size = par_scale;
                b.target_accept_rate = target_accept;
                b.max_tree_depth = max_tree_depth;
                b.gamma_val = gamma;
                b.t0_val = static_cast<fp_t>(t0);
                b.kappa_val = kappa;
                if (cov_mat) {
                    b.precond_mat = *cov_mat;
                }
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("n_adapt") = 0,
            py::arg("seed") = 42, py::arg("target_accept") = 0.651, py::arg("max_tree_depth") = 10,
            py::arg("gamma") = 0.05, py::arg("t0") = 10, py::arg("kappa") = 0.75, py::arg("scale") = 1.0,
            py::arg("precond") = py::none());

    using B = mcmc::nuts_settings_t;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
    def_count(cls, "n_adapt", &B::n_adapt_draws);
    def_real(cls, "scale", &B::step_size);
    def_precond(cls);
    def_real(cls, "target_accept", &B::target_accept_rate);
    cls.def_property(
        "max_tree_depth", [](const nuts_t& s) { return live(s).settings.nuts_settings.max_tree_depth; },
        [](nuts_t& s, const std::uint64_t depth) { live(s).settings.nuts_settings.max_tree_depth = depth; });
    def_real(cls, "gamma", &B::gamma_val);
    def_real(cls, "t0", &B::t0_val);
    def_real(cls, "kappa", &B::kappa_val);
    def_n_accept(cls);
    def_seed(cls);

    cls.def("sample", &sample_nuts, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS,
            py::arg("n_adapt") = py::none());

    // max_tree_depth is not part of the state
    state_layout<nuts_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_adapt_draws, &B::target_accept_rate,
                 &B::step_size, &B::gamma_val, &B::t0_val, &B::kappa_val, &B::precond_mat,
                 &B::n_accept_draws>::def(cls);
}

void register_automala(py::module_& m)
{
    py::class_<automala_t> cls(m, "AutoMALA");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, std::uint64_t n_burnin_draws,
                        std::uint64_t n_keep_draws, std::uint64_t n_adapt_draws, std::uint64_t seed, fp_t par_scale,
                        std::optional<Mat_t> cov_mat) {
                auto obj = new_sampler<automala_t>(initial_val, seed);
                auto& b = obj->settings.automala_settings;
                b.n_burnin_draws = n_burnin_draws;
                b.n_keep_draws = n_keep_draws;
                b.n_adapt_draws = n_adapt_draws;
                b.step_size = par_scale;
                if (cov_mat) {
                    b.precond_mat = *cov_mat;
                }
                return obj;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("n_adapt") = 0,
            py::arg("seed") = 42, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    using B = mcmc::automala_settings_t;
    def_x0(cls);
    def_count(cls, "n_burnin", &B::n_burnin_draws);
    def_count(cls, "n_samples", &B::n_keep_draws);
    def_count(cls, "n_adapt", &B::n_adapt_draws);
    def_real(cls, "scale", &B::step_size);
    def_precond(cls);
    def_n_accept(cls);
    def_seed(cls);

    cls.def("sample", &sample_automala, py::arg("log_density"), py::arg("grad_log_density"), ORVIK_SAMPLE_ARGS,
            py::arg("n_adapt") = py::none());

    state_layout<automala_t, &B::n_burnin_draws, &B::n_keep_draws, &B::n_adapt_draws, &B::step_size,
                 &B::precond_mat, &B::n_accept_draws>::def(cls);
}

}  // namespace

PYBIND11_MODULE(orvik, m)
{
    m.doc() = "orvik - Light-weight MCMC sampling in Python";

    register_rwmh(m);
    register_mala(m);
    register_hmc(m);
    register_nuts(m);
    register_automala(m);
}
