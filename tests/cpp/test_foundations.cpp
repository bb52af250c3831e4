// The settings record, the random variates and the bounds transforms.
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::scripted_engine;
using orvik_test::inf;
using orvik_test::vec;

namespace {
// eps is 2^-52, about 2.2e-16. The bounds tests expect it as an offset inside the logarithms of
// transform and beside a bound in inv_transform.
constexpr double eps = std::numeric_limits<double>::epsilon();
const double nan_v = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Engine, TenThousandthOutputOfDefaultEngine)
{
    // The default seed is fixed, so discarding 9999 outputs and checking the next one pins the
    // sequence that the C++ standard specifies for the 64-bit Mersenne Twister.
    rand_engine_t engine;
    for (int i = 0; i < 9999; ++i) {
        engine();
    }
    EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(Engine, TextIsStateWordsThenPosition)
{
    rand_engine_t engine(42);
    std::ostringstream ss;
    ss << engine;
    std::istringstream in(ss.str());
    std::vector<unsigned long long> nums;
    unsigned long long v;
    while (in >> v) {
        nums.push_back(v);
    }
    // 312 state words plus the position make 313 numbers. A freshly seeded engine stands at 312,
    // the end of its block, so its first call generates a new block and leaves the position at 1.
    ASSERT_EQ(nums.size(), 313u);
    EXPECT_EQ(nums.back(), 312u);
    EXPECT_EQ(nums.front(), 42u);  // standard seeding puts the seed in word 0
    EXPECT_EQ(ss.str().find("  "), std::string::npos);

    engine();
    std::ostringstream ss2;
    ss2 << engine;
    EXPECT_EQ(ss2.str().substr(ss2.str().rfind(' ') + 1), "1");

    // The text is read into an engine with a different seed, so the next outputs agree only if
    // both the words and the position survive the round trip.
    rand_engine_t restored;
    std::istringstream back(ss2.str());
    back >> restored;
    EXPECT_EQ(restored(), engine());
}

TEST(SettingsRecord, DefaultsOfANewRecord)
{
    const algo_settings_t s;
    EXPECT_EQ(s.rand_engine, rand_engine_t(5489));
    EXPECT_LT(s.rng_seed_value, (std::size_t(1) << 32));
    EXPECT_FALSE(s.vals_bound);
    EXPECT_EQ(s.lower_bounds.size(), 0);
    EXPECT_EQ(s.upper_bounds.size(), 0);

    EXPECT_EQ(s.rwmh_settings.n_burnin_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.n_keep_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.par_scale, 1.0);
    EXPECT_EQ(s.rwmh_settings.cov_mat.size(), 0);
    EXPECT_EQ(s.mala_settings.step_size, 1.0);
    EXPECT_EQ(s.automala_settings.n_adapt_draws, 100u);
    EXPECT_EQ(s.hmc_settings.n_leap_steps, 1u);
    EXPECT_EQ(s.nuts_settings.n_adapt_draws, 1000u);
    EXPECT_EQ(s.nuts_settings.target_accept_rate, 0.55);
    EXPECT_EQ(s.nuts_settings.max_tree_depth, 10u);
    EXPECT_EQ(s.nuts_settings.gamma_val, 0.05);
    EXPECT_EQ(s.nuts_settings.t0_val, 10.0);
    EXPECT_EQ(s.nuts_settings.kappa_val, 0.75);
    for (std::size_t n : {s.rwmh_settings.n_accept_draws, s.mala_settings.n_accept_draws,
                          s.automala_settings.n_accept_draws, s.hmc_settings.n_accept_draws,
                          s.nuts_settings.n_accept_draws}) {
        EXPECT_EQ(n, 0u);
    }
}

TEST(SettingsRecord, CopyDrawsTheSameSequence)
{
    algo_settings_t src;
    src.rand_engine.seed(7);
    // With 312 outputs to a block, 100 calls stop partway through one. The copy must carry the
    // position as well as the state words, and the 500 comparisons below run past the 212 outputs
    // left and into a newly generated block.
    for (int i = 0; i < 100; ++i) {
        src.rand_engine();  // mid-block position
    }
    src.hmc_settings.n_accept_draws = 3;
    algo_settings_t copy;
    // Assigning to an existing record exercises copy assignment, not the copy constructor.
    copy = src;
    EXPECT_EQ(copy.hmc_settings.n_accept_draws, 3u);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(pelk::stats::runif(src.rand_engine), pelk::stats::runif(copy.rand_engine));
    }
}

TEST(Runif, CanonicalEdgeOutputs)
{
    // An output of 0 would map to 0.0, whose logarithm is -inf. The expected result is the
    // smallest subnormal double instead.
    scripted_engine zero{{0}};
    EXPECT_EQ(pelk::stats::internal::runif_compute(0.0, 1.0, zero), std::pow(2.0, -1074));

    // 2^64 - 1 rounds up to 2^64 as a double and would give 1.0. The largest double below 1 is
    // expected, without a second output being drawn.
    scripted_engine top{{~0ULL}};
    EXPECT_EQ(pelk::stats::internal::runif_compute(0.0, 1.0, top), 1.0 - std::pow(2.0, -53));
    EXPECT_EQ(top.taken, 1u);

    // 2^63 / 2^64 = 0.5, so the result is 2 + 0.5 * (4 - 2) = 3.
    scripted_engine half{{1ULL << 63}};
    EXPECT_EQ(pelk::stats::internal::runif_compute(2.0, 4.0, half), 3.0);
}

TEST(Runif, ValueIsOutputOverTwoToThe64)
{
    rand_engine_t engine(11);
    rand_engine_t copy = engine;
    const double u = pelk::stats::runif(engine);
    EXPECT_EQ(u, static_cast<double>(copy()) / 18446744073709551616.0);
    // The copy was advanced by one call above, so equal engines mean that runif took exactly one
    // output.
    EXPECT_EQ(engine, copy);
}

TEST(Runif, CanonicalIsTheNearestDoubleOfTheOutputOverTwoToThe64)
{
    // outputs where rounding to 53 bits ties, carries, or crosses the sign bit of a signed conversion
    std::vector<std::uint64_t> outputs = {0,
                                          1,
                                          (1ULL << 53) + 1,
                                          (1ULL << 63) - 1,
                                          1ULL << 63,
                                          (1ULL << 63) + 1,
                                          0x8000000000000400ULL,
                                          0x8000000000000401ULL,
                                          0x8000000000000c00ULL,
                                          0xfffffffffffff7ffULL,
                                          0xfffffffffffffbffULL,
                                          0xfffffffffffffc00ULL,
                                          ~0ULL};
    rand_engine_t engine(5);
    for (int i = 0; i < 100000; ++i) {
        outputs.push_back(engine());
    }
    for (const std::uint64_t x : outputs) {
        // The cast rounds to the nearest double, ties to even, and the division by a power of two
        // is exact. For example 2^64 - 1024 lies halfway between 2^64 - 2048 and 2^64 and goes up,
        // giving 1.0, which the next line caps at 1 - 2^-53. One less, 2^64 - 1025, goes down and
        // gives 1 - 2^-53 directly.
        double expected = static_cast<double>(x) / 18446744073709551616.0;
        expected = expected >= 1.0 ? 0x1.fffffffffffffp-1 : expected;
        scripted_engine one{{x}};
        ASSERT_EQ(pelk::stats::internal::canonical(one), expected) << x;
    }
}

TEST(Runif, InvalidArgumentsGiveNaNAndLeaveTheEngine)
{
    rand_engine_t engine(3);
    const rand_engine_t before = engine;
    // Equal limits are refused just like reversed ones. The arguments are checked before anything
    // is drawn, which is why the engine still equals its earlier copy.
    EXPECT_TRUE(std::isnan(pelk::stats::runif(1.0, 1.0, engine)));
    EXPECT_TRUE(std::isnan(pelk::stats::runif(2.0, 1.0, engine)));
    EXPECT_TRUE(std::isnan(pelk::stats::runif(nan_v, 1.0, engine)));
    EXPECT_EQ(engine, before);
    EXPECT_TRUE(pelk::stats::internal::unif_sanity_check(0.0, 1.0));
    EXPECT_TRUE(pelk::any_nan(1.0, nan_v));
    EXPECT_FALSE(pelk::any_nan(1.0, 2.0));
}

TEST(Rnorm, PolarMethodFromTheSecondOutputOfTheAcceptedPair)
{
    // first pair: x = y = 0.75 -> r2 > 1, rejected; second pair: x = 0.5, y = -0.5
    const std::uint64_t c_0875 = 0xE000000000000000ULL;  // 0.875 -> 0.75
    const std::uint64_t c_075 = 0xC000000000000000ULL;   // 0.75 -> 0.5
    const std::uint64_t c_025 = 0x4000000000000000ULL;   // 0.25 -> -0.5
    scripted_engine engine{{c_0875, c_0875, c_075, c_025}};
    // The rejected pair has r2 = 0.5625 + 0.5625 = 1.125, the accepted one 0.25 + 0.25 = 0.5. The
    // variate is built from y, so z is about -0.833. Four outputs are taken because a rejection
    // discards the whole pair.
    const double z = pelk::stats::internal::rnorm_compute(0.0, 1.0, engine);
    const double r2 = 0.5;
    EXPECT_EQ(z, -0.5 * std::sqrt(-2.0 * std::log(r2) / r2));
    EXPECT_EQ(engine.taken, 4u);

    scripted_engine shifted{{c_075, c_025}};
    EXPECT_EQ(pelk::stats::internal::rnorm_compute(1.0, 2.0, shifted), z * 2.0 + 1.0);
}

TEST(Rnorm, ArgumentChecksAndZeroSigma)
{
    rand_engine_t engine(5);
    const rand_engine_t before = engine;
    EXPECT_TRUE(std::isnan(pelk::stats::rnorm(0.0, -1.0, engine)));
    EXPECT_TRUE(std::isnan(pelk::stats::rnorm(nan_v, 1.0, engine)));
    EXPECT_EQ(engine, before);
    // A zero sigma is valid and yields the mean, yet the engine still advances.
    EXPECT_EQ(pelk::stats::rnorm(0.0, 0.0, engine), 0.0);
    EXPECT_NE(engine, before);
}

TEST(Rnorm, ConsecutiveVariatesDoNotShareAPair)
{
    rand_engine_t engine(2024);
    rand_engine_t copy = engine;
    const double z1 = pelk::stats::rnorm(0.0, 1.0, engine);
    const double z2 = pelk::stats::rnorm(0.0, 1.0, engine);
    // Each variate needs at least one pair of its own, hence at least 4 outputs, and every
    // rejection adds 2 more, hence an even count. Keeping the unused half of a pair for the next
    // call would allow a total of 2.
    const std::size_t used = orvik_test::outputs_between(copy, engine);
    EXPECT_GE(used, 4u);
    EXPECT_EQ(used % 2, 0u);
    EXPECT_NE(z1, z2);

    // the vector form draws entry 0 first, one variate after another
    rand_engine_t vec_engine(2024);
    ColVec_t v(2);
    pelk::stats::internal::rnorm_vec_inplace(2, vec_engine, v);
    EXPECT_EQ(v(0), z1);
    EXPECT_EQ(v(1), z2);
    EXPECT_EQ(vec_engine, engine);
}

TEST(Bounds, Classification)
{
    const ColVec_t lower = vec({0.0, -inf, nan_v, 0.0});
    const ColVec_t upper = vec({inf, 5.0, 1.0, 1.0});
    // With the flag off every entry is of type 1 and the bounds don't matter.
    EXPECT_EQ(determine_bounds_type(false, 3, lower, upper), ColVecInt_t::Constant(3, 1));
    ColVecInt_t expected(4);
    // 2 is a lower bound only, 3 an upper bound only and 4 both. The third entry shows that a NaN
    // lower bound counts as absent.
    expected << 2, 3, 3, 4;
    EXPECT_EQ(determine_bounds_type(true, 4, lower, upper), expected);
    EXPECT_THROW(determine_bounds_type(true, 5, lower, upper), std::invalid_argument);
}

TEST(Bounds, TransformAndInverse)
{
    const ColVec_t lower = vec({0.0, 0.0, 0.0, -2.0});
    const ColVec_t upper = vec({0.0, 0.0, 3.0, 1.0});
    ColVecInt_t types(4);
    types << 1, 2, 3, 4;
    const ColVec_t theta = vec({1.5, 2.0, 1.0, 0.5});

    const ColVec_t t = transform(theta, types, lower, upper);
    EXPECT_EQ(t(0), 1.5);
    // The arguments are theta - lower and upper - theta, each plus eps, so a value lying on its
    // bound still has a finite logarithm. The last entry is the difference of two such logarithms:
    // 0.5 - (-2) = 2.5 and 1 - 0.5 = 0.5.
    EXPECT_EQ(t(1), std::log(2.0 + eps));
    EXPECT_EQ(t(2), -std::log(2.0 + eps));
    EXPECT_EQ(t(3), std::log(2.5 + eps) - std::log(0.5 + eps));

    const ColVec_t back = inv_transform(t, types, lower, upper);
    EXPECT_EQ(back(0), 1.5);
    EXPECT_NEAR(back(1), 2.0, 4 * eps);
    EXPECT_NEAR(back(2), 1.0, 4 * eps);
    EXPECT_NEAR(back(3), 0.5, 8 * eps);

    // row vectors go through the same arithmetic
    const RowVec_t row = t.transpose();
    EXPECT_EQ(inv_transform(row, types, lower, upper), back.transpose());
}

TEST(Bounds, InverseTransformOfNonFiniteValues)
{
    const ColVec_t lower = vec({1.0, 0.0, -1.0});
    const ColVec_t upper = vec({0.0, 4.0, 3.0});
    ColVecInt_t types(3);
    types << 2, 3, 4;
    // Takes one value for each of the types 2, 3 and 4, so a check can vary one and hold the
    // others at 0.
    const auto inv = [&](double x2, double x3, double x4) { return inv_transform(vec({x2, x3, x4}), types, lower, upper); };

    const ColVec_t neg = inv(-inf, -inf, -inf);
    EXPECT_EQ(neg(0), 1.0 + eps);
    EXPECT_EQ(neg(1), 4.0 - eps);
    EXPECT_EQ(neg(2), -1.0 + eps);

    const ColVec_t pos = inv(inf, inf, inf);
    EXPECT_EQ(pos(2), 3.0 - eps);

    EXPECT_EQ(inv(0.0, 0.0, nan_v)(2), 1.0);      // midpoint
    // exp(800) is infinite, and a plain quotient of two infinities would be NaN. The result must
    // be the one for +inf.
    EXPECT_EQ(inv(0.0, 0.0, 800.0)(2), 3.0 - eps);  // exp overflows

    // far in the tails the value stays inside the box
    EXPECT_EQ(inv(0.0, 0.0, -50.0)(2), -1.0 + eps);
    // Doubles between 2 and 4 are 2 eps apart, so 3.0 - eps rounds to 3.0 itself and this check
    // accepts a value on the bound.
    EXPECT_EQ(inv(0.0, 0.0, 50.0)(2), 3.0 - eps);
    ColVecInt_t four(1);
    four << 4;
    // The step 0.25 is exact in binary, so the sweep includes both ends.
    for (double x = -60.0; x <= 60.0; x += 0.25) {
        const double v = inv_transform(vec({x}), four, vec({0.5}), vec({0.75}))(0);
        EXPECT_GE(v, 0.5);
        EXPECT_LE(v, 0.75);
    }
}

TEST(Bounds, JacobianTerms)
{
    const ColVec_t lower = vec({0.0, 0.0, 0.0, -1.0});
    const ColVec_t upper = vec({0.0, 0.0, 0.0, 3.0});
    ColVecInt_t types(4);
    types << 1, 2, 3, 4;

    const ColVec_t x = vec({5.0, 0.3, -0.7, 0.2});
    const double e = std::exp(0.2);
    // The unbounded entry adds 0, the lower-bounded one x, the upper-bounded one -x, and the last
    // x + log(range) - 2 log(1 + exp(x)) with range 3 - (-1) = 4. The grouping fixes the order of
    // the additions.
    const double expected = ((0.0 + 0.3) + 0.7) + ((0.2 + std::log(4.0)) - 2.0 * std::log(e + 1.0));
    EXPECT_DOUBLE_EQ(log_jacobian(x, types, lower, upper), expected);

    ColVecInt_t four(1);
    four << 4;
    // exp(1000) overflows, but 2 log(1 + exp(x)) tends to 2x, leaving log(4) + 1000 - 2000.
    EXPECT_EQ(log_jacobian(vec({1000.0}), four, vec({-1.0}), vec({3.0})), std::log(4.0) - 1000.0);

    const Mat_t J = inv_jacobian_adjust(x, types, lower, upper);
    EXPECT_EQ(J(0, 0), 1.0);
    EXPECT_EQ(J(1, 1), std::exp(-0.3));
    EXPECT_EQ(J(2, 2), std::exp(-0.7));
    EXPECT_EQ(J(3, 3), ((e + 1.0) * (1.0 + e)) / (4.0 * e));
    // Each coordinate is transformed on its own, so off-diagonal entries are zero.
    EXPECT_EQ(J(1, 2), 0.0);

    // each entry is the reciprocal of the derivative of inv_transform
    const double h = 1e-6;
    // Only the last coordinate is shifted, giving a central difference for the doubly bounded
    // entry.
    const ColVec_t xp = vec({5.0, 0.3, -0.7, 0.2 + h});
    const ColVec_t xm = vec({5.0, 0.3, -0.7, 0.2 - h});
    const double deriv = (inv_transform(xp, types, lower, upper)(3) - inv_transform(xm, types, lower, upper)(3)) / (2 * h);
    EXPECT_NEAR(J(3, 3), 1.0 / deriv, 1e-6);
}
