// Dual averaging of the log step size, and the engine's late-warm-up step settler.
#include "step_size_adaptation.hpp"

#include <algorithm>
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
    h_val_ = (1.0 / (m_val + t0_)) * ((target_accept_ - accept_stat) - h_val_) + h_val_;
    log_step_size_ = mu_ - (std::sqrt(m_val) * h_val_) / gamma_;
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
    mu_ = std::log(step_size);
}

void dual_averaging_t::rescale(const fp_t factor)
{
    const fp_t shift = std::log(factor);
    mu_ += shift;
    log_step_size_ += shift;
    log_epsilon_bar_ += shift;
}

step_size_settler_t::step_size_settler_t(const fp_t target_accept, const std::size_t n_iterations)
    : target_accept_(target_accept), half_(n_iterations / 2), n_(n_iterations)
{
}

void step_size_settler_t::start(const fp_t step_size, const bool diverged)
{
    count_ = 0;
    step_[0] = step_[1] = step_size;
    sum_[0] = sum_[1] = 0.0;
    diverged_ = diverged;
}

fp_t step_size_settler_t::correction(const fp_t accept, const fp_t power) const
{
    const fp_t factor = std::pow((1.0 - target_accept_) / std::max(1.0 - accept, 1e-3), 1.0 / power);
    return std::min(std::max(factor, 0.5), 2.0);
}

fp_t step_size_settler_t::learn(const fp_t accept_stat, const bool diverged)
{
    const std::size_t stage = count_ < half_ ? 0 : 1;
    sum_[stage] += accept_stat;
    diverged_ = diverged_ || diverged;
    ++count_;
    if (count_ == half_) {
        // a middle power for the first correction
        step_[1] = step_[0] * correction(sum_[0] / static_cast<fp_t>(half_), 3.0);
        if (diverged_) {
            step_[1] = std::min(step_[1], step_[0]);
        }
        return step_[1];
    }
    if (count_ < n_) {
        return step_[stage];
    }
    const fp_t a0 = sum_[0] / static_cast<fp_t>(std::max<std::size_t>(half_, 1));
    const fp_t a1 = sum_[1] / static_cast<fp_t>(std::max<std::size_t>(n_ - half_, 1));
    fp_t power = 3.0;
    bool fitted = false;  // the two acceptances gave a power law in the plausible range
    const fp_t log_ratio = std::log(step_[1] / step_[0]);
    if (half_ > 0 && std::abs(log_ratio) > 0.05 && a0 < 1.0 && a1 < 1.0) {
        const fp_t raw = (std::log(1.0 - a1) - std::log(1.0 - a0)) / log_ratio;
        fitted = raw >= 1.5 && raw <= 6.0;
        power = std::min(std::max(raw, 1.5), 6.0);
    }
    // without a plausible fit (a flat, noisy pair of acceptances reads as the weakest power law)
    // the line is a guess: enlarge by a tenth at most
    const fp_t largest = diverged_ ? 1.0 : (fitted ? 2.0 : 1.1);
    return step_[1] * std::min(correction(a1, power), largest);
}

}  // namespace internal
}  // namespace mcmc
