// HMC: its stream, leapfrog and the distribution it samples.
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


// Symmetric and positive definite, with determinant 2 * 1 - 0.25 = 1.75. The off-diagonal terms
// make a mix-up of the matrix and its inverse visible.
Mat_t mass2()
{
    Mat_t m(2, 2);
    m << 2.0, 0.5, 0.5, 1.0;
    return m;
}

algo_settings_t hmc_settings(std::size_t burnin, std::size_t keep, std::size_t n_leap, double h, std::uint64_t seed = 5)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.hmc_settings.n_burnin_draws = burnin;
    s.hmc_settings.n_keep_draws = keep;
    s.hmc_settings.n_leap_steps = n_leap;
    s.hmc_settings.step_size = h;
    return s;
}

}  // namespace

TEST(Hmc, KineticEnergyUsesTheInverseMassMatrix)
{
    const internal::mass_matrix_t mass(mass2(), 2);
    const ColVec_t p = vec({0.7, -1.1});
    // For this p the quadratic form is 3.68 / 1.75, so the energy is about 1.051. With the
    // identity below it is (0.49 + 1.21) / 2 = 0.85.
    EXPECT_NEAR(mass.kinetic(p), p.dot(orvik_test::inverse(mass2()) * p) / 2.0, 1e-15);

    // An empty matrix stands for the identity.
    const internal::mass_matrix_t identity(Mat_t(), 2);
    EXPECT_EQ(identity.kinetic(p), p.dot(p) / 2.0);
    // a non-finite momentum spreads NaN as the dense product would
    EXPECT_TRUE(std::isnan(identity.kinetic(vec({inf, 0.0}))));
}

TEST(Hmc, FirstIterationByHandWithAMassMatrix)
{
    const Mat_t prec = Mat_t::Identity(2, 2) * 1.5;
    const gaussian_target target{prec};
    const double h = 0.3;
    algo_settings_t s = hmc_settings(0, 1, 3, h, 21);
    s.hmc_settings.precond_mat = mass2();
    const ColVec_t x0 = vec({0.8, -0.6});
    Mat_t draws;
    hmc(x0, target, draws, nullptr, s);

    // Replays the sampler's stream from the same seed: the normals for the momentum come first,
    // then the uniform for the accept test. Swapping them would give another trajectory.
    rand_engine_t e(21);
    ColVec_t z(2);
    pelk::stats::internal::rnorm_vec_inplace(2, e, z);
    const Mat_t L = orvik_test::cholesky_lower(mass2());
    const Mat_t inv = orvik_test::inverse(mass2());
    // z has identity covariance, so L * z has covariance L * L', which is the mass matrix.
    ColVec_t p = L * z;
    const double K0 = p.dot(inv * p) / 2.0;
    ColVec_t x = x0;
    // Each step is a half update of the momentum, a full move of the position and another half
    // update with the gradient at the new position.
    for (int k = 0; k < 3; ++k) {
        p = p + (h * -(prec * x)) / 2.0;
        x = x + (h * inv) * p;
        p = p + (h * -(prec * x)) / 2.0;
    }
    // Total energy at the start minus total energy at the end, with minus the log density as
    // potential energy. A drop in energy makes this positive, and the proposal is then certain to
    // be accepted because log(u) is below 0.
    const double comp = (-target(x0, nullptr, nullptr) + K0) - (-target(x, nullptr, nullptr) + p.dot(inv * p) / 2.0);
    const bool accept = std::log(pelk::stats::runif(e)) < comp;

    EXPECT_LT((draws.row(0).transpose() - (accept ? x : x0)).norm(), 1e-13);
    EXPECT_EQ(s.hmc_settings.n_accept_draws, accept ? 1u : 0u);
}

TEST(Hmc, ZeroLeapfrogStepsAcceptsEveryProposal)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    algo_settings_t s = hmc_settings(3, 25, 0, 0.5);
    Mat_t draws;
    const ColVec_t x0 = vec({0.4, 0.1});
    hmc(x0, target, draws, nullptr, s);
    // Without steps the energies are equal and log(u) < 0 holds, so every proposal is accepted.
    // The 3 burn-in iterations don't enter the count.
    EXPECT_EQ(s.hmc_settings.n_accept_draws, 25u);
    EXPECT_TRUE((draws.rowwise() - x0.transpose()).isZero(0.0));
}

TEST(Hmc, CallsPerIterationAndEngineUse)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    algo_settings_t s = hmc_settings(1, 2, 4, 0.2);
    Mat_t draws;
    const ColVec_t x0 = vec({0.5, -0.5});
    hmc(x0, target, draws, nullptr, s);
    // One initial call, then for each of 3 iterations two gradients per leapfrog step and one
    // plain evaluation of the proposal: 1 + 3 * 9 = 28.
    ASSERT_EQ(log.size(), 1u + 3u * (2u * 4u + 1u));
    for (std::size_t it = 0; it < 3; ++it) {
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(log[1 + it * 9 + k].with_grad);
        }
        EXPECT_FALSE(log[1 + it * 9 + 8].with_grad);
    }

    // one iteration draws n normals and then one uniform
    algo_settings_t two = hmc_settings(0, 2, 4, 0.2);
    Mat_t both;
    hmc(x0, target, both, nullptr, two);
    rand_engine_t e(5);
    ColVec_t z(2);
    pelk::stats::internal::rnorm_vec_inplace(2, e, z);
    pelk::stats::runif(e);
    algo_settings_t one = hmc_settings(0, 1, 4, 0.2);
    // The engine now stands where the first iteration ended, so one iteration started from the
    // first draw must reproduce the second draw exactly.
    one.rand_engine = e;
    Mat_t second;
    hmc(ColVec_t(both.row(0).transpose()), target, second, nullptr, one);
    EXPECT_EQ(second.row(0), both.row(1));
}

TEST(Hmc, LeapCountIsHeldAs32Bits)
{
    const gaussian_target target{Mat_t::Identity(1, 1)};
    algo_settings_t a = hmc_settings(0, 20, 1, 0.4);
    // 2^32 + 1 keeps only its low 32 bits, which is 1, so both runs take a single step.
    algo_settings_t b = hmc_settings(0, 20, (std::size_t(1) << 32) + 1, 0.4);
    Mat_t da, db;
    hmc(vec({0.1}), target, da, nullptr, a);
    hmc(vec({0.1}), target, db, nullptr, b);
    EXPECT_EQ(da, db);
}

TEST(Hmc, NonFiniteProposalIsRejected)
{
    const ColVec_t x0 = vec({0.0, 0.0});
    // +inf needs its own case: taken at face value, an infinite log density would win every
    // comparison.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        const grad_target_fn_t target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
            if (grad) {
                *grad = -x;
            }
            return x == x0 ? 0.0 : bad;
        };
        algo_settings_t s = hmc_settings(0, 15, 3, 0.3);
        Mat_t draws;
        hmc(x0, target, draws, nullptr, s);
        EXPECT_EQ(s.hmc_settings.n_accept_draws, 0u) << bad;
        EXPECT_TRUE(draws.isZero(0.0));
    }
}

TEST(Hmc, BoundedDrawsStayInsideAndRunsRepeat)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    algo_settings_t s = hmc_settings(10, 300, 5, 0.4);
    s.vals_bound = true;
    s.lower_bounds = vec({-inf, 0.5});
    s.upper_bounds = vec({0.0, 3.0});
    Mat_t draws, again;
    hmc(vec({-1.0, 1.0}), target, draws, nullptr, s);
    EXPECT_GT(s.hmc_settings.n_accept_draws, 0u);
    // The log holds every point passed to the target, including leapfrog positions of rejected
    // proposals, so the check covers more than the draws.
    for (const call_record& c : log) {
        // the back-transform can round onto a bound, never past it
        EXPECT_LE(c.x(0), 0.0);
        EXPECT_GE(c.x(1), 0.5);
        EXPECT_LE(c.x(1), 3.0);
    }
    // The settings are reused without reseeding, so equal draws show that a run leaves their
    // engine where it was.
    hmc(vec({-1.0, 1.0}), target, again, nullptr, s);
    EXPECT_EQ(draws, again);
}
