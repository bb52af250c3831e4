// Metric estimators: from warm-up draws and gradients to a metric, and the choice between metrics.
#include "metric_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

#include "../../misc/format_number.hpp"

namespace mcmc {

using internal::format_number;

// A capacity of 0 keeps only the running means and variances: the ring buffers stay empty,
// stored() stays 0 and the wrap-around index in add() is never computed, so nothing divides by
// zero.
draw_window_t::draw_window_t(const Eigen::Index n, const std::size_t capacity)
    : dim_(n), capacity_(capacity), mean_q_(ColVec_t::Zero(n)), m2_q_(ColVec_t::Zero(n)), mean_g_(ColVec_t::Zero(n)),
      m2_g_(ColVec_t::Zero(n))
{
    if (capacity_ > 0) {
        draws_.resize(n, static_cast<Eigen::Index>(capacity_));
        grads_.resize(n, static_cast<Eigen::Index>(capacity_));
    }
}

void draw_window_t::add(const ColVec_t& q, const ColVec_t& grad)
{
    // Counted first, because the mean updates below divide by a count that already includes this
    // draw.
    ++n_;
    const fp_t n = static_cast<fp_t>(n_);
    for (Eigen::Index i = 0; i < dim_; ++i) {
        const fp_t dq = q(i) - mean_q_(i);
        mean_q_(i) += dq / n;
        // Welford's update multiplies the deviation from the old mean by the deviation from the
        // new one, so the mean must be updated between the two. Draws 1 and 3 give 1 * 0 and then
        // 2 * 1, a sum of 2 and a population variance of 2 / 2 = 1.
        m2_q_(i) += dq * (q(i) - mean_q_(i));
        const fp_t dg = grad(i) - mean_g_(i);
        mean_g_(i) += dg / n;
        m2_g_(i) += dg * (grad(i) - mean_g_(i));
    }
    if (capacity_ > 0) {
        // next_ is the slot to overwrite, which holds the oldest pair once the ring is full. Draw
        // and gradient go to the same column, so the two buffers stay paired.
        draws_.col(static_cast<Eigen::Index>(next_)) = q;
        grads_.col(static_cast<Eigen::Index>(next_)) = grad;
        next_ = (next_ + 1) % capacity_;
        stored_ = std::min(stored_ + 1, capacity_);
    }
}

void draw_window_t::clear()
{
    n_ = 0;
    mean_q_.setZero();
    m2_q_.setZero();
    mean_g_.setZero();
    m2_g_.setZero();
    // The ring's columns keep their old contents; with stored_ at 0 they are out of reach until
    // add() overwrites them.
    next_ = 0;
    stored_ = 0;
}

ColVec_t draw_window_t::draw_variance() const
{
    // An empty window gives zeros rather than 0 / 0.
    return m2_q_ / static_cast<fp_t>(std::max<std::size_t>(n_, 1));
}

ColVec_t draw_window_t::gradient_variance() const
{
    return m2_g_ / static_cast<fp_t>(std::max<std::size_t>(n_, 1));
}

Mat_t draw_window_t::ordered(const Mat_t& ring) const
{
    Mat_t out(dim_, static_cast<Eigen::Index>(stored_));
    // Until the ring is full the oldest pair sits in column 0; afterwards it sits at next_. With
    // capacity 3 and four pairs added, next_ is 1 and the columns are read as 1, 2, 0.
    const std::size_t first = stored_ < capacity_ ? 0 : next_;
    for (std::size_t j = 0; j < stored_; ++j) {
        out.col(static_cast<Eigen::Index>(j)) = ring.col(static_cast<Eigen::Index>((first + j) % capacity_));
    }
    return out;
}

metric_t estimate_diag(const draw_window_t& window)
{
    if (window.size() < 2) {
        throw std::invalid_argument("estimate_diag: needs at least two draws");
    }
    const fp_t n = static_cast<fp_t>(window.size());
    // Turns the population variance into the sample variance; its n - 1 is why two draws are the
    // minimum.
    const ColVec_t var = window.draw_variance() * (n / (n - 1.0));
    // The weight of the data grows with n: 5 draws give 0.5 var + 5e-4, 45 draws give 0.9 var +
    // 1e-4. The added constant also keeps a coordinate that did not move above zero.
    ColVec_t d = (n / (n + 5.0)) * var.array() + 1e-3 * (5.0 / (n + 5.0));
    return metric_t::diagonal(d.cwiseMax(1e-20).cwiseMin(1e20));
}

metric_t estimate_diag_grad(const draw_window_t& window)
{
    if (window.size() < 2) {
        throw std::invalid_argument("estimate_diag_grad: needs at least two draws");
    }
    const ColVec_t var_q = window.draw_variance();
    const ColVec_t var_g = window.gradient_variance();
    ColVec_t d(window.dim());
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        // For a Gaussian of variance 4 the gradient has variance 1/4, so the ratio is 16 and its
        // root is the variance 4. A coordinate that never moved gives 0 / 0 and a constant
        // gradient gives a division by zero; both fall back to 1 below.
        const fp_t ratio = var_q(i) / var_g(i);
        d(i) = std::isfinite(ratio) && ratio > 0.0 ? std::sqrt(ratio) : 1.0;
    }
    return metric_t::diagonal(d.cwiseMax(1e-20).cwiseMin(1e20));
}

namespace {

// (V, values) of a symmetric matrix, values ascending
Eigen::SelfAdjointEigenSolver<Mat_t> eigen_of(const Mat_t& a)
{
    // The solver reads only the lower triangle, so a product that rounding left slightly
    // asymmetric is accepted as it is.
    Eigen::SelfAdjointEigenSolver<Mat_t> es(a);
    if (es.info() != Eigen::Success) {
        throw std::runtime_error("metric estimate: an eigendecomposition failed");
    }
    return es;
}

// Rebuilds a matrix from its eigenvectors and replaced eigenvalues, which is how the square roots
// and inverse roots below are formed. The values must be in the order of es.
Mat_t with_values(const Eigen::SelfAdjointEigenSolver<Mat_t>& es, const ColVec_t& values)
{
    return es.eigenvectors() * values.asDiagonal() * es.eigenvectors().transpose();
}

}  // namespace

scaled_spectrum_t estimate_scaled_spectrum(const draw_window_t& window, const fp_t regularisation)
{
    scaled_spectrum_t out;
    // Uses the running variances of every draw since the last clear(), while the covariances below
    // use only the stored pairs. It throws for fewer than two draws.
    out.diag = estimate_diag_grad(window).diagonal_part();
    const Eigen::Index n = window.dim();
    const auto m = static_cast<Eigen::Index>(window.stored());
    out.vectors.resize(n, 0);
    out.values.resize(0);
    // Returning with no eigenpairs means the plain diagonal to every consumer: count_outside()
    // finds none, and low_rank_from() then builds a diagonal metric.
    if (m < 3) {
        return out;
    }
    const ColVec_t s = out.diag.cwiseSqrt();
    Mat_t x = window.stored_draws();
    Mat_t g = window.stored_gradients();
    // Centred on the mean of the stored pairs, since the running mean may cover draws the ring has
    // dropped. The mean is copied to a vector first, so that it is not re-read from x while x
    // changes.
    x.colwise() -= ColVec_t(x.rowwise().mean());
    g.colwise() -= ColVec_t(g.rowwise().mean());
    // In coordinates y = q / s the gradient becomes s times the gradient in q, so draws are
    // divided and gradients multiplied.
    x.array().colwise() /= s.array();
    g.array().colwise() *= s.array();
    if (!x.allFinite() || !g.allFinite()) {
        return out;
    }

    // the space the pairs span: all of it when they are many, else an orthonormal basis of their span
    Mat_t basis;
    // With 30 pairs, 50 dimensions use the full space, while 100 dimensions are reduced to at most
    // 60 directions, which keeps the decompositions below small.
    if (n <= 2 * m) {
        basis = Mat_t::Identity(n, n);
    } else {
        Mat_t k(n, 2 * m);
        k << x, g;
        // Decomposes the 2m x 2m Gram matrix instead of an n x n one. For an eigenpair (v, lambda)
        // of k'k, k v / sqrt(lambda) is a unit vector in the span of the pairs.
        const auto es = eigen_of(k.transpose() * k);
        const fp_t top = es.eigenvalues().maxCoeff();
        std::vector<Eigen::Index> keep;
        for (Eigen::Index j = 0; j < es.eigenvalues().size(); ++j) {
            // Centring makes the columns of x, and those of g, sum to zero, so some eigenvalues
            // are zero up to rounding; normalising by their roots would yield noise. If all pairs
            // coincide nothing is kept and r is 0.
            if (es.eigenvalues()(j) > 1e-10 * top) {
                keep.push_back(j);
            }
        }
        basis.resize(n, static_cast<Eigen::Index>(keep.size()));
        for (std::size_t j = 0; j < keep.size(); ++j) {
            const Eigen::Index c = keep[j];
            basis.col(static_cast<Eigen::Index>(j)) = k * es.eigenvectors().col(c) / std::sqrt(es.eigenvalues()(c));
        }
    }
    const Eigen::Index r = basis.cols();
    if (r == 0) {
        return out;
    }
    const Mat_t xb = basis.transpose() * x;
    const Mat_t gb = basis.transpose() * g;
    Mat_t a = xb * xb.transpose() / static_cast<fp_t>(m);
    Mat_t b = gb * gb.transpose() / static_cast<fp_t>(m);
    // Keeps both matrices positive definite. A direction in which neither draws nor gradients vary
    // has the same small value in a and b, which gives the eigenvalue 1, the diagonal's own
    // answer.
    a.diagonal().array() += regularisation;
    b.diagonal().array() += regularisation;

    // sigma with sigma b sigma = a: b^-1/2 (b^1/2 a b^1/2)^1/2 b^-1/2
    const auto eb = eigen_of(b);
    // Rounding can push an eigenvalue below the added ridge, and the inverse root needs it
    // positive.
    const ColVec_t b_values = eb.eigenvalues().cwiseMax(regularisation);
    const Mat_t b_half = with_values(eb, b_values.cwiseSqrt());
    const Mat_t b_inv_half = with_values(eb, b_values.cwiseSqrt().cwiseInverse());
    const auto em = eigen_of(b_half * a * b_half);
    const Mat_t middle = with_values(em, em.eigenvalues().cwiseMax(0.0).cwiseSqrt());
    // In one dimension with a = 4 and b = 0.25 the middle is sqrt(0.5 * 4 * 0.5) = 1 and sigma is
    // 2 * 1 * 2 = 4, which satisfies 4 * 0.25 * 4 = 4.
    Mat_t sigma = b_inv_half * middle * b_inv_half;
    sigma = (sigma + sigma.transpose()) / 2.0;
    const auto es = eigen_of(sigma);
    out.values = es.eigenvalues().cwiseMax(1e-20).cwiseMin(1e20);
    // Maps the eigenvectors from the basis back to the n coordinates; they stay orthonormal
    // because the basis is.
    out.vectors = basis * es.eigenvectors();
    if (r == n) {
        // only the spread of the spectrum matters (the step size absorbs a common scale), so the
        // diagonal takes over the median: under a strong correlation the diagonal estimate is a
        // compromise that leaves every eigenvalue off 1, but the bulk of them equal
        std::vector<fp_t> sorted(out.values.data(), out.values.data() + r);
        // Works on a copy, since the order of out.values must keep matching the columns of
        // out.vectors. Values 1, 2, 4, 8 have the upper median 4 and become 0.25, 0.5, 1, 2 while
        // the diagonal is multiplied by 4, so their product is unchanged. With r < n this would
        // also rescale the directions outside the span, whose eigenvalue is an implicit 1.
        std::nth_element(sorted.begin(), sorted.begin() + r / 2, sorted.end());
        const fp_t median = sorted[static_cast<std::size_t>(r / 2)];
        out.diag *= median;
        out.values /= median;
    }
    return out;
}

metric_t low_rank_from(const scaled_spectrum_t& spectrum, const Eigen::Index max_rank, const fp_t cutoff)
{
    const fp_t log_cutoff = std::log(cutoff);
    std::vector<Eigen::Index> order;
    for (Eigen::Index j = 0; j < spectrum.values.size(); ++j) {
        // The log makes narrow and wide directions count alike: with cutoff 2, both 0.4 and 2.5
        // lie 0.92 from 1, beyond log 2 = 0.69.
        if (std::abs(std::log(spectrum.values(j))) > log_cutoff) {
            order.push_back(j);
        }
    }
    std::sort(order.begin(), order.end(), [&](const Eigen::Index a, const Eigen::Index b) {
        return std::abs(std::log(spectrum.values(a))) > std::abs(std::log(spectrum.values(b)));
    });
    // The furthest from 1 come first, so the rank limit drops the mildest corrections.
    const auto k = static_cast<Eigen::Index>(std::min<std::size_t>(order.size(), static_cast<std::size_t>(max_rank)));
    if (k == 0) {
        return metric_t::diagonal(spectrum.diag);
    }
    Mat_t vectors(spectrum.diag.size(), k);
    ColVec_t values(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        vectors.col(j) = spectrum.vectors.col(order[static_cast<std::size_t>(j)]);
        values(j) = spectrum.values(order[static_cast<std::size_t>(j)]);
    }
    return metric_t::low_rank(spectrum.diag, vectors, values);
}

metric_t dense_from(const scaled_spectrum_t& spectrum)
{
    const Eigen::Index n = spectrum.diag.size();
    Mat_t inner = Mat_t::Identity(n, n);
    // Adds lambda - 1 along each eigenvector, so spanned directions get lambda and the rest keep
    // 1.
    inner.noalias() += spectrum.vectors * (spectrum.values.array() - 1.0).matrix().asDiagonal() *
                       spectrum.vectors.transpose();
    const ColVec_t s = spectrum.diag.cwiseSqrt();
    Mat_t inv_mass = s.asDiagonal() * inner * s.asDiagonal();
    inv_mass = (inv_mass + inv_mass.transpose()) / 2.0;
    // Asks for Cholesky alone, because the fallback of metric_t::dense() would take eigenvectors
    // of a matrix that has already lost the small eigenvalues to rounding, while the factors still
    // hold them.
    if (std::optional<metric_t> m = metric_t::dense_by_cholesky(inv_mass)) {
        return std::move(*m);
    }
    // Eigenvalues spanning more than rounding can hold in one matrix (collinear predictors): keep
    // the metric in its factors, the directions the pairs do not span completing the basis at 1,
    // and the narrowest directions no narrower than double precision resolves next to the widest.
    const Eigen::Index r = spectrum.values.size();
    Mat_t vectors(n, n);
    ColVec_t values = ColVec_t::Ones(n);
    if (r > 0) {
        const fp_t floor = spectrum.values.maxCoeff() * 1e-14;
        vectors.leftCols(r) = spectrum.vectors;
        values.head(r) = spectrum.values.cwiseMax(floor);
    }
    if (r < n) {
        // The full Householder Q is n x n and orthogonal: its first r columns span the known
        // eigenvectors, so the remaining n - r complete the basis.
        const Eigen::HouseholderQR<Mat_t> qr(spectrum.vectors.leftCols(r));
        const Mat_t q = qr.householderQ() * Mat_t::Identity(n, n);
        vectors.rightCols(n - r) = q.rightCols(n - r);
    }
    return metric_t::dense_factored(spectrum.diag, vectors, values);
}

Eigen::Index count_outside(const scaled_spectrum_t& spectrum, const fp_t cutoff)
{
    const fp_t log_cutoff = std::log(cutoff);
    // The comparison is as strict as in low_rank_from(), so this counts exactly the eigenpairs
    // that function would keep without a rank limit.
    return static_cast<Eigen::Index>(std::count_if(spectrum.values.data(), spectrum.values.data() + spectrum.values.size(),
                                                   [&](const fp_t v) { return std::abs(std::log(v)) > log_cutoff; }));
}

fp_t modelled_seconds_per_call(const Eigen::Index n, const bool interpreted)
{
    const metric_choice_settings_t defaults;
    const auto nf = static_cast<fp_t>(n);
    // For n = 100 through the interpreter this is 5e-6 + 5000 * 0.5e-9 = 7.5e-6 seconds. The
    // linear term governs below n = 10, where the two are equal.
    return (interpreted ? 5e-6 : 2e-7) + std::max(5.0 * nf, nf * nf / 2.0) * defaults.seconds_per_flop;
}

namespace {

// ratio of the largest to the smallest of values and (when some directions are left out) 1
fp_t condition_of(const std::vector<fp_t>& values, const bool with_one)
{
    // Starting both bounds at 1 counts directions that sit at eigenvalue 1 without being listed in
    // values.
    fp_t lo = with_one ? 1.0 : std::numeric_limits<fp_t>::infinity();
    fp_t hi = with_one ? 1.0 : 0.0;
    for (const fp_t v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return values.empty() ? 1.0 : hi / lo;
}


}  // namespace

metric_choice_t choose_metric(const scaled_spectrum_t& spectrum, const std::size_t n_pairs,
                              const fp_t seconds_per_target_call, const metric_choice_settings_t& settings)
{
    const Eigen::Index n = spectrum.diag.size();
    const Eigen::Index r = spectrum.values.size();
    const bool partial = r < n;  // directions outside the span keep the diagonal (eigenvalue 1)
    std::vector<fp_t> all(spectrum.values.data(), spectrum.values.data() + r);
    const fp_t kappa_diag = condition_of(all, partial);
    const Eigen::Index outside = count_outside(spectrum, settings.cutoff);
    if (outside == 0) {
        return {metric_t::diagonal(spectrum.diag),
                "diag: no direction is more than " + format_number(settings.cutoff, 2) +
                    "x narrower or wider than the diagonal says (condition number " + format_number(kappa_diag, 2) +
                    ")"};
    }

    // what rank max_rank leaves: the eigenvalues nearest 1
    std::vector<fp_t> by_distance = all;
    std::sort(by_distance.begin(), by_distance.end(),
              [](const fp_t a, const fp_t b) { return std::abs(std::log(a)) > std::abs(std::log(b)); });
    const auto k = std::min<Eigen::Index>(outside, settings.max_rank);
    const std::vector<fp_t> rest(by_distance.begin() + k, by_distance.end());
    // Corrected directions move to 1, hence the true. Eigenvalues 16, 4, 1 with one correction
    // leave 4 and 1: the condition number falls from 16 to 4 and the modelled step count halves.
    const fp_t kappa_low_rank = condition_of(rest, true);
    // a dense estimate from few pairs is noisy: allow for it
    const fp_t kappa_dense = 1.0 + std::sqrt(static_cast<fp_t>(n) / static_cast<fp_t>(std::max<std::size_t>(n_pairs, 1)));

    const fp_t flop = settings.seconds_per_flop;
    const fp_t nf = static_cast<fp_t>(n);
    // Each cost is the modelled number of steps, sqrt(condition number), times the seconds of one
    // step with that metric.
    const fp_t cost_diag = std::sqrt(kappa_diag) * seconds_per_target_call;
    const fp_t cost_low_rank =
        std::sqrt(kappa_low_rank) * (seconds_per_target_call + 4.0 * nf * static_cast<fp_t>(k) * flop);
    const fp_t cost_dense = std::sqrt(kappa_dense) * (seconds_per_target_call + 2.0 * nf * nf * flop);
    // Dense is considered only when the pairs cover the whole space and more directions stand out
    // than the rank limit can correct.
    const bool dense_possible = n <= settings.max_dense_dim && !partial && outside > settings.max_rank;

    const std::string measured = "condition number " + format_number(kappa_diag, 2) + " under the diagonal, " +
                                 format_number(kappa_low_rank, 2) + " under rank " + std::to_string(k) + "; " +
                                 format_number(seconds_per_target_call * 1e6, 2) + " us per gradient (modelled)";
    // Strict comparisons let a tie go to the cheaper form.
    if (dense_possible && cost_dense < cost_low_rank && cost_dense < cost_diag) {
        return {dense_from(spectrum), "dense: " + std::to_string(outside) +
                                          " directions differ from the diagonal by more than " +
                                          format_number(settings.cutoff, 2) + "x; " + measured};
    }
    if (cost_low_rank < cost_diag) {
        return {low_rank_from(spectrum, settings.max_rank, settings.cutoff),
                "low_rank: " + std::to_string(outside) + " directions differ from the diagonal by more than " +
                    format_number(settings.cutoff, 2) + "x; " + measured};
    }
    return {metric_t::diagonal(spectrum.diag), "diag: a correction would not pay for its cost; " + measured};
}

// Estimates the metric from the window as the settings ask (automatic: by modelled cost).
metric_choice_t estimate_metric(const nuts_engine_settings_t& settings, const draw_window_t& window)
{
    const fp_t seconds_per_call = settings.seconds_per_call > 0.0
                                      ? settings.seconds_per_call
                                      : modelled_seconds_per_call(window.dim(), true);
    // few pairs in many dimensions scatter the eigenvalues by about 1 + sqrt(n / m) around the
    // truth: a correction must stand out of that noise
    const fp_t noise = 1.0 + std::sqrt(static_cast<fp_t>(window.dim()) /
                                       static_cast<fp_t>(std::max<std::size_t>(window.stored(), 1)));
    // With 100 dimensions and 25 stored pairs the noise is 1 + sqrt(4) = 3, which overrides a
    // configured cutoff of 2.
    const fp_t cutoff = std::max(settings.eigen_cutoff, noise);
    // An explicitly requested metric returns here without any cost comparison; only the low-rank
    // one uses the cutoff.
    switch (settings.metric) {
    case nuts_metric_t::identity:
        return {metric_t::identity(window.dim()), "identity"};
    case nuts_metric_t::diag:
        return {estimate_diag(window), "diag"};
    case nuts_metric_t::diag_grad:
        return {estimate_diag_grad(window), "diag_grad"};
    case nuts_metric_t::low_rank:
        return {low_rank_from(estimate_scaled_spectrum(window), static_cast<Eigen::Index>(settings.max_rank), cutoff),
                "low_rank"};
    case nuts_metric_t::dense:
        return {dense_from(estimate_scaled_spectrum(window)), "dense"};
    case nuts_metric_t::automatic:
        break;
    }
    metric_choice_settings_t choice;
    choice.max_rank = static_cast<Eigen::Index>(settings.max_rank);
    choice.cutoff = cutoff;
    choice.max_dense_dim = static_cast<Eigen::Index>(settings.max_dense_dim);
    return choose_metric(estimate_scaled_spectrum(window), window.stored(), seconds_per_call, choice);
}

}  // namespace mcmc
