// The library from C++: RWMH on Beta(2, 5) in each of two coordinates (inside box bounds), and NUTS on
// a correlated Gaussian.
#include <orvik/mcmc/mcmc.hpp>

#include <iostream>

int main()
{
    // Beta(2, 5) on (0, 1): log density up to a constant, and its gradient
    mcmc::target_fn_t target = [](const mcmc::ColVec_t& x, void*) {
        return (x.array().log() + 4.0 * (1.0 - x.array()).log()).sum();
    };
    // N(0, [[1, 0.9], [0.9, 1]]): log density and gradient
    mcmc::Mat_t precision(2, 2);
    precision << 1.0, 0.9, 0.9, 1.0;
    precision = precision.inverse().eval();
    mcmc::grad_target_fn_t gaussian = [&precision](const mcmc::ColVec_t& x, mcmc::ColVec_t* grad, void*) {
        if (grad) {
            *grad = -(precision * x);
        }
        return -0.5 * x.dot(precision * x);
    };

    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(1);
    settings.vals_bound = true;  // box bounds: the chains move on the log-odds scale
    settings.lower_bounds = mcmc::ColVec_t::Zero(2);
    settings.upper_bounds = mcmc::ColVec_t::Constant(2, 1.0);
    settings.rwmh_settings.n_keep_draws = 20000;
    settings.rwmh_settings.par_scale = 1.5;
    settings.nuts_settings.n_keep_draws = 5000;
    settings.nuts_settings.n_adapt_draws = 1000;

    const mcmc::ColVec_t start = mcmc::ColVec_t::Constant(2, 0.5);
    mcmc::Mat_t draws;
    mcmc::rwmh(start, target, draws, nullptr, settings);
    std::cout << "RWMH: " << draws.rows() << " draws, means " << draws.colwise().mean() << " (exact 2/7 = "
              << 2.0 / 7.0 << ")\n";
    settings.vals_bound = false;
    mcmc::nuts(mcmc::ColVec_t::Zero(2), gaussian, draws, nullptr, settings);
    const mcmc::Mat_t centred = draws.rowwise() - draws.colwise().mean();
    const double correlation = centred.col(0).dot(centred.col(1)) / (centred.col(0).norm() * centred.col(1).norm());
    std::cout << "NUTS: " << draws.rows() << " draws, correlation " << correlation << " (exact 0.9), step size "
              << settings.nuts_settings.step_size << "\n";
    return 0;
}
