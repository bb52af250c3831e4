// Dual averaging of the log step size towards a target acceptance statistic.
#pragma once

#include <cstddef>

#include "../../misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

class dual_averaging_t
{
public:
    // Shrinks the iterates towards mu = log(10 * initial_step_size).
    dual_averaging_t(fp_t initial_step_size, fp_t target_accept, fp_t gamma, fp_t t0, fp_t kappa);

    // One adaptation step after the m-th adapting iteration (m counts from 1), whose mean
    // acceptance statistic was accept_stat; returns the step size for the next iteration.
    fp_t learn(std::size_t m, fp_t accept_stat);

    // The weighted average of the iterates: the step size to sample with once adaptation ends.
    fp_t finish() const;

    // Forgets the iterates (the average and the running shortfall), keeping mu.
    void restart();

    // Forgets the iterates and shrinks towards a new mu = log(10 * initial_step_size).
    void restart(fp_t initial_step_size);

    // Forgets the iterates and shrinks towards mu = log(step_size) itself: after a metric update
    // the searched step is already about right, and a tenfold first try would start a transient
    // of tiny steps and long trajectories.
    void restart_near(fp_t step_size);

    // Moves the iterates, their average and mu by a factor, keeping what has been learnt of the
    // acceptance: a new kind of metric changes the right step size by a factor, not the noise
    // around it, and a restart's large early swings cost long trajectories.
    void rescale(fp_t factor);

private:
    fp_t target_accept_;
    fp_t gamma_;
    fp_t t0_;
    fp_t kappa_;
    fp_t mu_;
    fp_t log_step_size_ = 0.0;     // the latest iterate
    fp_t log_epsilon_bar_ = 0.0;   // weighted average of the iterates
    fp_t h_val_ = 0.0;             // running average of target_accept - accept_stat
};

// The last stage of warm-up: the dual-averaged step size accepts more than the target (its iterates
// scatter and the acceptance falls off convexly with the step), and the power law that links them
// differs between targets (1 - accept grows as the step's square to fourth power). So the
// acceptance is measured at two fixed step sizes, and the final step comes from the line through
// them in log(1 - accept) against log(step).
class step_size_settler_t
{
public:
    step_size_settler_t(fp_t target_accept, std::size_t n_iterations);

    // diverged: whether the chain diverged since the metric last changed (no increase then either)
    void start(fp_t step_size, bool diverged = false);
    // one iteration's acceptance statistic and whether it diverged; returns the step size for the
    // next iteration (the final one after the last). A divergence while settling forbids any
    // increase of the step: where some trajectories already fail, a larger step fails more often.
    fp_t learn(fp_t accept_stat, bool diverged = false);

private:
    fp_t correction(fp_t accept, fp_t power) const;

    fp_t target_accept_;
    std::size_t half_, n_;
    std::size_t count_ = 0;
    fp_t step_[2] = {0.0, 0.0};
    fp_t sum_[2] = {0.0, 0.0};
    bool diverged_ = false;
};

}  // namespace internal
}  // namespace mcmc
