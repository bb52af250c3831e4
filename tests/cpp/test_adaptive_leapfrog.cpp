// The within-orbit adaptive leapfrog: its macro step against its own reversal, the transition it
// makes where nothing is refined (the leapfrog's, bit for bit), its count of evaluations, and the
// engine sampling a funnel's known marginal with it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "mcmc/mcmc.hpp"
#include "stats/rnorm_ziggurat.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using namespace mcmc::internal;
using orvik_test::vec;

namespace adaptive_test {

// Neal's funnel in n dimensions: v ~ N(0, sd_v), x_i ~ N(0, exp(v / 2)); x[0] is v
constexpr fp_t sd_v = 1.5;

fp_t funnel_lp(const ColVec_t& x, ColVec_t& grad, void*)
{
    const Eigen::Index m = x.size() - 1;
    const fp_t v = x(0);
    const fp_t s2 = std::exp(v);
    const fp_t sq = x.tail(m).squaredNorm();
    grad.resize(x.size());
    grad(0) = -v / (sd_v * sd_v) + 0.5 * sq / s2 - 0.5 * static_cast<fp_t>(m);
    grad.tail(m) = -x.tail(m) / s2;
    return -0.5 * v * v / (sd_v * sd_v) - 0.5 * sq / s2 - 0.5 * static_cast<fp_t>(m) * v;
}

fp_t gaussian_3(const ColVec_t& x, ColVec_t& grad, void*)
{
    const ColVec_t var = vec({1.0, 4.0, 0.25});
    grad = -x.cwiseQuotient(var);
    return -0.5 * x.dot(x.cwiseQuotient(var));
}

phase_point_t point_at(const fused_target_fn_t& target, const ColVec_t& q, const ColVec_t& p)
{
    phase_point_t z{q, p, ColVec_t(q.size())};
    z.logp = target(z.q, z.grad, nullptr);
    return z;
}

fp_t energy(const metric_t& metric, const phase_point_t& z)
{
    return -z.logp + metric.kinetic(z.p);
}

}  // namespace adaptive_test

using namespace adaptive_test;

// A macro step the check calls reversible is undone by the macro step back from its end (the same
// number of micro steps, back to the start); one it calls irreversible is not: the step back
// chooses fewer micro steps. Both kinds occur on a funnel at a step too long for its neck.
TEST(AdaptiveLeapfrog, TheReversibilityCheckIsTheChoiceOfTheStepBack)
{
    const fused_target_fn_t target = funnel_lp;
    const fused_leapfrog_t leapfrog(target, nullptr, 3);
    const metric_t metric = metric_t::identity(3);
    const step_refinement_t refinement{0.3, 8};
    macro_step_workspace_t w;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;  // test inputs only, not the engine's stream
    std::size_t reversible = 0, irreversible = 0, refined = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const fp_t v = 3.0 * normal(gen);
        const ColVec_t q = vec({v, std::exp(v / 2) * normal(gen), std::exp(v / 2) * normal(gen)});
        const ColVec_t p = vec({normal(gen), normal(gen), normal(gen)});
        const phase_point_t start = point_at(target, q, p);
        phase_point_t z = start;
        const macro_step_t forward = adaptive_macro_step(leapfrog, metric, z, energy(metric, z), 0.8, refinement, w);
        if (!std::isfinite(-z.logp + metric.kinetic(z.p)) || !z.q.allFinite()) {
            continue;  // a failed, divergent point: nothing to reverse
        }
        refined += forward.micro_steps > 1 ? 1 : 0;
        phase_point_t back = z;
        const macro_step_t backward = adaptive_macro_step(leapfrog, metric, back, energy(metric, back), -0.8, refinement, w);
        if (forward.reversible) {
            ++reversible;
            ASSERT_EQ(backward.micro_steps, forward.micro_steps) << "trial " << trial;
            EXPECT_LT((back.q - start.q).norm(), 1e-8 * (1.0 + start.q.norm())) << "trial " << trial;
            EXPECT_LT((back.p - start.p).norm(), 1e-8 * (1.0 + start.p.norm())) << "trial " << trial;
        } else {
            ++irreversible;
            EXPECT_LT(backward.micro_steps, forward.micro_steps) << "trial " << trial;
        }
    }
    EXPECT_GT(refined, 40u);
    EXPECT_GT(irreversible, 0u);
    EXPECT_GT(reversible, 200u);
}

// The trials and the check are counted: a step of l micro steps took at least l evaluations, and
// at l = 1 exactly one.
TEST(AdaptiveLeapfrog, EveryEvaluationIsCounted)
{
    std::size_t calls = 0;
    const fused_target_fn_t target = [&calls](const ColVec_t& x, ColVec_t& g, void* d) {
        ++calls;
        return funnel_lp(x, g, d);
    };
    const fused_leapfrog_t leapfrog(target, nullptr, 3);
    const metric_t metric = metric_t::identity(3);
    macro_step_workspace_t w;
    for (const fp_t v : {2.0, -4.0}) {
        phase_point_t z = point_at(target, vec({v, 0.3, -0.2}), vec({0.5, 1.0, -1.0}));
        calls = 0;
        const macro_step_t m = adaptive_macro_step(leapfrog, metric, z, energy(metric, z), 0.5, {0.3, 10}, w);
        EXPECT_EQ(m.gradients, calls);
        EXPECT_GE(m.gradients, m.micro_steps);
        if (m.micro_steps == 1) {
            EXPECT_EQ(m.gradients, 1u);
        }
    }
}

// Where no step needs refining the transition is the leapfrog's: the same draws, energies, steps
// and random stream, under an elementwise metric and under those whose velocity is a product.
TEST(AdaptiveLeapfrog, UnrefinedTransitionsAreTheLeapfrogsBitForBit)
{
    const fused_target_fn_t target = gaussian_3;
    const fused_leapfrog_t leapfrog(target, nullptr, 3);
    Mat_t u(3, 1);
    u << 0.6, 0.0, 0.8;
    Mat_t dense(3, 3);
    dense << 1.0, 0.3, 0.0, 0.3, 3.0, -0.4, 0.0, -0.4, 0.5;
    const metric_t metrics[] = {metric_t::diagonal(vec({1.0, 3.0, 0.5})),
                                metric_t::low_rank(vec({1.0, 3.0, 0.5}), u, vec({2.5})), metric_t::dense(dense)};
    for (const metric_t& metric : metrics) {
        proposal_t plain{vec({0.3, -1.0, 0.2}), ColVec_t(3)}, adaptive = plain;
        plain.logp = target(plain.q, plain.grad, nullptr);
        adaptive.logp = plain.logp;
        adaptive.grad = plain.grad;
        rand_engine_t rng_plain(11), rng_adaptive(11);
        chain_workspace_t w_plain(3, 10), w_adaptive(3, 10);
        transition_limits_t off, on;
        on.adaptive = true;
        on.refinement.max_energy_range = 1e300;
        for (int i = 0; i < 300; ++i) {
            const transition_t a = nuts_transition(plain, leapfrog, metric, rng_plain, 0.6, off, w_plain);
            const transition_t b = nuts_transition(adaptive, leapfrog, metric, rng_adaptive, 0.6, on, w_adaptive);
            ASSERT_EQ(plain.q, adaptive.q) << metric_kind_name(metric.kind()) << " iteration " << i;
            ASSERT_EQ(a.energy, b.energy);
            ASSERT_EQ(a.acceptance_rate, b.acceptance_rate);
            ASSERT_EQ(a.n_steps, b.n_steps);
            ASSERT_EQ(a.tree_depth, b.tree_depth);
            ASSERT_EQ(b.refined, 0u);
            ASSERT_EQ(b.macro_steps, b.n_steps);
        }
        EXPECT_EQ(rng_plain(), rng_adaptive());
    }
}

// Exactness where refinement is common: the adaptive leapfrog with a tight energy range (an eighth
// of the steps refined, some orbits ended by the check) samples the funnel's v ~ N(0, 1.5): its
// mean and its 5 % tail, within Monte Carlo error pooled over seeds.
TEST(AdaptiveLeapfrog, TheEngineSamplesTheFunnelsKnownMarginal)
{
    const fused_target_fn_t target = funnel_lp;
    const std::size_t draws = 3000;
    const fp_t q05 = -1.6448536269514722 * sd_v;
    fp_t sum_mean = 0.0, sum_var_mean = 0.0, sum_tail = 0.0, sum_var_tail = 0.0;
    std::size_t refined = 0, macro = 0;
    const int seeds = 4;
    for (int seed = 1; seed <= seeds; ++seed) {
        nuts_engine_settings_t settings;
        settings.n_tune = 500;
        settings.n_draws = draws;
        settings.integrator = nuts_integrator_t::adaptive;
        settings.refinement.max_energy_range = 0.1;
        nuts_chain_state_t state;
        state.rand_engine.seed(static_cast<std::uint64_t>(seed));
        state.position = vec({0.1, 0.2, -0.1, 0.3});
        orvik_test::run_out rows;
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, state, rows.buffers(settings.n_tune + draws, 4), completed);
        ASSERT_EQ(state.integrator, nuts_integrator_t::adaptive);
        refined += state.refined_steps;
        macro += state.macro_steps;
        Eigen::VectorXd v(draws), below(draws);
        for (std::size_t r = 0; r < draws; ++r) {
            v(static_cast<Eigen::Index>(r)) = rows.positions[(settings.n_tune + r) * 4];
            below(static_cast<Eigen::Index>(r)) = v(static_cast<Eigen::Index>(r)) < q05 ? 1.0 : 0.0;
        }
        const auto [mean, mcse] = orvik_test::mean_and_mcse(v);
        const auto [tail, tail_mcse] = orvik_test::mean_and_mcse(below);
        sum_mean += mean;
        sum_var_mean += mcse * mcse;
        sum_tail += tail;
        sum_var_tail += std::max(tail_mcse * tail_mcse, 0.05 * 0.95 / static_cast<fp_t>(draws));
    }
    EXPECT_GT(refined, macro / 20) << "the test must exercise refined steps";
    const fp_t k = seeds;
    EXPECT_LT(std::abs(sum_mean / k), 4.0 * std::sqrt(sum_var_mean) / k);
    EXPECT_LT(std::abs(sum_tail / k - 0.05), 4.0 * std::sqrt(sum_var_tail) / k);
}
