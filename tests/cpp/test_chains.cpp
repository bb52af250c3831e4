// What every sampler function shares: continuing a chain, refusing starts it cannot use, and the
// O(n) routes for diagonal matrices.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "mcmc/mcmc.hpp"
#include "mcmc/sampler_setup.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::gaussian_target;
using orvik_test::vec;

// named, not anonymous: a GoogleTest fixture derives from these types
namespace chains_test {

// One sampler function with everything a test needs to run it: its block's counts and an
// overload that hands back the engine (null for NUTS, which advances the record itself).
struct sampler_case {
    // Used twice: as the suffix of the generated test names, so it may hold only letters, digits
    // and underscores, and as text that the sampler's error message must contain.
    const char* name;
    std::function<bool(const ColVec_t&, Mat_t&, algo_settings_t&)> run;
    std::function<bool(const ColVec_t&, Mat_t&, algo_settings_t&, rand_engine_t&)> run_continuing;
    // Sets the burn-in and kept counts in the sampler's own block, along with the other settings
    // that its tests depend on.
    std::function<void(algo_settings_t&, std::size_t burnin, std::size_t keep)> counts;
};

// Has static storage, so the lambdas in the table can use it without a capture and stay valid
// after all_samplers returns.
const gaussian_target unit{Mat_t::Identity(2, 2)};
// The same density as unit, in the form without a gradient that rwmh takes.
const target_fn_t unit_no_grad = [](const ColVec_t& x, void*) { return -0.5 * x.dot(x); };

// Each entry hides which settings block and target form its sampler uses, so one test body can run
// them all.
std::vector<sampler_case> all_samplers()
{
    return {
        {"rwmh", [](const ColVec_t& x, Mat_t& d, algo_settings_t& s) { return rwmh(x, unit_no_grad, d, nullptr, s); },
         [](const ColVec_t& x, Mat_t& d, algo_settings_t& s, rand_engine_t& e) {
             return rwmh(x, unit_no_grad, d, nullptr, s, e);
         },
         [](algo_settings_t& s, std::size_t b, std::size_t k) {
             s.rwmh_settings.n_burnin_draws = b;
             s.rwmh_settings.n_keep_draws = k;
         }},
        {"mala", [](const ColVec_t& x, Mat_t& d, algo_settings_t& s) { return mala(x, unit, d, nullptr, s); },
         [](const ColVec_t& x, Mat_t& d, algo_settings_t& s, rand_engine_t& e) {
             return mala(x, unit, d, nullptr, s, e);
         },
         [](algo_settings_t& s, std::size_t b, std::size_t k) {
             s.mala_settings.n_burnin_draws = b;
             s.mala_settings.n_keep_draws = k;
             s.mala_settings.step_size = 0.8;
         }},
        {"automala", [](const ColVec_t& x, Mat_t& d, algo_settings_t& s) { return automala(x, unit, d, nullptr, s); },
         [](const ColVec_t& x, Mat_t& d, algo_settings_t& s, rand_engine_t& e) {
             return automala(x, unit, d, nullptr, s, e);
         },
         [](algo_settings_t& s, std::size_t b, std::size_t k) {
             s.automala_settings.n_burnin_draws = b;
             s.automala_settings.n_keep_draws = k;
             // An adaptation window holds the chain still and would begin anew in each chunk, so
             // chunked runs could not match one long run.
             s.automala_settings.n_adapt_draws = 0;
         }},
        {"hmc", [](const ColVec_t& x, Mat_t& d, algo_settings_t& s) { return hmc(x, unit, d, nullptr, s); },
         [](const ColVec_t& x, Mat_t& d, algo_settings_t& s, rand_engine_t& e) {
             return hmc(x, unit, d, nullptr, s, e);
         },
         [](algo_settings_t& s, std::size_t b, std::size_t k) {
             s.hmc_settings.n_burnin_draws = b;
             s.hmc_settings.n_keep_draws = k;
             s.hmc_settings.n_leap_steps = 4;
             s.hmc_settings.step_size = 0.3;
         }},
        {"nuts", [](const ColVec_t& x, Mat_t& d, algo_settings_t& s) { return nuts(x, unit, d, nullptr, s); }, nullptr,
         [](algo_settings_t& s, std::size_t b, std::size_t k) {
             s.nuts_settings.n_burnin_draws = b;
             s.nuts_settings.n_keep_draws = k;
             s.nuts_settings.n_adapt_draws = 0;
             s.nuts_settings.step_size = 0.5;
         }},
    };
}

// Adds nothing of its own; it only gives the tests GetParam().
class EverySampler : public ::testing::TestWithParam<sampler_case> {};

}  // namespace chains_test

using namespace chains_test;

TEST_P(EverySampler, ChunkedRunsContinueOneStream)
{
    const sampler_case& c = GetParam();
    if (!c.run_continuing) {
        GTEST_SKIP() << "NUTS advances the record's own engine";
    }
    algo_settings_t whole;
    whole.rand_engine.seed(3);
    // No burn-in, so the 12 rows are 12 consecutive iterations that can be cut into three chunks
    // of 4.
    c.counts(whole, 0, 12);
    Mat_t all;
    c.run(vec({0.2, -0.1}), all, whole);

    algo_settings_t chunked;
    chunked.rand_engine.seed(3);
    c.counts(chunked, 0, 4);
    ColVec_t x = vec({0.2, -0.1});
    for (int k = 0; k < 3; ++k) {
        Mat_t part;
        // The record's engine is both the source of the run and the place its advanced state is
        // written to, so the next chunk goes on where this one stopped.
        c.run_continuing(x, part, chunked, chunked.rand_engine);
        // Chunk k must equal rows 4k to 4k + 3, so the last one is compared with rows 8 to 11.
        // Equality is exact: one extra or missing random draw would show up from the next chunk
        // on.
        EXPECT_EQ(part, all.middleRows(4 * k, 4)) << "chunk " << k;
        // The last kept row is the chain's current state, since a rejected move repeats the row
        // before it.
        x = part.row(part.rows() - 1).transpose();
    }

    // the five-argument form leaves the record's engine where it was
    algo_settings_t fixed;
    fixed.rand_engine.seed(3);
    c.counts(fixed, 0, 4);
    const rand_engine_t before = fixed.rand_engine;
    Mat_t first, second;
    c.run(vec({0.2, -0.1}), first, fixed);
    c.run(vec({0.2, -0.1}), second, fixed);
    EXPECT_EQ(fixed.rand_engine, before);
    EXPECT_EQ(first, second);
}

TEST_P(EverySampler, RefusesAnEmptyStart)
{
    const sampler_case& c = GetParam();
    algo_settings_t s;
    c.counts(s, 0, 3);
    Mat_t draws;
    try {
        // A default-constructed vector has length 0.
        c.run(ColVec_t(), draws, s);
        FAIL() << "an empty start must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("starting point is empty"), std::string::npos) << e.what();
        // The message has to name the sampler too, so a user can tell which call was refused.
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
}

TEST_P(EverySampler, RefusesABoundedStartOutsideOrOnTheEdgeOfItsBox)
{
    const sampler_case& c = GetParam();
    const double inf = std::numeric_limits<double>::infinity();
    struct box_case {
        ColVec_t start;
        ColVec_t lower;
        ColVec_t upper;
    };
    // In each case but the last only one coordinate is at fault, so a check that looked at the
    // first coordinate alone, or only at boxes with two finite sides, would be caught.
    const std::vector<box_case> bad = {
        {vec({-0.5, 0.5}), vec({0.0, 0.0}), vec({1.0, 1.0})},  // below
        {vec({0.5, 1.0}), vec({0.0, 0.0}), vec({1.0, 1.0})},   // on the upper edge
        {vec({0.0, 3.0}), vec({0.0, -inf}), vec({inf, inf})},  // on a lower bound alone
        {vec({0.5, 4.0}), vec({-inf, -inf}), vec({inf, 2.0})}, // above an upper bound alone
        {vec({0.5, 0.5}), vec({0.0}), vec({1.0})},             // bounds too short
    };
    for (const box_case& b : bad) {
        // A new record for each case keeps the bounds of one from reaching the next.
        algo_settings_t s;
        // AutoMALA's own error about bounds comes first whenever it would run an iteration
        c.counts(s, 0, std::string(c.name) == "automala" ? 0 : 3);
        s.vals_bound = true;
        s.lower_bounds = b.lower;
        s.upper_bounds = b.upper;
        Mat_t draws;
        EXPECT_THROW(c.run(b.start, draws, s), std::invalid_argument) << b.start.transpose();
    }
}

// The name function makes a failure readable, as in Chains/EverySampler.RefusesAnEmptyStart/rwmh,
// where an index would stand otherwise.
INSTANTIATE_TEST_SUITE_P(Chains, EverySampler, ::testing::ValuesIn(all_samplers()),
                         [](const ::testing::TestParamInfo<sampler_case>& info) { return std::string(info.param.name); });

TEST(Chains, AutomalaKeepsItsBoundsErrorFirst)
{
    algo_settings_t s;
    s.automala_settings.n_burnin_draws = 0;
    s.automala_settings.n_keep_draws = 2;
    s.vals_bound = true;
    s.lower_bounds = vec({0.0, 0.0});
    s.upper_bounds = vec({1.0, 1.0});
    Mat_t draws;
    try {
        // The start is outside the box as well, so two errors compete. std::invalid_argument is
        // not a std::runtime_error, so if the start were checked first, the catch below would not
        // match and the test would fail.
        automala(vec({5.0, 5.0}), unit, draws, nullptr, s);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Bounds not yet supported for autoMALA.");
    }
}

TEST(Chains, DiagonalMatricesTakeTheSameBitsAsTheDenseRoutes)
{
    rand_engine_t engine(11);
    for (Eigen::Index n : {1, 2, 7, 40, 130}) {
        ColVec_t d(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            // The entries lie between 0.001 and about 50, strictly positive, so the inverse and
            // the square root exist.
            d(i) = 1e-3 + 50.0 * pelk::stats::runif(engine);
        }
        const Mat_t dense = d.asDiagonal();
        // The references go through Eigen's general decompositions, which know nothing of the
        // diagonal shape. Comparing with EXPECT_EQ requires the short routes to give the same
        // bits, so they can replace the dense ones without changing a chain.
        const Mat_t inv_dense = orvik_test::inverse(dense);
        const Mat_t chol_dense = orvik_test::cholesky_lower(dense);
        EXPECT_EQ(Mat_t(d.cwiseInverse().asDiagonal()), inv_dense) << n;
        EXPECT_EQ(Mat_t(d.cwiseSqrt().asDiagonal()), chol_dense) << n;
        // lower_chol gets the full matrix and must return the dense factor's bits whichever route
        // it takes.
        EXPECT_EQ(internal::lower_chol(dense), chol_dense) << n;

        // the mass matrix built through its diagonal: momenta, kinetic energies and position steps
        const internal::mass_matrix_t mass(dense, n);
        ColVec_t r(n), p(n), p_dense(n);
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n), engine, r);
        // Turns standard normals r into a momentum p = L r with covariance M = L L'.
        mass.momentum(r, p);
        p_dense = chol_dense * r;
        EXPECT_EQ(p, p_dense);
        // The kinetic energy is p' M^-1 p / 2. For one coordinate with mass 4 and r = 3, the
        // factor is 2, so p = 6 and the energy is 36 / 4 / 2 = 4.5, the same as r^2 / 2.
        EXPECT_EQ(mass.kinetic(p), p.dot(inv_dense * p) / 2.0);
        EXPECT_EQ(mass.inv_precond_matrix(), inv_dense);
    }
}
