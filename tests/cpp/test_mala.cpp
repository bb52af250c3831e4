// MALA: its stream, proposal density and the distribution it samples.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::call_record;
using orvik_test::gaussian_target;
using orvik_test::inf;
using orvik_test::vec;

namespace {


// Symmetric and positive definite: the leading minors are 2, 1.64 and 0.578. Its unequal variances
// and correlations of both signs exercise the general, non-diagonal path.
Mat_t spd3()
{
    Mat_t p(3, 3);
    p << 2.0, 0.6, 0.3, 0.6, 1.0, -0.2, 0.3, -0.2, 0.5;
    return p;
}

algo_settings_t mala_settings(std::size_t burnin, std::size_t keep, double h, std::uint64_t seed = 1)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.mala_settings.n_burnin_draws = burnin;
    s.mala_settings.n_keep_draws = keep;
    s.mala_settings.step_size = h;
    return s;
}

}  // namespace

TEST(Dmvnorm, MatchesTheClosedForm)
{
    const Mat_t sigma = spd3();
    const ColVec_t x = vec({0.4, -1.0, 0.7});
    const ColVec_t mu = vec({0.1, 0.2, -0.3});
    const ColVec_t d = x - mu;
    // With n = 3 the normalising term is -(3 / 2) log(2 pi), followed by half the log determinant
    // and half the squared distance weighted by the inverse covariance.
    const double expected =
        -1.5 * std::log(2 * M_PI) - 0.5 * std::log(orvik_test::determinant(sigma)) - 0.5 * d.dot(orvik_test::inverse(sigma) * d);
    EXPECT_NEAR(stats_mcmc::dmvnorm(x, mu, sigma, true), expected, 1e-12);
    EXPECT_NEAR(stats_mcmc::dmvnorm(x, mu, sigma, false), std::exp(expected), 1e-14);

    // the pre-factorised form gives the same bits
    const stats_mcmc::dmvnorm_factors_t factors(sigma);
    EXPECT_EQ(stats_mcmc::dmvnorm(x, mu, factors, true), stats_mcmc::dmvnorm(x, mu, sigma, true));
}

TEST(Dmvnorm, FactorisedFormGivesTheSameBits)
{
    // the scaled identity takes a shortcut that must agree with the QR solve exactly
    rand_engine_t e(4);
    for (Eigen::Index n : {1, 2, 5, 33, 100}) {
        for (double c : {1.0, 0.3 * 0.3, 2.7}) {
            // The factor 0.3 * 0.3 isn't exact in binary, so the shortcut has to round just as the
            // general solve does. The comparison below allows no tolerance.
            const Mat_t sigma = c * Mat_t::Identity(n, n);
            const stats_mcmc::dmvnorm_factors_t factors(sigma);
            EXPECT_TRUE(factors.scaled_identity);
            for (int t = 0; t < 5; ++t) {
                ColVec_t x(n), mu(n);
                for (Eigen::Index i = 0; i < n; ++i) {
                    x(i) = pelk::stats::rnorm(0.0, 3.0, e);
                    mu(i) = pelk::stats::rnorm(0.0, 1.0, e);
                }
                EXPECT_EQ(stats_mcmc::dmvnorm(x, mu, factors, true), stats_mcmc::dmvnorm(x, mu, sigma, true));
            }
        }
    }
    // A matrix with off-diagonal terms must not be taken for a scaled identity, or its
    // correlations would be ignored.
    EXPECT_FALSE(stats_mcmc::dmvnorm_factors_t(spd3()).scaled_identity);
}

TEST(Dmvnorm, OverflowingDensityIsCappedAtTheLargestDouble)
{
    const Mat_t tiny = 1e-250 * Mat_t::Identity(3, 3);
    const ColVec_t x = vec({0.0, 0.0, 0.0});
    // The log density at the mean is about 375 * log(10) - 2.76 = 860.7, while exp overflows above
    // about 709.8. The result is capped instead of becoming infinite.
    EXPECT_EQ(stats_mcmc::dmvnorm(x, x, tiny, false), std::numeric_limits<double>::max());
    // The determinant, 1e-750, is too small for a double. Multiplied out it would be 0 and its
    // logarithm -inf, so a finite result requires working with logarithms of the factors.
    EXPECT_TRUE(std::isfinite(stats_mcmc::dmvnorm(x, x, tiny, true)));
}

TEST(GaussianLogDensity, IdentityAndGeneralFactor)
{
    const ColVec_t x = vec({0.3, -1.2, 2.0});
    EXPECT_EQ(internal::gaussian_log_density(x, Mat_t::Identity(3, 3)),
              -0.5 * (x.dot(x) + 3.0 * 1.8378770664093453));

    // The second argument is the lower Cholesky factor, not the covariance, so L is compared with
    // the density for L * L' = spd3().
    const Mat_t L = orvik_test::cholesky_lower(spd3());
    Mat_t with_junk = L;
    with_junk(0, 2) = 99.0;  // above the diagonal: not read
    EXPECT_NEAR(internal::gaussian_log_density(x, with_junk),
                stats_mcmc::dmvnorm(x, ColVec_t::Zero(3), spd3(), true), 1e-12);
}

TEST(Mala, CallOrderAndKindsPerIteration)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    algo_settings_t s = mala_settings(2, 3, 0.5);
    Mat_t draws;
    const ColVec_t x0 = vec({0.2, 0.1});
    mala(x0, target, draws, nullptr, s);

    // One plain evaluation at the start, then four calls for each of the 2 burn-in and 3 kept
    // iterations, 21 in all.
    ASSERT_EQ(log.size(), 1u + 5u * 4u);
    EXPECT_FALSE(log[0].with_grad);
    EXPECT_EQ(log[0].x, x0);
    ColVec_t prev = x0;
    for (std::size_t it = 0; it < 5; ++it) {
        // The order within an iteration is the gradient at the current point, the value and then
        // the gradient at the proposal, and the gradient at the current point again. The last two
        // calls supply the means of the reverse and forward proposal densities.
        const call_record* c = &log[1 + 4 * it];
        EXPECT_TRUE(c[0].with_grad);
        EXPECT_EQ(c[0].x, prev);
        EXPECT_FALSE(c[1].with_grad);
        EXPECT_TRUE(c[2].with_grad);
        EXPECT_EQ(c[2].x, c[1].x);
        EXPECT_TRUE(c[3].with_grad);
        EXPECT_EQ(c[3].x, prev);
        // The last iteration has no successor in the log to read the position from.
        if (it + 1 < 5) {
            prev = log[1 + 4 * (it + 1)].x;  // the next iteration starts where the chain stands
        }
    }
}

TEST(Mala, FirstIterationByHand)
{
    const Mat_t P = spd3();
    const Mat_t prec = Mat_t::Identity(3, 3) * 0.8;
    const gaussian_target target{prec};
    const double h = 0.6;
    algo_settings_t s = mala_settings(0, 1, h, 17);
    s.mala_settings.precond_mat = P;
    const ColVec_t x0 = vec({0.5, -0.4, 0.9});
    Mat_t draws;
    mala(x0, target, draws, nullptr, s);

    // The replay must draw in the sampler's order, three normals for the proposal and then the
    // uniform for the accept test.
    rand_engine_t e(17);
    ColVec_t z(3);
    pelk::stats::internal::rnorm_vec_inplace(3, e, z);
    const Mat_t S = orvik_test::cholesky_lower(P);
    auto grad = [&](const ColVec_t& x) { return ColVec_t(-(prec * x)); };
    // The proposal is centred half a step of size h * h up the gradient, scaled by P. Since S * S'
    // = P, the noise added below has covariance h * h * P.
    auto mean = [&](const ColVec_t& x) { return ColVec_t(x + (h * h * P) * grad(x) / 2.0); };
    const ColVec_t prop = mean(x0) + (h * S) * z;
    // Log density of moving back minus that of moving forward. The drift differs at the two
    // points, so the proposal isn't symmetric, and without this term the chain would sample the
    // wrong distribution.
    const double adj = stats_mcmc::dmvnorm(x0, mean(prop), h * h * P, true) -
                       stats_mcmc::dmvnorm(prop, mean(x0), h * h * P, true);
    const double comp = (target(prop, nullptr, nullptr) - target(x0, nullptr, nullptr)) + adj;
    const bool accept = std::log(pelk::stats::runif(e)) < comp;

    const ColVec_t expected = accept ? prop : x0;
    EXPECT_LT((draws.row(0).transpose() - expected).norm(), 1e-13);
    EXPECT_EQ(s.mala_settings.n_accept_draws, accept ? 1u : 0u);
    // The sampler's draws don't advance the engine in the settings, so a second run with the same
    // record starts from the same stream.
    EXPECT_EQ(s.rand_engine, rand_engine_t(17));
}

TEST(Mala, ProposalMeanAndCovarianceFromOnePoint)
{
    const Mat_t P = spd3();
    const double h = 0.5;
    const ColVec_t x0 = vec({1.0, -0.5, 0.25});
    std::vector<ColVec_t> proposals;
    // -inf away from x0: every proposal is rejected and the chain never leaves x0
    const grad_target_fn_t target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        if (x == x0) {
            return -0.5 * x.squaredNorm();
        }
        // The target is called twice at each proposal, once without and once with a gradient.
        // Recording only the plain call stores each proposal once.
        if (!grad) {
            proposals.push_back(x);
        }
        return -inf;
    };
    algo_settings_t s = mala_settings(0, 30000, h);
    s.mala_settings.precond_mat = P;
    Mat_t draws;
    mala(x0, target, draws, nullptr, s);
    EXPECT_EQ(s.mala_settings.n_accept_draws, 0u);

    // The gradient at x0 is -x0, so the drift pulls the mean towards the origin.
    const ColVec_t expected_mean = x0 + (h * h * P) * (-x0) / 2.0;
    Mat_t centred(proposals.size(), 3);
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        centred.row(static_cast<Eigen::Index>(i)) = (proposals[i] - expected_mean).transpose();
    }
    // Deviations are taken from the known mean, not an estimated one, so the sum is divided by the
    // number of proposals and not by one less.
    const Mat_t emp = centred.transpose() * centred / static_cast<double>(proposals.size());
    // The largest proposal variance is 0.25 * 2 = 0.5. With 30000 proposals the standard error of
    // that mean is about 0.004, so 0.01 leaves room for sampling noise, and the fixed seed makes
    // the outcome repeatable.
    EXPECT_LT(centred.colwise().mean().cwiseAbs().maxCoeff(), 0.01);
    EXPECT_LT((emp - h * h * P).cwiseAbs().maxCoeff(), 0.015);
}

TEST(Mala, RepeatedRunsAndNullSettings)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    algo_settings_t s = mala_settings(5, 50, 0.9);
    Mat_t a, b;
    mala(vec({1.0, 1.0}), target, a, nullptr, s);
    mala(vec({1.0, 1.0}), target, b, nullptr, s);
    EXPECT_EQ(a, b);

    Mat_t from_null, from_default;
    algo_settings_t defaults;
    // A null settings pointer must act like a default record, including its fixed engine seed and
    // 1000 kept draws, which is why the two runs can be compared exactly.
    internal::mala_impl(vec({1.0}), gaussian_target{Mat_t::Identity(1, 1)}, from_null, nullptr, nullptr);
    internal::mala_impl(vec({1.0}), gaussian_target{Mat_t::Identity(1, 1)}, from_default, nullptr, &defaults);
    EXPECT_EQ(from_null.rows(), 1000);
    EXPECT_EQ(from_null, from_default);
}

TEST(Mala, NaNProposalIsRejectedAndKeepCountZero)
{
    const ColVec_t x0 = vec({0.0});
    const grad_target_fn_t target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        // Comparisons with NaN are false, so a test of the form log(u) < comp rejects the proposal
        // and the chain stays at x0.
        return x == x0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    };
    algo_settings_t s = mala_settings(0, 20, 1.0);
    Mat_t draws;
    mala(x0, target, draws, nullptr, s);
    EXPECT_EQ(s.mala_settings.n_accept_draws, 0u);
    EXPECT_TRUE(draws.isZero(0.0));

    s = mala_settings(10, 0, 1.0);
    // The stale count must be cleared even when no draws are kept. The matrix still has 20 rows
    // from the run above and must shrink to none.
    s.mala_settings.n_accept_draws = 4;
    mala(x0, gaussian_target{Mat_t::Identity(1, 1)}, draws, nullptr, s);
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(s.mala_settings.n_accept_draws, 0u);
}

TEST(Mala, BoundedDrawsStayInsideTheirBounds)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    algo_settings_t s = mala_settings(20, 500, 1.2);
    s.vals_bound = true;
    // The first coordinate has only a lower bound and the second has both, so one run covers two
    // kinds of transform.
    s.lower_bounds = vec({0.0, -1.0});
    s.upper_bounds = vec({inf, 0.5});
    s.mala_settings.precond_mat = Mat_t::Identity(2, 2) * 2.0;
    Mat_t draws;
    mala(vec({1.0, 0.0}), target, draws, nullptr, s);
    EXPECT_GT(s.mala_settings.n_accept_draws, 0u);
    // The target receives points on the original scale, so its log shows rejected proposals too.
    // The draws are checked separately below because they are transformed back for output.
    for (const call_record& c : log) {
        // the back-transform can round onto a bound, never past it
        EXPECT_GE(c.x(0), 0.0);
        EXPECT_GE(c.x(1), -1.0);
        EXPECT_LE(c.x(1), 0.5);
    }
    EXPECT_GE(draws.col(0).minCoeff(), 0.0);
    EXPECT_GE(draws.col(1).minCoeff(), -1.0);
    EXPECT_LE(draws.col(1).maxCoeff(), 0.5);
}
