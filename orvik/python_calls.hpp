// Calling Python targets from C++: the point goes out as a fresh NumPy array, and results come
// back as a double or a gradient vector. Shared by the orvik module and the orvik_chains engine.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../misc/mcmc_structs.hpp"

namespace orvik_python {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;

// A new 1-D float64 array holding a copy of x. Made through NumPy's C API directly: this runs
// once per target call, and the generic array constructor costs more than the copy.
inline py::object to_numpy(const ColVec_t& x)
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

inline py::object call_with_point(const py::object& fn, const ColVec_t& x)
{
    py::object arg = to_numpy(x);
    PyObject* result = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!result) {
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(result);
    // Callables that run no Python code (builtins, compiled functions) never give the interpreter a
    // chance to raise KeyboardInterrupt; every sampler loop calls the target, so look here. This
    // reads one flag unless a signal is pending.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    return owned;
}

// The log density a callable returned. An exception raised by the object's own conversion is the
// user's and goes out unchanged.
inline fp_t to_log_density(const py::handle& result, const char* what)
{
    PyObject* r = result.ptr();
    // floats and their subclasses (numpy.float64 among them) hold the value itself, which is what
    // the generic conversion would read for them too
    if (PyFloat_Check(r)) {
        return PyFloat_AS_DOUBLE(r);
    }
    const PyNumberMethods* nb = Py_TYPE(r)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) {
        throw std::runtime_error(std::string(what) + " must return a float, got an object of type " +
                                 std::string(Py_TYPE(r)->tp_name));
    }
    const fp_t value = PyFloat_AsDouble(r);
    if (value == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return value;
}

// The gradient a callable returned, checked against the number of parameters n.
inline void to_gradient(const py::handle& result, const Eigen::Index n_expected, ColVec_t& grad_out, const char* what)
{
    // the common case, a contiguous 1-D float64 array of the right length: copy it straight
    auto& api_fast = py::detail::npy_api::get();
    if (api_fast.PyArray_Check_(result.ptr())) {
        const auto* proxy = py::detail::array_proxy(result.ptr());
        const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
        if (proxy->nd == 1 && descr->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) && descr->byteorder != '>' &&
            proxy->dimensions[0] == static_cast<Py_intptr_t>(n_expected)) {
            grad_out.resize(n_expected);
            if (n_expected > 0) {
                std::memcpy(grad_out.data(), proxy->data, sizeof(double) * static_cast<std::size_t>(n_expected));
            }
            return;
        }
    }

    const std::string not_a_vector = std::string(what) + " must return a one-dimensional float array, got an object of type " +
                                     std::string(Py_TYPE(result.ptr())->tp_name);

    auto& api = py::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    if (!descr) {
        throw py::error_already_set();
    }
    // steals the reference to descr
    PyObject* raw = api.PyArray_FromAny_(result.ptr(), descr, 0, 0,
                                         py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                                             py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                                             py::detail::npy_api::NPY_ARRAY_FORCECAST_,
                                         nullptr);
    if (!raw) {
        // NumPy's own refusal of something that is not a numeric vector gets our message (with
        // NumPy's as its cause); anything else, and whatever an object's own __array__ raises, is
        // the user's exception and goes out unchanged.
        py::error_already_set err;
        const bool numpy_refusal = (err.matches(PyExc_TypeError) || err.matches(PyExc_ValueError)) &&
                                   !PyObject_HasAttrString(result.ptr(), "__array__");
        if (numpy_refusal) {
            py::raise_from(err, PyExc_RuntimeError, not_a_vector.c_str());
            throw py::error_already_set();
        }
        throw err;
    }
    const py::array arr = py::reinterpret_steal<py::array>(raw);
    const bool is_vector = arr.ndim() == 1 || (arr.ndim() == 2 && (arr.shape(0) == 1 || arr.shape(1) == 1));
    if (!is_vector) {
        throw std::runtime_error(not_a_vector);
    }

    const py::ssize_t n = arr.size();
    if (n != static_cast<py::ssize_t>(n_expected)) {
        throw py::value_error(std::string(what) + " returned a vector of length " + std::to_string(n) +
                              ", expected " + std::to_string(n_expected) + " (the number of parameters)");
    }
    grad_out.resize(n);
    if (n > 0) {
        std::memcpy(grad_out.data(), arr.data(), sizeof(double) * static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Compiled targets: a numba cfunc or a ctypes function pointer, called directly from C++ without
// the interpreter. Their signature is read from the object and checked; an address is never
// called on a guess. Data reach the function through an optional trailing void* argument: pass
// (function, array) in place of the function and the array's data pointer is handed over.

enum class compiled_role {
    log_density,  // double f(const double* x, int64_t n[, void* user_data])
    gradient,     // void f(const double* x, int64_t n, double* grad_out[, void* user_data])
    fused,        // double f(const double* x, int64_t n, double* grad_out[, void* user_data])
};

inline const char* expected_signature(const compiled_role role)
{
    switch (role) {
        case compiled_role::log_density:
            return "double f(const double* x, int64_t n) or double f(const double* x, int64_t n, void* user_data)";
        case compiled_role::gradient:
            return "void f(const double* x, int64_t n, double* grad_out) or void f(const double* x, int64_t n, "
                   "double* grad_out, void* user_data)";
        default:
            return "double f(const double* x, int64_t n, double* grad_out) or double f(const double* x, int64_t n, "
                   "double* grad_out, void* user_data)";
    }
}

class compiled_fn_t
{
public:
    compiled_fn_t() = default;

    explicit operator bool() const { return address_ != nullptr; }

    fp_t log_density(const ColVec_t& x) const
    {
        const auto n = static_cast<std::int64_t>(x.size());
        if (takes_data_) {
            return reinterpret_cast<double (*)(const double*, std::int64_t, void*)>(address_)(x.data(), n, data_);
        }
        return reinterpret_cast<double (*)(const double*, std::int64_t)>(address_)(x.data(), n);
    }

    void gradient(const ColVec_t& x, ColVec_t& grad_out) const
    {
        const auto n = static_cast<std::int64_t>(x.size());
        grad_out.resize(x.size());
        if (takes_data_) {
            reinterpret_cast<void (*)(const double*, std::int64_t, double*, void*)>(address_)(x.data(), n,
                                                                                              grad_out.data(), data_);
        } else {
            reinterpret_cast<void (*)(const double*, std::int64_t, double*)>(address_)(x.data(), n, grad_out.data());
        }
    }

    fp_t fused(const ColVec_t& x, ColVec_t& grad_out) const
    {
        const auto n = static_cast<std::int64_t>(x.size());
        grad_out.resize(x.size());
        if (takes_data_) {
            return reinterpret_cast<double (*)(const double*, std::int64_t, double*, void*)>(address_)(
                x.data(), n, grad_out.data(), data_);
        }
        return reinterpret_cast<double (*)(const double*, std::int64_t, double*)>(address_)(x.data(), n,
                                                                                            grad_out.data());
    }

    // The compiled function behind obj (a function, or a (function, data) pair), or an empty one
    // when obj is an ordinary callable. Throws TypeError for a compiled function whose signature
    // does not fit the role, and for data it cannot hand over.
    static compiled_fn_t from(const py::handle& obj, const compiled_role role, const std::string& what)
    {
        compiled_fn_t out;
        if (!obj || obj.is_none()) {
            return out;
        }
        py::handle fn = obj;
        py::object data = py::none();
        const bool pair = PyTuple_Check(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2;
        if (pair) {
            fn = PyTuple_GET_ITEM(obj.ptr(), 0);
            data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1));
        }
        const py::module_ ctypes = py::module_::import("ctypes");
        py::object cfn;
        if (py::hasattr(fn, "ctypes") && py::hasattr(fn, "address") && py::hasattr(fn, "native_name")) {
            cfn = fn.attr("ctypes");  // a numba cfunc
        } else if (py::isinstance(fn, ctypes.attr("_CFuncPtr"))) {
            cfn = py::reinterpret_borrow<py::object>(fn);
        } else {
            if (pair) {
                throw py::type_error(what + ": a (function, data) pair needs a compiled function (a numba cfunc or a "
                                            "ctypes function pointer) with the signature " +
                                     expected_signature(role));
            }
            return out;
        }

        out.takes_data_ = takes_data(cfn, ctypes, role, what);
        if (!data.is_none()) {
            if (!out.takes_data_) {
                throw py::type_error(what + ": data was given, but the compiled function has no void* user_data "
                                            "argument; expected " + std::string(expected_signature(role)));
            }
            auto& api = py::detail::npy_api::get();
            if (!api.PyArray_Check_(data.ptr()) ||
                !(py::detail::array_proxy(data.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
                throw py::type_error(what + ": the data passed to a compiled function must be a C-contiguous NumPy "
                                            "array (its data pointer becomes user_data)");
            }
            out.data_ = py::detail::array_proxy(data.ptr())->data;
        }
        if (out.takes_data_ && data.is_none()) {
            // the function would read through a null user_data pointer
            throw py::type_error(what + ": the compiled function takes a void* user_data argument, but no data was "
                                        "given; pass (function, array)");
        }
        const py::object address = ctypes.attr("cast")(cfn, ctypes.attr("c_void_p")).attr("value");
        if (address.is_none()) {
            throw py::type_error(what + ": the compiled function pointer is NULL");
        }
        out.address_ = reinterpret_cast<void*>(address.cast<std::uintptr_t>());
        out.keep_alive_ = py::make_tuple(py::reinterpret_borrow<py::object>(fn), data, cfn);
        return out;
    }

private:
    // Checks the compiled function's signature against the role (TypeError naming both); true when
    // it takes a trailing void* user_data argument.
    static bool takes_data(const py::object& cfn, const py::module_& ctypes, const compiled_role role,
                           const std::string& what)
    {
        const py::object c_double = ctypes.attr("c_double");
        const py::object p_double = ctypes.attr("POINTER")(c_double);
        const py::object c_int64 = ctypes.attr("c_int64");
        const py::object c_void_p = ctypes.attr("c_void_p");
        const py::object restype = cfn.attr("restype");
        const py::tuple argtypes = py::tuple(cfn.attr("argtypes").is_none() ? py::tuple() : py::tuple(cfn.attr("argtypes")));

        const std::size_t base = role == compiled_role::log_density ? 2 : 3;
        auto arg_is = [&argtypes](const std::size_t i, const py::object& type) {
            return PyTuple_GET_ITEM(argtypes.ptr(), static_cast<py::ssize_t>(i)) == type.ptr();
        };
        bool ok = argtypes.size() == base || argtypes.size() == base + 1;
        ok = ok && arg_is(0, p_double) && arg_is(1, c_int64);
        if (ok && base == 3) {
            ok = arg_is(2, p_double);
        }
        if (ok && argtypes.size() == base + 1) {
            ok = arg_is(base, c_void_p);
        }
        ok = ok && (role == compiled_role::gradient ? restype.is_none() : restype.is(c_double));
        if (!ok) {
            // ctypes names in C spelling, where there is one
            auto c_name = [&](const py::handle& type) -> std::string {
                if (type.is_none()) {
                    return "void";
                }
                if (type.is(c_double)) {
                    return "double";
                }
                if (type.is(p_double)) {
                    return "double*";
                }
                if (type.is(c_int64)) {
                    return "int64_t";
                }
                if (type.is(c_void_p)) {
                    return "void*";
                }
                return py::str(type.attr("__name__")).cast<std::string>();
            };
            std::string args;
            for (std::size_t i = 0; i < argtypes.size(); ++i) {
                args += (i ? ", " : "") + c_name(PyTuple_GET_ITEM(argtypes.ptr(), static_cast<py::ssize_t>(i)));
            }
            const std::string ret = c_name(restype);
            throw py::type_error(what + ": the compiled function's signature " + ret + "(" + args +
                                 ") does not match; expected " + expected_signature(role));
        }
        return argtypes.size() == base + 1;
    }

    void* address_ = nullptr;
    void* data_ = nullptr;
    bool takes_data_ = false;
    py::object keep_alive_;  // the function and the data stay alive while in use
};

// While compiled targets run without the interpreter lock, Ctrl-C is looked for every so often
// with the lock briefly taken: every 256 calls, at most ten times a second.
class signal_watch_t
{
public:
    void tick()
    {
        if ((++calls_ & 255u) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }

private:
    std::uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs run() without the interpreter lock when nothing of Python is left to call (compiled targets).
template <class Run>
void run_released_if(const bool release, Run&& run)
{
    if (release) {
        py::gil_scoped_release unlocked;
        run();
    } else {
        run();
    }
}

// Reads an engine written by operator<<, refusing malformed text and degenerate states; what names
// the text in messages.
inline void read_engine_text(const std::string& text, mcmc::rand_engine_t& engine, const std::string& what)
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
        throw py::value_error(what + " must hold 313 numbers, got " + std::to_string(tokens.size()));
    }

    std::vector<std::uint64_t> words(n_words + 1);
    for (std::size_t k = 0; k <= n_words; ++k) {
        const std::string& tok = tokens[k];
        std::uint64_t value = 0;
        for (const char c : tok) {
            if (c < '0' || c > '9') {
                throw py::value_error(what + ": '" + tok + "' is not an unsigned decimal number");
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                throw py::value_error(what + ": " + tok + " exceeds 2^64 - 1");
            }
            value = value * 10 + digit;
        }
        if (k == n_words && value > n_words) {
            throw py::value_error(what + ": position " + tok + " exceeds 312");
        }
        words[k] = value;
    }
    // The recurrence reads only the upper 33 bits of word 0 (the bits above the engine's mask of
    // 31 lower bits). If those and words 1 to 311 are zero, the engine yields zeros from its next
    // regeneration on, and a normal variate would never be accepted: refuse such a state.
    constexpr std::uint64_t upper_mask = ~((std::uint64_t(1) << 31) - 1);
    bool degenerate = (words[0] & upper_mask) == 0;
    for (std::size_t k = 1; k < n_words && degenerate; ++k) {
        degenerate = words[k] == 0;
    }
    if (degenerate) {
        throw py::value_error(
            what + ": degenerate engine state (the upper 33 bits of the first word and all later "
            "words are zero); such an engine yields only zeros");
    }

    std::istringstream ss(text);
    ss >> engine;
}

}  // namespace orvik_python
