// C functions over a compiled Stan model (stan::model::model_base), loaded by orvik_chains with ctypes:
// the log density and its gradient with the chains' compiled-target signature, names, dims, the
// constrained values of a draw and the unconstrained values of an init.
#include <stan/io/json/json_data.hpp>
#include <stan/math/rev/core.hpp>
#include <stan/model/log_prob_grad.hpp>
#include <stan/model/model_base.hpp>
#include <stan/services/util/create_rng.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// defined by the model's translation unit (stanc's output)
stan::model::model_base& new_model(stan::io::var_context& data_context, unsigned int seed, std::ostream* msg_stream);

namespace {

struct bridge_model_t
{
    stan::model::model_base* model = nullptr;
    std::size_t n_unconstrained = 0;
};

// text for the caller, freed by orvik_stan_free_text
char* copied(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// every thread that evaluates needs its own autodiff stack
void ensure_stack()
{
    static thread_local stan::math::ChainableStack stack;
    (void)stack;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

extern "C" {

void orvik_stan_free_text(char* text) { std::free(text); }

// The model with its data (JSON text); nullptr with *error set when the data do not fit it.
void* orvik_stan_new(const char* json_data, const unsigned int seed, char** error)
{
    *error = nullptr;
    std::ostringstream messages;
    try {
        ensure_stack();
        std::istringstream in(json_data);
        stan::json::json_data context(in);
        auto* out = new bridge_model_t();
        out->model = &new_model(context, seed, &messages);
        std::vector<std::string> names;
        out->model->unconstrained_param_names(names, false, false);
        out->n_unconstrained = names.size();
        return out;
    } catch (const std::exception& err) {
        *error = copied(messages.str() + err.what());
    } catch (...) {
        *error = copied(messages.str() + "unknown error while reading the data");
    }
    return nullptr;
}

void orvik_stan_delete(void* handle)
{
    auto* model = static_cast<bridge_model_t*>(handle);
    if (model) {
        delete model->model;
        delete model;
    }
}

std::int64_t orvik_stan_dimension(void* handle) { return static_cast<bridge_model_t*>(handle)->n_unconstrained; }

// Stan's names of the unconstrained values ("tau", "theta.1", ...), comma-separated.
char* orvik_stan_unconstrained_names(void* handle)
{
    std::vector<std::string> names;
    static_cast<bridge_model_t*>(handle)->model->unconstrained_param_names(names, false, false);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i ? "," : "") + names[i];
    }
    return copied(out);
}

// JSON: [["name", [dims...]], ...] of the parameters, then transformed parameters, then generated
// quantities, each list as "parameters", "transformed", "generated".
char* orvik_stan_variables(void* handle)
{
    const auto* model = static_cast<bridge_model_t*>(handle)->model;
    std::string out = "{";
    const bool flags[3][2] = {{false, false}, {true, false}, {true, true}};
    const char* keys[3] = {"parameters", "transformed", "generated"};
    std::size_t before = 0;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> names;
        std::vector<std::vector<std::size_t>> dims;
        model->get_param_names(names, flags[k][0], flags[k][1]);
        model->get_dims(dims, flags[k][0], flags[k][1]);
        out += std::string(k ? ", " : "") + json_string(keys[k]) + ": [";
        for (std::size_t i = before; i < names.size(); ++i) {
            out += std::string(i > before ? ", " : "") + "[" + json_string(names[i]) + ", [";
            for (std::size_t j = 0; j < dims[i].size(); ++j) {
                out += (j ? ", " : "") + std::to_string(dims[i][j]);
            }
            out += "]]";
        }
        out += "]";
        before = names.size();
    }
    return copied(out + "}");
}

// The log density (Jacobian included, constants dropped, as Stan's sampler uses it) and its gradient;
// data points at the model's handle. A rejection (a domain error: reject(), an argument out of its
// support) is -inf; any other failure NaN, which the chains count and warn about.
double orvik_stan_log_density_gradient(const double* x, const std::int64_t n, double* grad, void* data)
{
    const auto* model = *static_cast<bridge_model_t* const*>(data);
    ensure_stack();
    // Stan's API takes owned vectors: each thread keeps its own, so a call allocates nothing
    static thread_local Eigen::VectorXd params, gradient;
    try {
        params = Eigen::Map<const Eigen::VectorXd>(x, n);
        gradient.resize(n);
        const double lp = stan::model::log_prob_grad<true, true>(*model->model, params, gradient, nullptr);
        Eigen::Map<Eigen::VectorXd>(grad, n) = gradient;
        return lp;
    } catch (const std::domain_error&) {
        stan::math::recover_memory();
        return -std::numeric_limits<double>::infinity();
    } catch (...) {
        stan::math::recover_memory();
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// The number of constrained values write_array gives with these flags.
std::int64_t orvik_stan_constrained_size(void* handle, const int include_tp, const int include_gq)
{
    std::vector<std::string> names;
    static_cast<bridge_model_t*>(handle)->model->constrained_param_names(names, include_tp != 0, include_gq != 0);
    return static_cast<std::int64_t>(names.size());
}

// The constrained values of draws (rows of x, n_draws x dimension) into out (n_draws x size), the
// generated quantities' random numbers seeded by (seed, chain, first_draw + row). 0, or -1 with
// *error set (the draw's index first).
int orvik_stan_write_array(void* handle, const double* x, const std::int64_t n_draws, double* out,
                           const std::int64_t size, const int include_tp, const int include_gq,
                           const unsigned int seed, const unsigned int chain, const std::uint64_t first_draw,
                           char** error)
{
    *error = nullptr;
    const auto* model = static_cast<bridge_model_t*>(handle);
    const auto n = static_cast<Eigen::Index>(model->n_unconstrained);
    ensure_stack();
    Eigen::VectorXd params(n);
    Eigen::VectorXd values;
    for (std::int64_t d = 0; d < n_draws; ++d) {
        const std::uint64_t draw = first_draw + static_cast<std::uint64_t>(d);
        // mixmax's four seed words; the first is never zero
        stan::rng_t rng(static_cast<std::uint32_t>(draw >> 32) + 1u, static_cast<std::uint32_t>(draw), seed, chain);
        params = Eigen::Map<const Eigen::VectorXd>(x + d * n, n);
        std::ostringstream messages;
        try {
            model->model->write_array(rng, params, values, include_tp != 0, include_gq != 0, &messages);
        } catch (const std::exception& err) {
            *error = copied("draw " + std::to_string(draw) + ": " + messages.str() + err.what());
            return -1;
        }
        if (values.size() != size) {
            *error = copied("write_array gave " + std::to_string(values.size()) + " values, expected " +
                            std::to_string(size));
            return -1;
        }
        Eigen::Map<Eigen::VectorXd>(out + d * size, size) = values;
    }
    return 0;
}

// The unconstrained values of an init given as JSON text of constrained values (every parameter).
int orvik_stan_unconstrain(void* handle, const char* json_values, double* out, char** error)
{
    *error = nullptr;
    const auto* model = static_cast<bridge_model_t*>(handle);
    std::ostringstream messages;
    try {
        std::istringstream in(json_values);
        stan::json::json_data context(in);
        Eigen::VectorXd params(static_cast<Eigen::Index>(model->n_unconstrained));
        model->model->transform_inits(context, params, &messages);
        Eigen::Map<Eigen::VectorXd>(out, params.size()) = params;
        return 0;
    } catch (const std::exception& err) {
        *error = copied(messages.str() + err.what());
    }
    return -1;
}

}  // extern "C"
