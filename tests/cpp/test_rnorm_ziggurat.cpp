// The engine's normal variates: the ziggurat's layers, and the distribution they give.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "stats/rnorm_ziggurat.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::rand_engine_t;
using pelk::stats::internal::ziggurat_tables_t;

double normal_cdf(const double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(RnormZiggurat, EveryLayerHasTheSameArea)
{
    // the base (rectangle to r and the tail beyond), each rectangle, and the top, which the
    // recursion must close at f = 1 with the same area
    const ziggurat_tables_t& t = pelk::stats::internal::ziggurat_tables();
    const double r = ziggurat_tables_t::r;
    const double v = r * t.f[1] + std::sqrt(std::acos(-1.0) / 2.0) * std::erfc(r / std::sqrt(2.0));
    EXPECT_NEAR(t.x[0] * t.f[1], v, 1e-15);
    for (int i = 1; i < ziggurat_tables_t::layers; ++i) {
        EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]) / v, 1.0, 1e-11) << "layer " << i;
        EXPECT_NEAR(t.f[i], std::exp(-0.5 * t.x[i] * t.x[i]), 1e-14) << "layer " << i;
        EXPECT_LT(t.x[i + 1], t.x[i]);
    }
}

TEST(RnormZiggurat, DrawsAreStandardNormal)
{
    // 4 million draws, vectors of odd and even lengths, each length from seeds of its own (a seed
    // gives one stream whatever the length): bin counts over the whole line (wedges and tails
    // included) by chi-square, the moments and both tails by their Monte Carlo errors
    constexpr int n_bins = 120;
    constexpr double lo = -6.0, hi = 6.0, width = (hi - lo) / n_bins;
    std::vector<double> counts(n_bins + 2, 0.0);  // below lo, the bins, above hi
    double n = 0.0, sum = 0.0, sum2 = 0.0, sum4 = 0.0, beyond_r = 0.0, beyond_4 = 0.0;
    for (const Eigen::Index len : {1, 7, 1000, 4096}) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            rand_engine_t engine(seed + 10 * static_cast<std::uint64_t>(len));
            ColVec_t z(len);
            for (Eigen::Index filled = 0; filled < 250000; filled += len) {
                pelk::stats::rnorm_ziggurat_inplace(engine, z);
                for (Eigen::Index i = 0; i < len; ++i) {
                    const double x = z(i);
                    ASSERT_TRUE(std::isfinite(x));
                    n += 1.0;
                    sum += x;
                    sum2 += x * x;
                    sum4 += x * x * x * x;
                    beyond_r += std::abs(x) > ziggurat_tables_t::r ? 1.0 : 0.0;
                    beyond_4 += std::abs(x) > 4.0 ? 1.0 : 0.0;
                    const int bin = x < lo ? 0 : (x >= hi ? n_bins + 1 : 1 + static_cast<int>((x - lo) / width));
                    counts[static_cast<std::size_t>(std::min(bin, n_bins + 1))] += 1.0;
                }
            }
        }
    }
    double chi2 = 0.0;
    int cells = 0;
    for (int b = 0; b < n_bins + 2; ++b) {
        const double a = b == 0 ? -INFINITY : lo + (b - 1) * width;
        const double c = b == n_bins + 1 ? INFINITY : lo + b * width;
        const double expected = n * (normal_cdf(c) - normal_cdf(a));
        if (expected < 20.0) {
            continue;
        }
        chi2 += (counts[static_cast<std::size_t>(b)] - expected) * (counts[static_cast<std::size_t>(b)] - expected) /
                expected;
        ++cells;
    }
    EXPECT_LT(chi2, cells + 6.0 * std::sqrt(2.0 * cells)) << cells << " cells";
    EXPECT_NEAR(sum / n, 0.0, 5.0 / std::sqrt(n));
    EXPECT_NEAR(sum2 / n, 1.0, 5.0 * std::sqrt(2.0 / n));
    EXPECT_NEAR(sum4 / n, 3.0, 5.0 * std::sqrt(96.0 / n));
    const double p_r = 2.0 * normal_cdf(-ziggurat_tables_t::r), p_4 = 2.0 * normal_cdf(-4.0);
    EXPECT_NEAR(beyond_r, n * p_r, 5.0 * std::sqrt(n * p_r));
    EXPECT_NEAR(beyond_4, n * p_4, 5.0 * std::sqrt(n * p_4));
}

}  // namespace
