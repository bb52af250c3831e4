// The warm-up schedule: early and frequent updates, windows that renew, and refusal of
// schedules that do not fit their warm-up.
#include <gtest/gtest.h>

#include <stdexcept>

#include "mcmc/mcmc.hpp"

using namespace mcmc;

TEST(WarmupSchedule, StandardUpdatesEarlyAndOften)
{
    const warmup_schedule_t s = warmup_schedule_t::standard(1000);
    EXPECT_NO_THROW(s.check());
    EXPECT_EQ(s.collect_from, 5u);
    EXPECT_EQ(s.updates.front(), 15u) << "a first metric after a few dozen iterations at most";
    EXPECT_EQ(s.updates.back(), 900u);
    EXPECT_EQ(s.metric_end, 900u);
    EXPECT_EQ(s.settle_from, 940u);
    // intervals grow, and stay at least 5 iterations
    for (std::size_t k = 1; k < s.updates.size(); ++k) {
        // Sizes are unsigned, so a descending pair would wrap to a huge gap and pass here; the
        // check() above already refuses such an order.
        EXPECT_GE(s.updates[k] - s.updates[k - 1], 5u);
    }
    EXPECT_GT(s.updates.size(), 15u);
    // Each window is twice the one before: 25, 50, 100, then 200 iterations between switches.
    EXPECT_EQ(s.switches, (std::vector<std::size_t>{30, 55, 105, 205, 405}));
    EXPECT_TRUE(s.is_update(15));
    EXPECT_FALSE(s.is_update(16));
    EXPECT_TRUE(s.is_switch(405));
}

TEST(WarmupSchedule, ShortWarmUpsTuneTheStepSizeAlone)
{
    for (const std::size_t n : {0u, 1u, 20u, 39u}) {
        const warmup_schedule_t s = warmup_schedule_t::standard(n);
        EXPECT_NO_THROW(s.check()) << n;
        EXPECT_TRUE(s.updates.empty()) << n;
    }
    // Settling from 20 in a warm-up of 20 leaves no iteration to settle in, since the last index
    // is 19.
    EXPECT_EQ(warmup_schedule_t::standard(20).settle_from, 20u) << "too short to measure the acceptance";
    EXPECT_EQ(warmup_schedule_t::standard(100).updates.back(), 80u);
}

TEST(WarmupSchedule, MalformedSchedulesAreRefused)
{
    warmup_schedule_t s = warmup_schedule_t::standard(200);
    // Each case spoils one field of a fresh standard schedule, so an earlier fault cannot cause
    // the throw. Here the updates run backwards.
    s.updates = {50, 40};
    EXPECT_THROW(s.check(), std::invalid_argument);
    s = warmup_schedule_t::standard(200);
    // 250 lies beyond the 200 iterations of warm-up.
    s.switches = {250};
    EXPECT_THROW(s.check(), std::invalid_argument);
    s = warmup_schedule_t::standard(200);
    // Settling would start one iteration before the metric is final.
    s.settle_from = s.metric_end - 1;
    EXPECT_THROW(s.check(), std::invalid_argument);
}
