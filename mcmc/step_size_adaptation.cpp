/*
 * Tunes a step size by dual averaging on the log scale. learn folds one acceptance statistic into
 * a running error and returns the next step to try, while a smoothed log step builds up beside it.
 * finish returns the smoothed step, and the restarts clear this state between rounds.
 */
#include "step_size_adaptation.hpp"

#include <cmath>

namespace mcmc {
namespace internal {

dual_averaging_t::dual_averaging_t(const fp_t initial_step_size, const fp_t target_accept, const fp_t gamma,
                                   const fp_t t0, const fp_t kappa)
    : target_accept_(target_accept), gamma_(gamma), t0_(t0), kappa_(kappa), mu_(std::log(10.0 * initial_step_size))
{
}

fp_t dual_averaging_t::learn(const std::size_t m, const fp_t accept_stat)
{
    // the evaluation order is part of the sampler's contract: keep it
    const fp_t m_val = static_cast<fp_t>(m);
    // Running mean of target minus acceptance: accepting too often makes it negative, which raises
    // the step below.
    h_val_ = (1.0 / (m_val + t0_)) * ((target_accept_ - accept_stat) - h_val_) + h_val_;
    log_step_size_ = mu_ - (std::sqrt(m_val) * h_val_) / gamma_;
    // At m = 1 the weight is 1, so the average takes the first step whole, whatever it held
    // before. Count m from 1: 0 would give an infinite weight.
    const fp_t diff = std::pow(m_val, -kappa_) * (log_step_size_ - log_epsilon_bar_);
    log_epsilon_bar_ += diff;
    return std::exp(log_step_size_);
}

fp_t dual_averaging_t::finish() const
{
    return std::exp(log_epsilon_bar_);
}

void dual_averaging_t::restart()
{
    log_step_size_ = 0.0;
    log_epsilon_bar_ = 0.0;
    h_val_ = 0.0;
}

void dual_averaging_t::restart(const fp_t initial_step_size)
{
    restart();
    mu_ = std::log(10.0 * initial_step_size);
}

void dual_averaging_t::restart_near(const fp_t step_size)
{
    restart();
    // Without the factor 10 of the other restart, steps are pulled towards step_size itself.
    mu_ = std::log(step_size);
}

}  // namespace internal
}  // namespace mcmc
