// The specified NUTS: tree, step-size search, adaptation and the distribution it samples.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::call_record;
using orvik_test::gaussian_target;
using orvik_test::outputs_between;
using orvik_test::inf;
using orvik_test::vec;

namespace {


// Integrator stand-in for the step-size search: moves coordinate 0 to the step size it is given.
const internal::nuts_leap_frog_fn_t position_is_step = [](double step, uint_t, ColVec_t& draw, ColVec_t&, void*) {
    draw(0) = step;
};

// The start is 0, where the density is 0, and position_is_step leaves the zero momentum alone. The
// log acceptance ratio of a trial step s is therefore log_density_at_step(s) itself, so a test can
// script the search's path through a function of the step size.
double search(std::function<double(double)> log_density_at_step, double start)
{
    const grad_target_fn_t box = [&](const ColVec_t& x, ColVec_t*, void*) {
        return x(0) == 0.0 ? 0.0 : log_density_at_step(x(0));
    };
    return internal::nuts_find_initial_step_size(vec({0.0}), vec({0.0}), Mat_t::Identity(1, 1), box, position_is_step,
                                                 nullptr, start);
}

// Receives the output arguments of nuts_build_tree. The counters start at zero so that a value a
// test reads was set by the call and is not left over from uninitialised memory.
struct tree_out {
    ColVec_t draw, pos, neg, mpos, mneg;
    std::size_t n = 0, s = 0, n_alpha = 0;
    double alpha = 0.0;
};

// Builds a subtree on a real Gaussian target with the run's integrator.
tree_out build(const grad_target_fn_t& target, std::size_t depth, double step, double log_rand_val,
               rand_engine_t& engine, const ColVec_t& x, const ColVec_t& p)
{
    // The identity serves both as the matrix handed to the tree and as the source of the
    // integrator's mass. This is what makes p.dot(p) / 2 below the matching kinetic energy;
    // another matrix would need K0 changed with it.
    const Mat_t I = Mat_t::Identity(x.size(), x.size());
    const internal::mass_matrix_t mass(I, x.size());
    const internal::leapfrog_t leap_frog(
        internal::make_mntm_update_fn(target, false, ColVecInt_t(), ColVec_t(), ColVec_t()), mass);
    const grad_target_fn_t box = internal::make_box_log_kernel(target, false, ColVecInt_t(), ColVec_t(), ColVec_t());
    // This evaluates the target once, without a gradient, before the tree starts. A test that
    // counts target calls has to include it.
    const double U0 = -box(x, nullptr, nullptr);
    const double K0 = p.dot(p) / 2.0;
    tree_out o;
    internal::nuts_build_tree(1, step, log_rand_val, U0, K0, x, p, I, box, leap_frog, depth, o.draw, o.pos, o.neg,
                              o.mpos, o.mneg, o.n, o.s, o.alpha, o.n_alpha, engine, nullptr);
    return o;
}

// The fixed default seed gives two settings objects the same engine state, which the tests that
// compare whole runs for equality rely on.
algo_settings_t nuts_settings(std::size_t burnin, std::size_t keep, std::size_t adapt, std::uint64_t seed = 8)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.nuts_settings.n_burnin_draws = burnin;
    s.nuts_settings.n_keep_draws = keep;
    s.nuts_settings.n_adapt_draws = adapt;
    s.nuts_settings.target_accept_rate = 0.651;
    return s;
}

}  // namespace

// From 1 the first case passes 2 and 4, where the log ratio is still 0, and stops at 8, the first
// step above 4. The last case goes 1, 0.5, 0.25 and stops at the first step below 0.3. The middle
// value is log(1/2), the threshold itself, so neither direction applies.
TEST(NutsInitialStepSize, ThreeOutcomes)
{
    // ratio above one half at first: doubles until it falls below
    EXPECT_NEAR(search([](double s) { return s <= 4.0 ? 0.0 : -10.0; }, 1.0), 8.0, 1e-12);
    // exactly one half: the input comes back unchanged
    EXPECT_EQ(search([](double) { return -0.6931471805599453; }, 1.0), 1.0);
    // below one half: halves until it rises above
    EXPECT_NEAR(search([](double s) { return s >= 0.3 ? -5.0 : 0.0; }, 1.0), 0.25, 1e-15);
}

TEST(NutsInitialStepSize, EndsWithAnErrorOnFlatAndNoisyTargets)
{
    // flat: every trial has dH = 0, so the step size would double for ever
    const grad_target_fn_t flat = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        return 0.0;
    };
    // noisy: after the first evaluation the value drops by far more than log 2 wherever it is taken
    std::size_t calls = 0;
    // Only calls without a gradient are counted, so gradient evaluations do not use up the single
    // good value. The counter is captured by reference because the target is copied into
    // search_case and on into std::function, and all copies must share one count.
    const grad_target_fn_t noisy = [&calls](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
            return 0.0;
        }
        return ++calls == 1 ? 0.0 : -50.0;
    };
    struct search_case {
        grad_target_fn_t target;
        const char* message;
    };
    // Each message belongs to one direction of the search: the flat target keeps the ratio at 1
    // and drives the step up, the noisy one keeps it near exp(-50) and drives the step down.
    for (const search_case& c : {search_case{flat, "grew past"}, search_case{noisy, "shrank to zero"}}) {
        algo_settings_t s = nuts_settings(0, 3, 1);
        Mat_t draws;
        try {
            nuts(vec({0.0, 0.0}), c.target, draws, nullptr, s);
            ADD_FAILURE() << "the search should have given up";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(NutsTree, DepthZeroIsOneStepWithoutRandomDraws)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    rand_engine_t engine(1);
    const rand_engine_t before = engine;
    const ColVec_t x = vec({0.5, 0.5});
    const ColVec_t p = vec({1.0, 0.0});
    const std::size_t calls_before = log.size();
    const tree_out o = build(target, 0, 0.1, -10.0, engine, x, p);
    // A single leaf leaves no choice between subtrees, so the engine must come back in the state
    // it was given.
    EXPECT_EQ(engine, before);
    EXPECT_EQ(o.n_alpha, 1u);
    EXPECT_EQ(o.n, 1u);
    EXPECT_EQ(o.s, 1u);
    // With one leaf, both ends of the trajectory and the proposal are the same point.
    EXPECT_EQ(o.pos, o.neg);
    EXPECT_EQ(o.draw, o.pos);
    EXPECT_EQ(log.size() - calls_before, 2u + 1u + 1u);  // two gradients, the box density, U0 in build()
    EXPECT_GT(o.alpha, 0.0);
    EXPECT_LE(o.alpha, 1.0);
}

TEST(NutsTree, FullSubtreeDrawsTwoToTheJMinusOneUniforms)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    for (std::size_t depth : {1u, 2u, 3u, 4u}) {
        rand_engine_t engine(9);
        const rand_engine_t before = engine;
        const tree_out o = build(target, depth, 0.01, -50.0, engine, vec({1.0, 0.0}), vec({0.0, 1.0}));
        EXPECT_EQ(o.s, 1u);
        EXPECT_EQ(o.n, std::size_t(1) << depth);
        EXPECT_EQ(o.n_alpha, std::size_t(1) << depth);
        // One uniform is drawn for each merge of two halves: depth 3 has 8 leaves and 4 + 2 + 1 =
        // 7 merges.
        EXPECT_EQ(outputs_between(before, engine), (std::size_t(1) << depth) - 1);
    }
}

TEST(NutsTree, SliceBoundaryAndDivergenceLimit)
{
    const internal::nuts_leap_frog_fn_t still = [](double, uint_t, ColVec_t&, ColVec_t&, void*) {};
    const double log_rand_val = -3.0;
    // The integrator does not move and the starting energies and the momentum are zero, so the
    // leaf's energy is just minus log_density. That places the leaf exactly on the boundaries
    // tested below.
    auto leaf = [&](double log_density) {
        const grad_target_fn_t box = [&](const ColVec_t&, ColVec_t*, void*) { return log_density; };
        rand_engine_t engine(1);
        tree_out o;
        internal::nuts_build_tree(1, 0.1, log_rand_val, 0.0, 0.0, vec({0.0}), vec({0.0}), Mat_t::Identity(1, 1), box,
                                  still, 0, o.draw, o.pos, o.neg, o.mpos, o.mneg, o.n, o.s, o.alpha, o.n_alpha, engine,
                                  nullptr);
        return o;
    };
    // Equality counts as on the slice, so the comparison must include the boundary.
    const tree_out on_slice = leaf(log_rand_val);
    EXPECT_EQ(on_slice.n, 1u);
    EXPECT_EQ(on_slice.s, 1u);
    // At -1003 the leaf lies exactly 1000 below the slice, and that already stops the tree: the
    // limit itself is excluded.
    const tree_out at_limit = leaf(log_rand_val - 1000.0);
    EXPECT_EQ(at_limit.n, 0u);
    EXPECT_EQ(at_limit.s, 0u);
    // Comparisons with NaN are false, so the NaN has to end up as a rejected, stopping leaf with
    // zero acceptance instead of spreading into alpha.
    const tree_out not_finite = leaf(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(not_finite.n, 0u);
    EXPECT_EQ(not_finite.s, 0u);
    EXPECT_EQ(not_finite.alpha, 0.0);
}

// Depth 1 would normally take two leaves and one uniform. Once the first leaf fails, the second
// must not be evaluated and no choice is made, hence one density call and an untouched engine.
TEST(NutsTree, DivergentFirstLeafStopsTheSubtree)
{
    int box_calls = 0;
    const internal::nuts_leap_frog_fn_t still = [](double, uint_t, ColVec_t&, ColVec_t&, void*) {};
    const grad_target_fn_t box = [&](const ColVec_t&, ColVec_t*, void*) {
        ++box_calls;
        return -inf;
    };
    rand_engine_t engine(1);
    const rand_engine_t before = engine;
    tree_out o;
    internal::nuts_build_tree(-1, 0.1, -1.0, 0.0, 0.0, vec({0.0}), vec({0.0}), Mat_t::Identity(1, 1), box, still, 1,
                              o.draw, o.pos, o.neg, o.mpos, o.mneg, o.n, o.s, o.alpha, o.n_alpha, engine, nullptr);
    EXPECT_EQ(box_calls, 1);
    EXPECT_EQ(o.s, 0u);
    EXPECT_EQ(o.n_alpha, 1u);
    EXPECT_EQ(engine, before);
}

TEST(Nuts, DivergenceInTheFirstDoublingRepeatsTheDraw)
{
    // without adaptation every iteration uses the given step size 1, far too large for this
    // narrow target: the first leaf diverges and the iteration keeps its draw
    const gaussian_target narrow{Mat_t::Identity(1, 1) * 1e8};
    // The standard deviation is 1e-4, and leapfrog is stable only up to twice that. From 1e-4 the
    // gradient is 1e4 in size, so one step of size 1 moves the position by about 5e3 and raises
    // the energy to around 1e15, far beyond the divergence limit of 1000.
    algo_settings_t s = nuts_settings(0, 20, 0);
    Mat_t draws;
    nuts(vec({1e-4}), narrow, draws, nullptr, s);
    for (Eigen::Index r = 1; r < draws.rows(); ++r) {
        EXPECT_EQ(draws(r, 0), draws(0, 0));
    }
    EXPECT_LE(s.nuts_settings.n_accept_draws, 1u);
}

TEST(Nuts, StepSizeWithoutAdaptationAndWithAdaptationLongerThanTheRun)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    algo_settings_t off = nuts_settings(0, 10, 0);
    off.nuts_settings.step_size = 0.3;
    Mat_t draws;
    nuts(vec({0.1, 0.2}), target, draws, nullptr, off);
    EXPECT_EQ(off.nuts_settings.step_size, 0.3);  // no search, no adaptation: the given value stays

    // The run has 10 + 20 = 30 iterations, so an adaptation of 300000 has to act like one of 30,
    // in the draws and in the final step size.
    algo_settings_t a = nuts_settings(10, 20, 30);
    algo_settings_t b = nuts_settings(10, 20, 300000);
    Mat_t da, db;
    nuts(vec({0.1, 0.2}), target, da, nullptr, a);
    nuts(vec({0.1, 0.2}), target, db, nullptr, b);
    EXPECT_EQ(da, db);
    EXPECT_EQ(a.nuts_settings.step_size, b.nuts_settings.step_size);
    // Without this check the equalities above would also hold if neither run had adapted at all.
    EXPECT_NE(a.nuts_settings.step_size, 1.0);
}

TEST(Nuts, WithoutAdaptationSamplesAtTheGivenStepSize)
{
    // precision diag(1, 100): step size 1 would freeze the chain, the given 0.15 samples it
    Mat_t precision = Mat_t::Zero(2, 2);
    precision(0, 0) = 1.0;
    precision(1, 1) = 100.0;
    const gaussian_target target{precision};
    // The narrow coordinate has standard deviation 0.1, which puts the leapfrog stability limit at
    // 0.2. The step 0.15 lies below it.
    algo_settings_t s = nuts_settings(0, 4000, 0);
    s.nuts_settings.step_size = 0.15;
    s.rand_engine.seed(5);
    Mat_t draws;
    nuts(vec({0.5, 0.05}), target, draws, nullptr, s);
    EXPECT_EQ(s.nuts_settings.step_size, 0.15);
    const ColVec_t sd = ((draws.rowwise() - draws.colwise().mean()).array().square().colwise().mean()).sqrt();
    EXPECT_NEAR(sd(0), 1.0, 0.1);
    EXPECT_NEAR(sd(1), 0.1, 0.01);
}

TEST(Nuts, SuccessiveRunsContinueTheStream)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    algo_settings_t s = nuts_settings(0, 15, 15);
    const rand_engine_t start_engine = s.rand_engine;
    Mat_t first, second;
    nuts(vec({0.1, 0.2}), target, first, nullptr, s);
    EXPECT_NE(s.rand_engine, start_engine);
    const double left = s.nuts_settings.step_size;

    // the second run's search starts from the step size the first one left
    algo_settings_t replay = s;
    // The run overwrites the engine and the step size in s, so replay has to be copied before this
    // call.
    nuts(vec({0.1, 0.2}), target, second, nullptr, s);
    EXPECT_NE(first, second);

    // Only the engine state and the step size are carried over into new settings. Equal draws then
    // show that the second run depends on nothing else the first one left behind.
    algo_settings_t fresh = nuts_settings(0, 15, 15);
    fresh.rand_engine = replay.rand_engine;
    fresh.nuts_settings.step_size = left;
    Mat_t third;
    nuts(vec({0.1, 0.2}), target, third, nullptr, fresh);
    EXPECT_EQ(third, second);
}

TEST(Nuts, TreeDepthZeroKeepsAUsableStepSize)
{
    const gaussian_target target{Mat_t::Identity(1, 1)};
    // No tree is built at depth 0, so the five adaptation iterations have no trajectory to learn
    // from. The step size must still come out finite and positive, since a later run starts from
    // it.
    algo_settings_t s = nuts_settings(0, 10, 5);
    s.nuts_settings.max_tree_depth = 0;
    Mat_t draws;
    nuts(vec({0.7}), target, draws, nullptr, s);
    EXPECT_TRUE((draws.array() == 0.7).all());
    EXPECT_TRUE(std::isfinite(s.nuts_settings.step_size));
    EXPECT_GT(s.nuts_settings.step_size, 0.0);
    EXPECT_EQ(s.nuts_settings.n_accept_draws, 0u);
}

TEST(Nuts, DepthOneMakesOneLeapfrogStepPerIteration)
{
    std::vector<call_record> log;
    const gaussian_target target{Mat_t::Identity(2, 2), &log};
    algo_settings_t s = nuts_settings(0, 30, 0);
    s.nuts_settings.max_tree_depth = 1;
    Mat_t draws;

    // count the search's calls separately: a run with no iterations
    algo_settings_t empty = nuts_settings(0, 0, 0);
    // Clearing the log makes each count cover only the run since the previous call.
    const auto count_grads = [&] {
        std::size_t grads = 0;
        for (const call_record& c : log) {
            grads += c.with_grad ? 1 : 0;
        }
        log.clear();
        return grads;
    };
    nuts(vec({0.5, 0.5}), target, draws, nullptr, empty);
    const std::size_t search_grads = count_grads();

    nuts(vec({0.5, 0.5}), target, draws, nullptr, s);
    // A leapfrog step takes two gradients, one for each half update of the momentum, and depth 1
    // allows one step per iteration.
    EXPECT_EQ(count_grads(), search_grads + 30u * 2u);
}

TEST(Nuts, NaNStartIsNeverLeft)
{
    const ColVec_t x0 = vec({1.0});
    // Only the exact starting point is NaN; its gradient and the density elsewhere are those of a
    // standard normal. The integrator can therefore reach perfectly good points, and staying put
    // comes from the NaN starting energy alone.
    const grad_target_fn_t target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        return x == x0 ? std::numeric_limits<double>::quiet_NaN() : -0.5 * x.squaredNorm();
    };
    algo_settings_t s = nuts_settings(0, 10, 0);
    Mat_t draws;
    nuts(x0, target, draws, nullptr, s);
    EXPECT_TRUE((draws.array() == 1.0).all());
}
