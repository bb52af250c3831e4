// RWMH: its stream, acceptance rule and the distribution it samples.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::corr2;
using orvik_test::inf;
using orvik_test::vec;

namespace {


// Log density of a zero-mean normal with precision matrix prec, without its normalising constant,
// which cancels in the differences the acceptance rule uses. The lambda captures prec by value, so
// a temporary such as Mat_t::Identity(2, 2) may be passed in.
target_fn_t gaussian_ld(const Mat_t& prec)
{
    return [prec](const ColVec_t& x, void*) { return -0.5 * x.dot(prec * x); };
}

// Starts from a default record, so a test that reassigns its settings from here also drops any
// scale, covariance or accept count it had set.
algo_settings_t rwmh_settings(std::size_t burnin, std::size_t keep, std::uint64_t seed = 1)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.rwmh_settings.n_burnin_draws = burnin;
    s.rwmh_settings.n_keep_draws = keep;
    return s;
}

}  // namespace

// Replays one iteration outside the sampler and compares the stored row. The check holds whichever
// way the proposal goes, because the expected row follows the replay's own accept decision.
TEST(Rwmh, FirstIterationByHand)
{
    algo_settings_t s = rwmh_settings(0, 1, 9);
    s.rwmh_settings.par_scale = 0.7;
    s.rwmh_settings.cov_mat = corr2(0.6);
    // Copied before the run, so that the replay below begins at the state the sampler began with.
    const rand_engine_t engine_before = s.rand_engine;

    const Mat_t prec = orvik_test::inverse(corr2(0.6));
    int calls = 0;
    const target_fn_t target = [&](const ColVec_t& x, void* data) {
        ++calls;
        return gaussian_ld(prec)(x, data);
    };
    const ColVec_t x0 = vec({0.3, -0.2});
    Mat_t draws;
    EXPECT_TRUE(rwmh(x0, target, draws, nullptr, s));

    // The order of draws matters: the normals for the proposal come first, then the uniform.
    // Swapping them would consume the same stream differently and give another proposal.
    rand_engine_t e = engine_before;
    ColVec_t z(2);
    pelk::stats::internal::rnorm_vec_inplace(2, e, z);
    const Mat_t L = orvik_test::cholesky_lower(corr2(0.6));
    // L times its transpose is the covariance, so this step has covariance 0.49 times corr2(0.6).
    const ColVec_t prop = x0 + (0.7 * L) * z;
    const double u = pelk::stats::runif(e);
    const double diff = target(prop, nullptr) - target(x0, nullptr);
    // Capping the difference at 0 turns the ratio into min(1, ratio) and keeps exp from
    // overflowing on a large gain.
    const bool accept = std::exp(diff < 0 ? diff : 0.0) > u;

    ASSERT_EQ(draws.rows(), 1);
    const ColVec_t expected = accept ? prop : x0;
    EXPECT_NEAR((draws.row(0).transpose() - expected).norm(), 0.0, 1e-15);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, accept ? 1u : 0u);
    EXPECT_EQ(s.rand_engine, engine_before);  // the caller's engine is not advanced
}

// One evaluation at the start and one per iteration, burn-in included, give 21 calls. The current
// point's log density must therefore be carried along and not evaluated again.
TEST(Rwmh, CallCountAndEngineUse)
{
    algo_settings_t s = rwmh_settings(7, 13);
    int calls = 0;
    const target_fn_t target = [&](const ColVec_t& x, void*) {
        ++calls;
        return -0.5 * x.squaredNorm();
    };
    Mat_t draws;
    rwmh(vec({0.0, 0.0, 0.0}), target, draws, nullptr, s);
    EXPECT_EQ(calls, 7 + 13 + 1);
    EXPECT_EQ(draws.rows(), 13);
    EXPECT_EQ(draws.cols(), 3);
}

// Both runs receive the same record, and its engine is not advanced by a run, so the draws must
// agree exactly and not just within a tolerance.
TEST(Rwmh, RepeatedRunsAreIdentical)
{
    algo_settings_t s = rwmh_settings(10, 200, 4);
    const ColVec_t x0 = vec({1.0, -1.0});
    Mat_t a, b;
    rwmh(x0, gaussian_ld(Mat_t::Identity(2, 2)), a, nullptr, s);
    rwmh(x0, gaussian_ld(Mat_t::Identity(2, 2)), b, nullptr, s);
    EXPECT_EQ(a, b);
}

// Calls the implementation directly because it takes the settings by pointer. The row count pins
// the default number of kept draws at 1000, and equality needs a default record to start from a
// fixed engine state.
TEST(Rwmh, NullSettingsUseTheDefaults)
{
    const ColVec_t x0 = vec({0.5});
    Mat_t from_null, from_default;
    internal::rwmh_impl(x0, gaussian_ld(Mat_t::Identity(1, 1)), from_null, nullptr, nullptr);
    algo_settings_t defaults;
    internal::rwmh_impl(x0, gaussian_ld(Mat_t::Identity(1, 1)), from_default, nullptr, &defaults);
    EXPECT_EQ(from_null.rows(), 1000);
    EXPECT_EQ(from_null, from_default);
}

// All three runs start from the same engine state, so using the 3 by 3 matrix in any way that
// alters a proposal would break the exact equality.
TEST(Rwmh, CovarianceOfWrongSizeMeansIdentity)
{
    const ColVec_t x0 = vec({0.5, 0.1});
    Mat_t plain, wrong, identity;
    algo_settings_t s = rwmh_settings(0, 100);
    rwmh(x0, gaussian_ld(Mat_t::Identity(2, 2)), plain, nullptr, s);
    s.rwmh_settings.cov_mat = Mat_t::Constant(3, 3, 5.0);
    rwmh(x0, gaussian_ld(Mat_t::Identity(2, 2)), wrong, nullptr, s);
    s.rwmh_settings.cov_mat = Mat_t::Identity(2, 2);
    rwmh(x0, gaussian_ld(Mat_t::Identity(2, 2)), identity, nullptr, s);
    EXPECT_EQ(plain, wrong);
    EXPECT_EQ(plain, identity);
}

TEST(Rwmh, ProposalCovarianceIsScaledCovariance)
{
    // every proposal is rejected, so all target calls after the first are proposals from x0
    std::vector<ColVec_t> proposals;
    const ColVec_t x0 = vec({1.0, 2.0});
    const target_fn_t target = [&](const ColVec_t& x, void*) {
        // Exact comparison is enough here, since without bounds the start reaches the target
        // unchanged. Elsewhere the acceptance probability is exp(-inf) = 0, which no uniform draw
        // falls below.
        if (x == x0) {
            return 0.0;
        }
        proposals.push_back(x);
        return -inf;
    };
    algo_settings_t s = rwmh_settings(0, 40000);
    s.rwmh_settings.par_scale = 0.5;
    Mat_t cov(2, 2);
    cov << 2.0, 0.9, 0.9, 1.0;
    s.rwmh_settings.cov_mat = cov;
    Mat_t draws;
    rwmh(x0, target, draws, nullptr, s);

    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 0u);
    EXPECT_TRUE((draws.rowwise() - x0.transpose()).isZero(0.0));
    Mat_t centred(proposals.size(), 2);
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        centred.row(static_cast<Eigen::Index>(i)) = (proposals[i] - x0).transpose();
    }
    // Deviations are taken from the known centre x0 and not from a sample mean, so the divisor is
    // n and not n - 1.
    const Mat_t emp = centred.transpose() * centred / static_cast<double>(proposals.size());
    // The scale enters squared, 0.5 * 0.5 = 0.25. The largest expected entry is 0.5, with standard
    // error about 0.5 * sqrt(2 / 40000) = 0.0035, so 0.02 allows more than five of them.
    EXPECT_NEAR((emp - 0.25 * cov).cwiseAbs().maxCoeff(), 0.0, 0.02);
}

// On a constant target each difference is 0 and exp(0) = 1 exceeds the uniform, so every proposal
// is accepted and the count equals the number of kept draws.
TEST(Rwmh, AcceptCounting)
{
    const target_fn_t constant = [](const ColVec_t&, void*) { return 1.0; };
    algo_settings_t s = rwmh_settings(0, 50);
    Mat_t draws;
    rwmh(vec({0.0}), constant, draws, nullptr, s);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 50u);

    s = rwmh_settings(30, 50);
    rwmh(vec({0.0}), constant, draws, nullptr, s);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 50u);  // burn-in acceptances are not counted

    s = rwmh_settings(5, 0);
    // A stale count must be overwritten even when nothing is kept, and draws must shrink from 50
    // rows to none.
    s.rwmh_settings.n_accept_draws = 9;
    rwmh(vec({0.0}), constant, draws, nullptr, s);
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 0u);
}

// The throw comes at the 50th evaluation, well inside the run, so results must reach the caller's
// record only after the last iteration. The value 77 would show any earlier write.
TEST(Rwmh, ExceptionLeavesTheCallersRecordUntouched)
{
    algo_settings_t s = rwmh_settings(0, 100);
    s.rwmh_settings.n_accept_draws = 77;
    const rand_engine_t before = s.rand_engine;
    int calls = 0;
    const target_fn_t target = [&](const ColVec_t& x, void*) {
        if (++calls == 50) {
            throw std::domain_error("boom");
        }
        return -0.5 * x.squaredNorm();
    };
    Mat_t draws;
    EXPECT_THROW(rwmh(vec({0.0}), target, draws, nullptr, s), std::domain_error);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 77u);
    EXPECT_EQ(s.rand_engine, before);
}

TEST(Rwmh, BoundedTargetSeesOnlyBackTransformedPoints)
{
    std::vector<ColVec_t> seen;
    const target_fn_t target = [&](const ColVec_t& x, void*) {
        seen.push_back(x);
        return -x.squaredNorm();
    };
    algo_settings_t s = rwmh_settings(10, 300);
    s.vals_bound = true;
    // The three coordinates cover a lower bound only, an upper bound only and both at once.
    s.lower_bounds = vec({0.0, -inf, -1.0});
    s.upper_bounds = vec({inf, 2.0, 1.0});
    s.rwmh_settings.par_scale = 3.0;  // large steps push against the bounds
    Mat_t draws;
    rwmh(vec({0.5, 0.5, 0.0}), target, draws, nullptr, s);

    for (const ColVec_t& x : seen) {
        EXPECT_GT(x(0), 0.0);
        EXPECT_LT(x(1), 2.0);
        EXPECT_GT(x(2), -1.0);
        EXPECT_LT(x(2), 1.0);
    }
    // each stored row is a point the target was evaluated at
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        const ColVec_t row = draws.row(r).transpose();
        bool found = false;
        for (const ColVec_t& x : seen) {
            // The comparison is exact, so a stored row must equal the evaluated point bit for bit.
            // The whole list is searched because a rejection repeats an earlier point.
            found = found || x == row;
        }
        EXPECT_TRUE(found) << "row " << r;
    }
}

// The difference from -inf to a finite value is +inf; the cap turns it into 0, so the acceptance
// probability is 1.
TEST(Rwmh, StartingPointWithMinusInfinityIsLeft)
{
    // log density -inf at the start: the first proposal is accepted whatever its value
    const ColVec_t x0 = vec({0.0});
    const target_fn_t target = [&](const ColVec_t& x, void*) { return x == x0 ? -inf : -0.5 * x.squaredNorm(); };
    algo_settings_t s = rwmh_settings(0, 1);
    Mat_t draws;
    rwmh(x0, target, draws, nullptr, s);
    EXPECT_NE(draws(0, 0), 0.0);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 1u);
}
