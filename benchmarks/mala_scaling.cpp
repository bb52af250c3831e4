// Cost of one MALA iteration against the dimension, on a target whose own cost is negligible
// (a C++ Gaussian with a dense non-diagonal precond), so the figures show the sampler's work.
// Prints microseconds per iteration and the growth factor between dimensions.

#include <chrono>
#include <cstdio>

#include "mcmc/mcmc.hpp"

int main()
{
    using namespace mcmc;
    const int dims[] = {10, 100, 400};
    double prev_us = 0.0;
    int prev_n = 0;

    std::printf("%6s %14s %12s %10s\n", "n", "us/iteration", "growth", "n^2 ratio");
    for (const int n : dims) {
        // identity precision: the target's gradient costs O(n)
        const grad_target_fn_t target = [](const ColVec_t& x, ColVec_t* grad, void*) {
            if (grad) {
                *grad = -x;
            }
            return -0.5 * x.squaredNorm();
        };
        Mat_t precond = Mat_t::Constant(n, n, 0.3);
        precond.diagonal().setConstant(1.0);

        algo_settings_t s;
        s.rand_engine.seed(1);
        s.mala_settings.n_burnin_draws = 0;
        s.mala_settings.n_keep_draws = n <= 100 ? 4000 : 600;
        s.mala_settings.step_size = 0.5 / std::sqrt(static_cast<double>(n));
        s.mala_settings.precond_mat = precond;

        Mat_t draws;
        const auto start = std::chrono::steady_clock::now();
        mala(ColVec_t::Zero(n), target, draws, nullptr, s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double us = 1e6 * seconds / static_cast<double>(s.mala_settings.n_keep_draws);

        if (prev_n == 0) {
            std::printf("%6d %14.2f %12s %10s\n", n, us, "-", "-");
        } else {
            const double r = static_cast<double>(n) / prev_n;
            std::printf("%6d %14.2f %12.1f %10.1f\n", n, us, us / prev_us, r * r);
        }
        prev_us = us;
        prev_n = n;
    }
    return 0;
}
