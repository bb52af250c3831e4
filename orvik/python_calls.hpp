// Calling Python targets from C++: the point goes out as a fresh NumPy array, and results come
// back as a double or a gradient vector. Shared by the orvik module and the orvik_chains engine.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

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

}  // namespace orvik_python
