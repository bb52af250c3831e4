// Warm-up statistics of draws and their gradients, and the metrics estimated from them.
#pragma once

#include <cstddef>
#include <string>

#include "../../misc/mcmc_structs.hpp"
#include "engine_settings.hpp"
#include "metric.hpp"

namespace mcmc {

// Running means and variances of the draws and of their gradients, and the most recent pairs
// (up to a capacity) for the estimators that need covariances.
class draw_window_t
{
public:
    draw_window_t(Eigen::Index n, std::size_t capacity);

    void add(const ColVec_t& q, const ColVec_t& grad);
    void clear();

    std::size_t size() const { return n_; }
    Eigen::Index dim() const { return dim_; }
    // population variances (divided by the number of draws)
    ColVec_t draw_variance() const;
    ColVec_t gradient_variance() const;
    // the stored pairs, one column each, oldest first
    std::size_t stored() const { return stored_; }
    Mat_t stored_draws() const { return ordered(draws_); }
    Mat_t stored_gradients() const { return ordered(grads_); }

private:
    Mat_t ordered(const Mat_t& ring) const;

    Eigen::Index dim_;
    std::size_t capacity_;
    std::size_t n_ = 0;
    ColVec_t mean_q_, m2_q_, mean_g_, m2_g_;
    Mat_t draws_, grads_;  // ring buffers, capacity columns
    std::size_t next_ = 0, stored_ = 0;
};

// Diagonal of the variances of the draws, shrunk towards 1e-3 for short windows.
metric_t estimate_diag(const draw_window_t& window);

// sqrt(var(draws) / var(gradients)) per coordinate: exact for Gaussian targets after few draws.
metric_t estimate_diag_grad(const draw_window_t& window);

// The directions of the target, in the coordinates scaled by the diag_grad estimate: eigenvectors
// (n x r, orthonormal) and eigenvalues of the covariance that best matches both the draws and their
// gradients (the symmetric positive definite mean of cov(draws) and cov(gradients)^-1), within the
// space the stored pairs span. Eigenvalue 1 means "as the diagonal says"; when the pairs span the
// whole space the diagonal is rescaled so that the median eigenvalue is 1.
struct scaled_spectrum_t {
    ColVec_t diag;   // the diag_grad estimate that scales the coordinates
    Mat_t vectors;   // n x r
    ColVec_t values; // r, ascending
};
scaled_spectrum_t estimate_scaled_spectrum(const draw_window_t& window, fp_t regularisation = 1e-5);

// Keeps the eigenpairs of spectrum whose value lies outside [1/cutoff, cutoff], at most max_rank
// of them (the furthest from 1 on the log scale).
metric_t low_rank_from(const scaled_spectrum_t& spectrum, Eigen::Index max_rank, fp_t cutoff = 2.0);

// The whole scaled spectrum as a dense matrix (directions the pairs do not span keep the diagonal).
metric_t dense_from(const scaled_spectrum_t& spectrum);

// How many eigenvalues of spectrum lie outside [1/cutoff, cutoff].
Eigen::Index count_outside(const scaled_spectrum_t& spectrum, fp_t cutoff = 2.0);

// The metric that should cost the fewest seconds per independent draw, and why: NUTS needs about
// sqrt(condition number) leapfrog steps per draw, each costing the target's time plus the metric's
// own work (none for a diagonal, O(n k) for rank k, O(n^2) dense).
struct metric_choice_t {
    metric_t metric;
    std::string reason;
};
struct metric_choice_settings_t {
    Eigen::Index max_rank = 10;
    fp_t cutoff = 2.0;
    Eigen::Index max_dense_dim = 400;
    fp_t seconds_per_flop = 0.5e-9;  // the metric's own work, per multiply-add
};
metric_choice_t choose_metric(const scaled_spectrum_t& spectrum, std::size_t n_pairs, fp_t seconds_per_target_call,
                              const metric_choice_settings_t& settings);

// The modelled seconds of one target call, for choose_metric: a call through the interpreter costs
// microseconds whatever it computes; the computation is modelled as n^2 / 2 multiply-adds (a
// posterior whose directions are correlated comes from a likelihood that ties its parameters
// together, as X'X b does), at least five per coordinate. Where the spectrum shows no correlation
// the diagonal is chosen whatever the cost, so a generous model costs nothing there. A model
// rather than a measurement, so that the choice does not depend on the machine or its load.
fp_t modelled_seconds_per_call(Eigen::Index n, bool interpreted);

// The metric the settings ask for, from the window (automatic: the diagonal, low-rank or dense one
// that the modelled cost favours).
metric_choice_t estimate_metric(const nuts_engine_settings_t& settings, const draw_window_t& window);

}  // namespace mcmc
