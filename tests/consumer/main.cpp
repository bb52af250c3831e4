// A C++ program that uses the installed library (find_package) or its sources (add_subdirectory).
#include <cmath>
#include <cstdio>

#include "mcmc/mcmc.hpp"

// Samples a two-dimensional standard normal with NUTS through the public header alone and returns
// the verdict as the exit status: 0 needs both 2000 kept rows and a first-coordinate mean within
// 0.2 of zero.
int main()
{
    const mcmc::grad_target_fn_t target = [](const mcmc::ColVec_t& x, mcmc::ColVec_t* grad, void*) {
        // A null grad asks for the log density alone.
        if (grad) {
            *grad = -x;
        }
        return -0.5 * x.dot(x);
    };
    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(1);
    settings.nuts_settings.n_burnin_draws = 200;
    settings.nuts_settings.n_adapt_draws = 200;
    settings.nuts_settings.n_keep_draws = 2000;
    mcmc::Mat_t draws;
    mcmc::nuts(mcmc::ColVec_t::Zero(2), target, draws, nullptr, settings);
    const double mean = draws.col(0).mean();
    std::printf("rows %ld, mean %.3f\n", static_cast<long>(draws.rows()), mean);
    return draws.rows() == 2000 && std::abs(mean) < 0.2 ? 0 : 1;
}
