// The step-size adapters: dual averaging's course towards the target, and the settler that lands
// the final step size on the target whatever power law links acceptance and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mcmc/mcmc.hpp"
#include "mcmc/step_size_adaptation.hpp"

using mcmc::fp_t;
using mcmc::internal::dual_averaging_t;
using mcmc::internal::step_size_settler_t;

namespace {

// a noise-free acceptance statistic: 1 - accept = c step^k
fp_t acceptance(const fp_t step, const fp_t c, const fp_t k)
{
    return std::max(0.0, 1.0 - c * std::pow(step, k));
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
    step_size_settler_t settler(0.99, 10);
    settler.start(1.0);
    fp_t step = 1.0;
    for (int i = 0; i < 5; ++i) {
        step = settler.learn(0.0);
    }
    EXPECT_DOUBLE_EQ(step, 0.5);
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
