// The metric estimators on draws and gradients of known Gaussians, and the automatic choice.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mcmc/mcmc.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::vec;

namespace {

// m exact draws of N(0, cov) and their gradients -cov^-1 x, added to a window
draw_window_t gaussian_window(const Mat_t& cov, const std::size_t m, const std::size_t capacity, const unsigned seed)
{
    const Eigen::Index n = cov.rows();
    const Mat_t chol = orvik_test::cholesky_lower(cov);
    const Mat_t prec = orvik_test::inverse(cov);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;  // test data only
    draw_window_t w(n, capacity);
    for (std::size_t k = 0; k < m; ++k) {
        ColVec_t e(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            e(i) = z(rng);
        }
        const ColVec_t x = chol * e;
        w.add(x, -prec * x);
    }
    return w;
}

// condition number of the target as the metric sees it: cov preconditioned by the inverse mass
double preconditioned_condition(const metric_t& metric, const Mat_t& cov)
{
    const Mat_t l = orvik_test::cholesky_lower(metric.inverse_mass());
    const Mat_t li = orvik_test::inverse(l);
    const ColVec_t values = orvik_test::symmetric_eigenvalues(li * cov * li.transpose());
    return values.maxCoeff() / values.minCoeff();
}

Mat_t rotation(const Eigen::Index n, const unsigned seed)
{
    std::srand(seed);
    return orvik_test::orthonormal_q(Mat_t::Random(n, n));
}

}  // namespace

TEST(MetricEstimator, WindowKeepsMomentsAndTheMostRecentPairs)
{
    draw_window_t w(2, 3);
    for (int k = 1; k <= 5; ++k) {
        w.add(vec({double(k), 2.0 * k}), vec({-double(k), 0.0}));
    }
    EXPECT_EQ(w.size(), 5u);
    EXPECT_EQ(w.stored(), 3u);
    EXPECT_DOUBLE_EQ(w.draw_variance()(0), 2.0);  // population variance of 1..5
    EXPECT_DOUBLE_EQ(w.draw_variance()(1), 8.0);
    EXPECT_DOUBLE_EQ(w.gradient_variance()(1), 0.0);
    const Mat_t kept = w.stored_draws();
    EXPECT_EQ(kept.row(0), (RowVec_t(3) << 3.0, 4.0, 5.0).finished()) << "oldest first";
    w.clear();
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.stored(), 0u);
}

TEST(MetricEstimator, DiagonalEstimatesFindTheVariances)
{
    const ColVec_t var = vec({0.01, 1.0, 100.0});
    const draw_window_t w = gaussian_window(Mat_t(var.asDiagonal()), 2000, 0, 7);
    const ColVec_t from_draws = estimate_diag(w).diagonal_part();
    const ColVec_t from_grads = estimate_diag_grad(w).diagonal_part();
    for (Eigen::Index i = 0; i < 3; ++i) {
        EXPECT_NEAR(from_draws(i) / var(i), 1.0, 0.1) << i;
        // exact for Gaussians up to the sampling noise of two variance ratios
        EXPECT_NEAR(from_grads(i) / var(i), 1.0, 0.1) << i;
    }
}

TEST(MetricEstimator, SpectrumKeepsSmallEigenvalues)
{
    // a correlation of 0.9999 (eigenvalues 2e-4 and 2): a fixed regulariser of 1e-3 would bury
    // the narrow direction; draws and gradients together recover it
    Mat_t cov(2, 2);
    cov << 1.0, 0.9999, 0.9999, 1.0;
    const draw_window_t w = gaussian_window(cov, 200, 256, 3);
    const scaled_spectrum_t s = estimate_scaled_spectrum(w);
    const metric_t m = low_rank_from(s, 10, 2.0);
    ASSERT_EQ(m.kind(), metric_kind_t::low_rank);
    EXPECT_LE(m.rank(), 4);
    // from a condition number of 625 under the diagonal to a few
    EXPECT_GT(preconditioned_condition(estimate_diag_grad(w), cov), 300.0);
    EXPECT_LT(preconditioned_condition(m, cov), 25.0);
}

TEST(MetricEstimator, AutomaticChoiceFollowsTheSpectrumAndTheCost)
{
    const Eigen::Index n = 30;
    const Mat_t q = rotation(n, 9);
    metric_choice_settings_t settings;

    // independent: the diagonal suffices
    const auto diag_choice =
        choose_metric(estimate_scaled_spectrum(gaussian_window(Mat_t(ColVec_t::LinSpaced(n, 1.0, 50.0).asDiagonal()), 300, 1024, 1)), 300,
                      1e-6, settings);
    EXPECT_EQ(diag_choice.metric.kind(), metric_kind_t::diag) << diag_choice.reason;

    // one narrow direction: rank one
    ColVec_t one = ColVec_t::Ones(n);
    one(0) = 1e-3;
    const auto lr = choose_metric(
        estimate_scaled_spectrum(gaussian_window(q * one.asDiagonal() * q.transpose(), 300, 1024, 2)), 300, 1e-6, settings);
    EXPECT_EQ(lr.metric.kind(), metric_kind_t::low_rank) << lr.reason;
    EXPECT_LE(lr.metric.rank(), 3) << lr.reason;
    EXPECT_LT(preconditioned_condition(lr.metric, q * one.asDiagonal() * q.transpose()), 10.0) << lr.reason;

    // a spread spectrum: dense, unless the dimension is above the dense limit
    const ColVec_t spread = (ColVec_t::LinSpaced(n, -3.0, 3.0).array() * std::log(10.0)).exp();
    const draw_window_t w = gaussian_window(q * spread.asDiagonal() * q.transpose(), 600, 1024, 4);
    const auto dense = choose_metric(estimate_scaled_spectrum(w), 600, 1e-6, settings);
    EXPECT_EQ(dense.metric.kind(), metric_kind_t::dense) << dense.reason;
    EXPECT_NE(dense.reason.find("dense"), std::string::npos);
    settings.max_dense_dim = 10;
    EXPECT_EQ(choose_metric(estimate_scaled_spectrum(w), 600, 1e-6, settings).metric.kind(), metric_kind_t::low_rank);
}

TEST(MetricEstimator, DenseEstimateSurvivesASpectrumSpanningTwentyOrders)
{
    // collinear predictors: eigenvalues from 1e-20 (the estimator's floor) to 1e5 around the
    // diagonal; the formed matrix defeats Cholesky, the metric must not
    const Eigen::Index n = 6;
    scaled_spectrum_t s;
    s.diag = vec({1.0, 2.0, 0.5, 1.0, 3.0, 1.0});
    s.vectors = rotation(n, 5);
    s.values = vec({1e-20, 1e-9, 0.5, 1.0, 2.0, 1e5});
    const metric_t m = dense_from(s);
    ASSERT_EQ(m.kind(), metric_kind_t::dense);
    EXPECT_TRUE(m.inverse_mass().allFinite());
    // the directions the stored pairs do not span complete the basis with eigenvalue 1
    s.vectors = rotation(n, 5).leftCols(3);
    s.values = vec({1e-20, 1e-9, 1e5});
    const metric_t partial = dense_from(s);
    ColVec_t v(n);
    const ColVec_t sqrt_d = s.diag.cwiseSqrt();
    const ColVec_t u = rotation(n, 5).col(4);  // orthogonal to the spanned directions
    partial.velocity(ColVec_t(sqrt_d.cwiseInverse().cwiseProduct(u)), v);
    EXPECT_TRUE(v.isApprox(sqrt_d.cwiseProduct(u), 1e-8));
}

TEST(MetricEstimator, EstimatorsRefuseTooFewDraws)
{
    draw_window_t w(2, 4);
    w.add(vec({1.0, 2.0}), vec({0.0, 1.0}));
    EXPECT_THROW(estimate_diag(w), std::invalid_argument);
    EXPECT_THROW(estimate_diag_grad(w), std::invalid_argument);
}
