// The several-chain NUTS engine: the tree on a tiny target, one target call per leapfrog step,
// the warm-up schedule, and the engine sampling the right distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::vec;

namespace {

struct run_out {
    std::vector<double> positions, lp, accept, step, energy;
    std::vector<std::int64_t> depth, steps;
    std::vector<std::uint8_t> div;
    nuts_chain_buffers_t buffers(std::size_t rows, std::size_t n)
    {
        positions.assign(rows * n, 0.0);
        lp.assign(rows, 0.0);
        accept.assign(rows, 0.0);
        step.assign(rows, 0.0);
        energy.assign(rows, 0.0);
        depth.assign(rows, 0);
        steps.assign(rows, 0);
        div.assign(rows, 0);
        return {positions.data(), lp.data(), accept.data(), step.data(), energy.data(), depth.data(), steps.data(),
                div.data()};
    }
};

// N(0, diag(var)), counting its calls
struct counted_gaussian {
    ColVec_t var;
    std::size_t* calls;
    fp_t operator()(const ColVec_t& x, ColVec_t& grad, void*) const
    {
        ++*calls;
        grad = -x.cwiseQuotient(var);
        return -0.5 * x.dot(x.cwiseQuotient(var));
    }
};

}  // namespace

TEST(NutsEngine, DepthOneTreeByHand)
{
    // one leapfrog step in a random direction, then the multinomial choice between the start and
    // the new point by their weights exp(-H)
    const double eps = 0.7, x0 = 0.9;
    std::size_t calls = 0;
    const fused_target_fn_t target = counted_gaussian{vec({1.0}), &calls};
    nuts_engine_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = 1;
    settings.max_tree_depth = 1;
    settings.metric = nuts_metric_t::identity;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        nuts_chain_state_t state;
        state.rand_engine.seed(seed);
        state.position = vec({x0});
        state.step_size = eps;
        run_out o;
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, state, o.buffers(1, 1), completed);

        // the engine's momentum: polar method, the second value of the first accepted pair
        rand_engine_t e(seed);
        double p0 = 0.0;
        for (;;) {
            const double u = 2.0 * pelk::stats::runif(e) - 1.0;
            const double v = 2.0 * pelk::stats::runif(e) - 1.0;
            const double r2 = u * u + v * v;
            if (r2 > 1.0 || r2 == 0.0) {
                continue;
            }
            p0 = v * std::sqrt(-2.0 * std::log(r2) / r2);
            break;
        }
        const double dir = pelk::stats::runif(e) > 0.5 ? 1.0 : -1.0;
        double p = p0 + 0.5 * dir * eps * (-x0);
        const double x1 = x0 + dir * eps * p;
        p += 0.5 * dir * eps * (-x1);
        const double H0 = 0.5 * x0 * x0 + 0.5 * p0 * p0;
        const double H1 = 0.5 * x1 * x1 + 0.5 * p * p;
        double expected = x0;
        if (H0 - H1 > 0.0 || pelk::stats::runif(e) < std::exp(H0 - H1)) {
            expected = x1;
        }
        EXPECT_NEAR(o.positions[0], expected, 1e-15) << seed;
        EXPECT_EQ(o.steps[0], 1);
        EXPECT_EQ(o.depth[0], 1);
        EXPECT_NEAR(o.accept[0], std::min(1.0, std::exp(H0 - H1)), 1e-15);
        EXPECT_EQ(state.rand_engine, e) << "the draws the tree makes, and no others";
    }
}

TEST(NutsEngine, OneTargetCallPerLeapfrogStep)
{
    std::size_t calls = 0;
    const fused_target_fn_t target = counted_gaussian{vec({1.0, 4.0, 9.0}), &calls};
    nuts_engine_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = 300;
    nuts_chain_state_t state;
    state.position = vec({0.1, 0.2, 0.3});
    state.step_size = 0.5;
    run_out o;
    std::size_t completed = 0;
    run_nuts_chain(target, nullptr, settings, state, o.buffers(300, 3), completed);
    std::int64_t steps = 0;
    for (const auto s : o.steps) {
        steps += s;
    }
    EXPECT_EQ(calls, static_cast<std::size_t>(steps) + 1);  // plus the start
    EXPECT_EQ(completed, 300u);
}

TEST(NutsEngine, WarmupWindowsDoubleAndFillTheSlowPhase)
{
    nuts_warmup_schedule_t s(1000);
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < 1000; ++i) {
        if (s.end_of_slow_window(i)) {
            ends.push_back(i + 1);
        }
    }
    EXPECT_EQ(ends, (std::vector<std::size_t>{100, 150, 250, 450, 950}));
    EXPECT_FALSE(s.in_slow_window(74));
    EXPECT_TRUE(s.in_slow_window(75));
    EXPECT_TRUE(s.in_slow_window(949));
    EXPECT_FALSE(s.in_slow_window(950));

    nuts_warmup_schedule_t short_run(100);  // 15 / 75 / 10
    std::vector<std::size_t> short_ends;
    for (std::size_t i = 0; i < 100; ++i) {
        if (short_run.end_of_slow_window(i)) {
            short_ends.push_back(i + 1);
        }
    }
    EXPECT_EQ(short_ends, (std::vector<std::size_t>{90}));
}

TEST(NutsEngine, WarmupLearnsTheVariancesAndSamplesTheTarget)
{
    const ColVec_t var = vec({0.01, 1.0, 25.0, 400.0});
    for (const nuts_metric_t metric : {nuts_metric_t::diag, nuts_metric_t::diag_grad, nuts_metric_t::dense}) {
        std::size_t calls = 0;
        const fused_target_fn_t target = counted_gaussian{var, &calls};
        nuts_engine_settings_t settings;
        settings.n_tune = 1000;
        settings.n_draws = 4000;
        settings.metric = metric;
        nuts_chain_state_t state;
        state.rand_engine.seed(17);
        state.position = vec({0.05, 0.5, 1.0, 2.0});
        run_out o;
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, state, o.buffers(5000, 4), completed);

        const ColVec_t learned =
            state.inv_metric_dense.size() > 0 ? ColVec_t(state.inv_metric_dense.diagonal()) : state.inv_metric_diag;
        ASSERT_EQ(learned.size(), 4);
        for (Eigen::Index i = 0; i < 4; ++i) {
            // within 30 %: the last window holds 500 autocorrelated draws
            EXPECT_NEAR(learned(i) / var(i), 1.0, 0.3) << "metric " << static_cast<int>(metric) << " coordinate " << i;
            Eigen::VectorXd x(4000);
            for (Eigen::Index r = 0; r < 4000; ++r) {
                x(r) = o.positions[static_cast<std::size_t>((1000 + r) * 4 + i)];
            }
            const auto [mean, mcse] = orvik_test::mean_and_mcse(x);
            EXPECT_LT(std::abs(mean), 4.5 * mcse + 1e-12) << i;
            const double sd = std::sqrt((x.array() - mean).square().mean());
            EXPECT_NEAR(sd / std::sqrt(var(i)), 1.0, 0.1) << i;
        }
    }
}

TEST(NutsEngine, FailedRunKeepsItsFinishedRowsAndLeavesTheState)
{
    std::size_t calls = 0;
    const counted_gaussian gauss{vec({1.0}), &calls};
    const fused_target_fn_t target = [&](const ColVec_t& x, ColVec_t& g, void* d) {
        if (calls > 200) {
            throw std::runtime_error("stop");
        }
        return gauss(x, g, d);
    };
    nuts_engine_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = 1000;
    nuts_chain_state_t state;
    state.position = vec({0.3});
    state.step_size = 0.8;
    const nuts_chain_state_t before = state;
    run_out o;
    std::size_t completed = 0;
    EXPECT_THROW(run_nuts_chain(target, nullptr, settings, state, o.buffers(1000, 1), completed), std::runtime_error);
    EXPECT_GT(completed, 10u);
    EXPECT_LT(completed, 1000u);
    EXPECT_EQ(state.rand_engine, before.rand_engine);
    EXPECT_EQ(state.position, before.position);
}
