// The step-size adapters: dual averaging's course towards the target, and the settler that lands
// the final step size on the target whatever power law links acceptance and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mcmc/mcmc.hpp"
#include "mcmc/base/step_size_adaptation.hpp"

using mcmc::fp_t;
using mcmc::internal::dual_averaging_t;
using mcmc::internal::step_size_settler_t;

namespace {

// a noise-free acceptance statistic: 1 - accept = c step^k
fp_t acceptance(const fp_t step, const fp_t c, const fp_t k)
{
    return std::max(0.0, 1.0 - c * std::pow(step, k));
}

// the step a 10-iteration settler aiming at target, started from 1, returns after rounds
// iterations that all accept alike
fp_t settled_step(const fp_t target, const fp_t accept, const int rounds)
{
    step_size_settler_t settler(target, 10);
    settler.start(1.0);
    fp_t step = 1.0;
    for (int i = 0; i < rounds; ++i) {
        step = settler.learn(accept);
    }
    return step;
}

}  // namespace

TEST(StepSizeSettler, LandsOnTheTargetForEveryPowerLaw)
{
    for (const fp_t k : {2.0, 3.0, 4.0, 5.0}) {
        const fp_t c = 0.05;
        step_size_settler_t settler(0.8, 60);
        fp_t step = 1.6;  // where dual averaging left it
        settler.start(step);
        for (int i = 0; i < 60; ++i) {
            step = settler.learn(acceptance(step, c, k));
        }
        EXPECT_NEAR(acceptance(step, c, k), 0.8, 1e-6) << "power " << k;
    }
}

TEST(StepSizeSettler, CorrectionsAreBounded)
{
    // an acceptance of 0 against a target of 0.99 asks for a far smaller step; a stage may halve
    // it at most
    EXPECT_DOUBLE_EQ(settled_step(0.99, 0.0, 5), 0.5);
}

TEST(StepSizeSettler, NeverEnlargesAStepThatDiverged)
{
    step_size_settler_t settler(0.8, 10);
    settler.start(1.0);
    fp_t step = 1.0;
    for (int i = 0; i < 10; ++i) {
        // accepting everything asks for a larger step, but one trajectory diverged
        step = settler.learn(0.99, i == 3);
    }
    EXPECT_LE(step, 1.0);
}

TEST(DualAveraging, ReachesTheTargetOnAPowerLaw)
{
    dual_averaging_t adapter(1.0, 0.8, 0.05, 10.0, 0.75);
    adapter.restart_near(1.0);
    fp_t step = 1.0;
    for (std::size_t m = 1; m <= 2000; ++m) {
        step = adapter.learn(m, acceptance(step, 0.05, 4.0));
    }
    EXPECT_NEAR(acceptance(adapter.finish(), 0.05, 4.0), 0.8, 0.02);
}

TEST(DualAveraging, RescaleMovesTheIteratesByTheFactorAndKeepsTheGain)
{
    // two runs on power laws whose right steps differ by a factor of 8: the second, rescaled by
    // that factor after 300 iterations of the first law, continues as the first does on its own
    // law (same acceptances from then on), instead of starting over
    const fp_t factor = 8.0;
    dual_averaging_t plain(1.0, 0.8, 0.1, 10.0, 0.75), moved(1.0, 0.8, 0.1, 10.0, 0.75);
    plain.restart_near(1.0);
    moved.restart_near(1.0);
    fp_t step_plain = 1.0, step_moved = 1.0;
    for (std::size_t m = 1; m <= 300; ++m) {
        step_plain = plain.learn(m, acceptance(step_plain, 0.05, 4.0));
        step_moved = moved.learn(m, acceptance(step_moved, 0.05, 4.0));
    }
    moved.rescale(factor);
    EXPECT_NEAR(moved.finish(), factor * plain.finish(), 1e-12 * factor * plain.finish());
    step_moved *= factor;
    const fp_t c_moved = 0.05 / std::pow(factor, 4.0);  // the same acceptance at 8 times the step
    for (std::size_t m = 301; m <= 320; ++m) {
        step_plain = plain.learn(m, acceptance(step_plain, 0.05, 4.0));
        step_moved = moved.learn(m, acceptance(step_moved, c_moved, 4.0));
        EXPECT_NEAR(step_moved / step_plain, factor, 1e-9 * factor) << "iteration " << m;
    }
}

TEST(StepSizeSettler, AFlatPairOfAcceptancesEnlargesByATenthAtMost)
{
    // acceptances that do not fall as the step grows fit no plausible power law: the line
    // through them would extrapolate far, so the final step grows by a tenth at most
    EXPECT_LE(settled_step(0.8, 0.9, 10), 1.1 * std::pow(1.0 / 0.5, 1.0 / 3.0) * (1.0 + 1e-12));
}
