// Shared fixtures for the sampler tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "mcmc/mcmc.hpp"

namespace orvik_test {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

constexpr fp_t inf = std::numeric_limits<fp_t>::infinity();

// The rows of one engine chain and the buffers that point into them.
struct run_out {
    std::vector<double> positions, lp, accept, step, energy;
    std::vector<std::int64_t> depth, steps;
    std::vector<std::uint8_t> div;
    mcmc::nuts_chain_buffers_t buffers(std::size_t rows, std::size_t n)
    {
        positions.assign(rows * n, 0.0);
        lp.assign(rows, 0.0);
        accept.assign(rows, 0.0);
        step.assign(rows, 0.0);
        energy.assign(rows, 0.0);
        depth.assign(rows, 0);
        steps.assign(rows, 0);
        div.assign(rows, 0);
        mcmc::nuts_chain_buffers_t out;
        out.positions = positions.data();
        out.lp = lp.data();
        out.acceptance_rate = accept.data();
        out.step_size = step.data();
        out.energy = energy.data();
        out.tree_depth = depth.data();
        out.n_steps = steps.data();
        out.diverging = div.data();
        return out;
    }
};

// Engine stand-in that returns scripted outputs, counting how many were taken.
struct scripted_engine {
    std::vector<std::uint64_t> outputs;
    std::size_t taken = 0;
    std::uint64_t operator()() { return outputs.at(taken++); }
};

// Counts the outputs a sampler's engine consumed by comparing with a copy advanced step by step.
inline std::size_t outputs_between(mcmc::rand_engine_t before, const mcmc::rand_engine_t& after,
                                   std::size_t limit = 1000000)
{
    for (std::size_t k = 0; k <= limit; ++k) {
        if (before == after) {
            return k;
        }
        before();
    }
    return std::numeric_limits<std::size_t>::max();
}

// One target call as the sampler made it.
struct call_record {
    ColVec_t x;
    bool with_grad;
};

// Zero-mean normal target with precision matrix prec, recording its calls.
struct gaussian_target {
    Mat_t prec;
    std::vector<call_record>* log = nullptr;

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const
    {
        if (log) {
            log->push_back({x, grad_out != nullptr});
        }
        if (grad_out) {
            *grad_out = -(prec * x);
        }
        return -0.5 * x.dot(prec * x);
    }
};

inline Mat_t corr2(fp_t rho)
{
    Mat_t m(2, 2);
    m << 1.0, rho, rho, 1.0;
    return m;
}

inline ColVec_t vec(std::initializer_list<fp_t> vals)
{
    ColVec_t v(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (fp_t x : vals) {
        v(i++) = x;
    }
    return v;
}

// Mean and its Monte Carlo standard error from batch means (draws are autocorrelated).
inline std::pair<fp_t, fp_t> mean_and_mcse(const Eigen::VectorXd& draws, Eigen::Index n_batches = 50)
{
    const Eigen::Index n = draws.size();
    const Eigen::Index batch = n / n_batches;
    const fp_t mean = draws.head(batch * n_batches).mean();
    fp_t ss = 0.0;
    for (Eigen::Index b = 0; b < n_batches; ++b) {
        const fp_t m = draws.segment(b * batch, batch).mean();
        ss += (m - mean) * (m - mean);
    }
    const fp_t var_batch = ss / static_cast<fp_t>(n_batches - 1);
    return {mean, std::sqrt(var_batch / static_cast<fp_t>(n_batches))};
}

}  // namespace orvik_test
