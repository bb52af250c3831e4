// Warm-up's trajectory limits as a chain goes: half-length between the probes of a smooth chain,
// full length once it diverges after the first fifth (divergences before, while the step size and
// metric are first found, do not count).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mcmc/engine/warmup.hpp"
#include "mcmc/mcmc.hpp"

using namespace mcmc;
using namespace mcmc::internal;

TEST(Warmup, MiddleTrajectoriesAreHalfLengthUntilAChainDivergesLate)
{
    nuts_engine_settings_t settings;  // 1,000 warm-up iterations, diag_grad
    const warmup_schedule_t schedule = warmup_schedule_t::standard(settings.n_tune);
    proposal_t current{ColVec_t::Zero(2), ColVec_t::Zero(2)};
    nuts_chain_state_t state;
    state.position = current.q;
    warmup_t warmup(settings, schedule, current, state);
    const step_search_fn_t search = [](const metric_t&, const fp_t step) { return step; };
    warmup.begin(search);

    // every trajectory reaches depth 5 where it may; the draws move so that the metric has a spread
    const auto limit_at = [&](const std::size_t i, const bool diverging) {
        const std::size_t limit = warmup.before(i).max_tree_depth;
        const std::size_t depth = std::min<std::size_t>(5, limit);
        current.q << std::sin(0.7 * static_cast<fp_t>(i)), std::cos(1.3 * static_cast<fp_t>(i));
        current.grad = -current.q;
        warmup.after(i, transition_t{0.8, 0.0, 0.0, 0.0, depth, (std::size_t{1} << depth) - 1, diverging, false}, current,
                     search);
        return limit;
    };
    const auto limits = [&](const std::size_t from, const std::size_t to) {
        std::vector<std::size_t> out;
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(limit_at(i, false));
        }
        return out;
    };
    ASSERT_EQ(schedule.updates.front(), 15u);
    limits(0, 15);
    // probes (the first, then every 8th iteration) at full length, the others one doubling below
    EXPECT_EQ(limits(15, 26), (std::vector<std::size_t>{10, 10, 4, 4, 4, 4, 4, 4, 4, 10, 4}));
    limit_at(26, true);  // an early divergence changes nothing
    EXPECT_EQ(limits(27, 34), (std::vector<std::size_t>{4, 4, 4, 4, 4, 10, 4}));
    limits(34, 300);
    limit_at(300, true);  // a divergence after the first fifth: full length
    const std::vector<std::size_t> after = limits(301, 320);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](const std::size_t d) { return d == 10; }));
}

TEST(Warmup, AStepSizeThatNoLongerMovesTheChainIsSearchedAfreshAndCounted)
{
    // a chain where no transition is ever accepted: dual averaging drives the step towards zero,
    // until it moves no coordinate of a point at 1e8 by its typical velocity
    nuts_engine_settings_t settings;
    settings.metric = nuts_metric_t::identity;
    const warmup_schedule_t schedule = warmup_schedule_t::standard(settings.n_tune);
    proposal_t current{ColVec_t::Constant(2, 1e8), ColVec_t::Zero(2)};
    nuts_chain_state_t state;
    state.position = current.q;
    warmup_t warmup(settings, schedule, current, state);
    std::vector<fp_t> searched_from;
    const step_search_fn_t search = [&](const metric_t&, const fp_t step) {
        searched_from.push_back(step);
        return step;
    };
    warmup.begin(search);
    fp_t smallest = 1.0;
    for (std::size_t i = 0; i < settings.n_tune; ++i) {
        warmup.before(i);
        warmup.after(i, transition_t{0.0, 0.0, 0.0, 0.0, 1, 1, false, false}, current, search);
        smallest = std::min(smallest, warmup.step_size());
        // never a step that leaves the chain where it is
        ASSERT_NE(current.q(0) + warmup.step_size(), current.q(0)) << "iteration " << i;
    }
    EXPECT_LT(smallest, 1e-7);  // it did shrink to where the point's rounding decides
    EXPECT_GE(warmup.state().step_size_restarts, 1u);
    EXPECT_EQ(searched_from.size(), 1 + warmup.state().step_size_restarts);
    EXPECT_EQ(searched_from.back(), 1.0);  // afresh, from a finite step
}
