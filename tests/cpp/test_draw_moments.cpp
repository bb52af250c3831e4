// One pass over chains' draws: per-half sums, squares and batch sums about each half's first draw,
// and each chain's range, read from rows of a longer buffer, with NaN and odd draw counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mcmc/mcmc.hpp"

using namespace mcmc;

namespace {

// chains x (draws of a longer row buffer, from `skip`) x p, values far from zero
struct buffer_t {
    std::size_t chains, rows, skip, draws, p;
    std::vector<double> values;
    double& at(std::size_t c, std::size_t i, std::size_t j) { return values[(c * rows + skip + i) * p + j]; }
    draw_moments_t moments()
    {
        return draw_moments(values.data() + skip * p, chains, draws, p, rows * p, p);
    }
};

buffer_t filled(std::size_t chains, std::size_t draws, std::size_t p)
{
    buffer_t b{chains, draws + 5, 3, draws, p, std::vector<double>(chains * (draws + 5) * p, -7.0)};
    for (std::size_t c = 0; c < chains; ++c) {
        for (std::size_t i = 0; i < draws; ++i) {
            for (std::size_t j = 0; j < p; ++j) {
                b.at(c, i, j) = 1e4 + std::sin(static_cast<double>(1 + c * 31 + i * 7 + j * 3)) * static_cast<double>(j + 1);
            }
        }
    }
    return b;
}

}  // namespace

TEST(DrawMoments, HalvesBatchesAndRangesAsWrittenDirectly)
{
    auto b = filled(2, 21, 3);  // halves of 10 draws (the middle draw 10 in neither), batches of 3
    const auto m = b.moments();
    ASSERT_EQ(m.halves_per_chain, 2u);
    ASSERT_EQ(m.half_length, 10u);
    ASSERT_EQ(m.batch_size, 3u);
    ASSERT_EQ(m.batches, 3u);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t first = s == 0 ? 0 : 11, h = c * 2 + s;
            for (std::size_t j = 0; j < 3; ++j) {
                const double scale = static_cast<double>(j + 1);
                const double shift = b.at(c, first, j);
                double sum = 0.0, square = 0.0;
                for (std::size_t i = 0; i < 10; ++i) {
                    const double d = b.at(c, first + i, j) - shift;
                    sum += d;
                    square += d * d;
                }
                EXPECT_EQ(m.shifts(h, j), shift);
                EXPECT_NEAR(m.sums(h, j), sum, 1e-12 * scale);
                EXPECT_NEAR(m.squares(h, j), square, 1e-12 * scale * scale);
                for (std::size_t k = 0; k < 3; ++k) {
                    double batch = 0.0;
                    for (std::size_t i = 3 * k; i < 3 * k + 3; ++i) {
                        batch += b.at(c, first + i, j) - shift;
                    }
                    EXPECT_NEAR(m.batch_sums(h * 3 + k, j), batch, 1e-12 * scale);
                }
            }
        }
    }
    // the range covers every draw, the middle one too
    b.at(1, 10, 2) = 2e4;
    b.at(0, 10, 0) = -1.0;
    const auto again = b.moments();
    EXPECT_EQ(again.high(1, 2), 2e4);
    EXPECT_EQ(again.low(0, 0), -1.0);
}

TEST(DrawMoments, NaNAnywhereInAChainMakesItsRangeNaNAndShortChainsAreOneHalf)
{
    auto b = filled(3, 3, 2);  // fewer than four draws: one half of all three
    b.at(1, 2, 0) = std::nan("");
    b.at(2, 0, 1) = INFINITY;
    const auto m = b.moments();
    EXPECT_EQ(m.halves_per_chain, 1u);
    EXPECT_EQ(m.half_length, 3u);
    EXPECT_TRUE(std::isnan(m.low(1, 0)) && std::isnan(m.high(1, 0)));
    EXPECT_FALSE(std::isnan(m.low(0, 0)) || std::isnan(m.low(1, 1)));
    EXPECT_EQ(m.high(2, 1), INFINITY);
}
