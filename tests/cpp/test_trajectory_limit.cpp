// Warm-up trajectory limits: full-length probes, one doubling below their median between them,
// never above the maximum depth nor below one, and full length once released or switched off.
#include <gtest/gtest.h>

#include <vector>

#include "mcmc/mcmc.hpp"

using namespace mcmc;

// depth limits for iterations from..to-1, recording depth_of(i) for each as if reached
template <typename F>
std::vector<std::size_t> limits(trajectory_limit_t& limit, std::size_t from, std::size_t to, F depth_of)
{
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) {
        out.push_back(limit.depth_limit(i));
        limit.record(i, std::min(out.back(), depth_of(i)));
    }
    return out;
}

TEST(TrajectoryLimit, ProbesRunFullLengthAndTheRestOneDoublingBelowTheirMedian)
{
    trajectory_limit_t limit(8, 10);
    const auto got = limits(limit, 15, 33, [](std::size_t) { return std::size_t{4}; });
    // the first iteration probes (nothing is known yet), then every 8th: 16, 24, 32
    const std::vector<std::size_t> want = {10, 10, 3, 3, 3, 3, 3, 3, 3, 10, 3, 3, 3, 3, 3, 3, 3, 10};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(limit.is_probe(40));
    EXPECT_FALSE(limit.is_probe(41));
}

TEST(TrajectoryLimit, TheMedianOfTheLastFiveProbesSetsTheLimit)
{
    trajectory_limit_t limit(2, 10);
    // probes at even iterations see depths 6, 2, 2, 6, 6, 6 (odd iterations are limited)
    const std::vector<std::size_t> probe_depths = {6, 2, 2, 6, 6, 6};
    for (std::size_t k = 0; k < probe_depths.size(); ++k) {
        limit.record(2 * k, probe_depths[k]);
    }
    // last five: 2, 2, 6, 6, 6 -> median 6 -> limit 5; an old deep probe no longer counts
    EXPECT_EQ(limit.depth_limit(13), 5u);
    limit.record(12, 1);
    limit.record(14, 1);
    limit.record(16, 1);
    // last five: 6, 6, 1, 1, 1 -> median 1 -> limit at least 1
    EXPECT_EQ(limit.depth_limit(17), 1u);
}

TEST(TrajectoryLimit, NeverAboveTheMaximumDepth)
{
    trajectory_limit_t limit(4, 3);
    limit.record(0, 3);
    EXPECT_EQ(limit.depth_limit(1), 2u);
    trajectory_limit_t deep(4, 3);
    deep.record(0, 8);  // a depth beyond the maximum cannot raise the limit beyond it
    EXPECT_EQ(deep.depth_limit(1), 3u);
}

TEST(TrajectoryLimit, ReleasedOrSwitchedOffMeansFullLength)
{
    trajectory_limit_t off(0, 10);
    trajectory_limit_t released(8, 10);
    released.record(0, 4);
    EXPECT_EQ(released.depth_limit(1), 3u);
    released.release();
    for (std::size_t i = 1; i < 20; ++i) {
        EXPECT_EQ(off.depth_limit(i), 10u);
        EXPECT_EQ(released.depth_limit(i), 10u);
    }
}
