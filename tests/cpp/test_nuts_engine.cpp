// The several-chain NUTS engine: the tree on a tiny target, one target call per leapfrog step,
// warm-up, the step size it delivers, failures, and the engine sampling the right distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "mcmc/mcmc.hpp"
#include "stats/rnorm_ziggurat.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::run_out;
using orvik_test::vec;

namespace {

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

// A chain of tune + draws iterations on N(0, diag(var)) from start: its rows and its end state.
struct gaussian_run_t {
    run_out o;
    nuts_chain_state_t state;
};

gaussian_run_t run_gaussian(const ColVec_t& var, const nuts_metric_t metric, const std::size_t tune,
                            const std::size_t draws, const std::uint64_t seed, const ColVec_t& start)
{
    std::size_t calls = 0;
    const fused_target_fn_t target = counted_gaussian{var, &calls};
    nuts_engine_settings_t settings;
    settings.n_tune = tune;
    settings.n_draws = draws;
    settings.metric = metric;
    gaussian_run_t run;
    run.state.rand_engine.seed(seed);
    run.state.position = start;
    std::size_t completed = 0;
    run_nuts_chain(target, nullptr, settings, run.state, run.o.buffers(tune + draws, static_cast<std::size_t>(start.size())),
                   completed);
    return run;
}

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

        // the engine's momentum, then the direction
        rand_engine_t e(seed);
        ColVec_t momentum(1);
        pelk::stats::rnorm_ziggurat_inplace(e, momentum);
        const double p0 = momentum(0);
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

// Rows handed over a block at a time are the rows written when the buffers hold the whole run, in
// order, with a shorter last block; the draws do not depend on the block size.
TEST(NutsEngine, RowsInBlocksAreTheRowsOfTheWholeRun)
{
    std::size_t calls = 0;
    const fused_target_fn_t target = counted_gaussian{vec({1.0, 4.0, 9.0}), &calls};
    nuts_engine_settings_t settings;
    settings.n_tune = 40;
    settings.n_draws = 70;
    auto start = [] {
        nuts_chain_state_t state;
        state.position = vec({0.1, 0.2, 0.3});
        state.step_size = 0.5;
        return state;
    };
    run_out whole;
    nuts_chain_state_t state = start();
    std::size_t completed = 0;
    nuts_chain_buffers_t all = whole.buffers(70, 3);
    all.first_row = 40;
    run_nuts_chain(target, nullptr, settings, state, all, completed);

    run_out block;
    nuts_chain_buffers_t out = block.buffers(16, 3);
    out.first_row = 40;
    out.block_rows = 16;
    std::vector<double> positions, lp;
    std::vector<std::size_t> firsts, sizes;
    out.flush = [&](const std::size_t first, const std::size_t n) {
        firsts.push_back(first);
        sizes.push_back(n);
        const std::size_t at = first % 16;
        positions.insert(positions.end(), block.positions.begin() + static_cast<std::ptrdiff_t>(3 * at),
                         block.positions.begin() + static_cast<std::ptrdiff_t>(3 * (at + n)));
        lp.insert(lp.end(), block.lp.begin() + static_cast<std::ptrdiff_t>(at),
                  block.lp.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    nuts_chain_state_t blocked = start();
    run_nuts_chain(target, nullptr, settings, blocked, out, completed);
    EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 16, 32, 48, 64}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 16, 16, 6}));
    EXPECT_EQ(positions, whole.positions);
    EXPECT_EQ(lp, whole.lp);
    EXPECT_EQ(blocked.position, state.position);
}

TEST(NutsEngine, WarmupLearnsTheVariancesAndSamplesTheTarget)
{
    const ColVec_t var = vec({0.01, 1.0, 25.0, 400.0});
    for (const nuts_metric_t metric : {nuts_metric_t::diag, nuts_metric_t::diag_grad, nuts_metric_t::low_rank,
                                       nuts_metric_t::dense, nuts_metric_t::automatic}) {
        const auto [o, state] = run_gaussian(var, metric, 1000, 4000, 17, vec({0.05, 0.5, 1.0, 2.0}));
        const ColVec_t learned = state.metric.inverse_mass().diagonal();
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

TEST(NutsEngine, ManyCoordinatesAreSampledInEveryBlockOfTheSweeps)
{
    // the leapfrog and the U-turn test sweep the coordinates a block at a time: 1,300 of them span
    // whole blocks and a remainder, and every coordinate, the last included, must move as it should
    const Eigen::Index n = 1300;
    ColVec_t var(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        var(i) = std::pow(10.0, -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1));
    }
    for (const nuts_metric_t metric : {nuts_metric_t::identity, nuts_metric_t::diag}) {
        const auto run = run_gaussian(var, metric, 400, 600, 5, ColVec_t::Constant(n, 0.1));
        const run_out& o = run.o;
        // per block of coordinates, the mean over its coordinates of the draws' variance / the target's
        for (const auto& [lo, hi] : {std::pair<Eigen::Index, Eigen::Index>{0, 512}, {512, 1024}, {1024, n}}) {
            double ratio = 0.0;
            for (Eigen::Index i = lo; i < hi; ++i) {
                double sum = 0.0, squares = 0.0;
                for (std::size_t r = 400; r < 1000; ++r) {
                    const double x = o.positions[r * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)];
                    sum += x;
                    squares += x * x;
                }
                const double mean = sum / 600.0;
                ratio += (squares / 600.0 - mean * mean) / var(i);
            }
            ratio /= static_cast<double>(hi - lo);
            // the average of hundreds of coordinates' ratios: within a few percent of 1
            EXPECT_NEAR(ratio, 1.0, 0.12) << "metric " << static_cast<int>(metric) << " coordinates " << lo << ".." << hi;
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

TEST(NutsEngine, AutomaticMetricLearnsACorrelationAndDeliversTheTargetAcceptance)
{
    // correlation 0.999: the diagonal alone needs long trajectories, a rank-one correction few
    std::size_t calls = 0;
    Mat_t cov(2, 2);
    cov << 1.0, 0.999, 0.999, 1.0;
    const Mat_t prec = orvik_test::inverse(cov);
    const fused_target_fn_t target = [&](const ColVec_t& x, ColVec_t& g, void*) {
        ++calls;
        g = -prec * x;
        return 0.5 * x.dot(g);
    };
    nuts_engine_settings_t settings;
    settings.n_tune = 1000;
    settings.n_draws = 4000;
    settings.metric = nuts_metric_t::automatic;
    nuts_chain_state_t state;
    state.rand_engine.seed(3);
    state.position = vec({0.5, 0.4});
    run_out o;
    std::size_t completed = 0;
    run_nuts_chain(target, nullptr, settings, state, o.buffers(5000, 2), completed);
    EXPECT_NE(state.metric.kind(), metric_kind_t::diag) << state.metric_reason;
    EXPECT_FALSE(state.metric_reason.empty());
    double accept = 0.0, steps = 0.0;
    for (std::size_t r = 1000; r < 5000; ++r) {
        accept += o.accept[r] / 4000.0;
        steps += static_cast<double>(o.steps[r]) / 4000.0;
    }
    EXPECT_NEAR(accept, 0.8, 0.06);
    EXPECT_LT(steps, 8.0) << "the diagonal alone needs about 60";
}

TEST(NutsEngine, InfiniteOrNanLogDensitiesAreFailedPoints)
{
    // a normal whose log density is +inf (or NaN) from 1 on: those points are divergent and never
    // drawn; the run ends and the draws below 1 follow the truncated normal
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        const fused_target_fn_t target = [bad](const ColVec_t& x, ColVec_t& g, void*) {
            g = -x;
            return x(0) >= 1.0 ? bad : -0.5 * x(0) * x(0);
        };
        nuts_engine_settings_t settings;
        settings.n_tune = 300;
        settings.n_draws = 3000;
        nuts_chain_state_t state;
        state.rand_engine.seed(21);
        state.position = vec({0.0});
        run_out o;
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, state, o.buffers(3300, 1), completed);
        int divergent = 0;
        double below = 0.0;
        for (std::size_t r = 300; r < 3300; ++r) {
            EXPECT_LT(o.positions[r], 1.0);
            EXPECT_TRUE(std::isfinite(o.lp[r]));
            divergent += o.div[r];
            below += o.positions[r] < 0.0 ? 1.0 / 3000.0 : 0.0;
        }
        EXPECT_GT(divergent, 0);
        // P(X < 0 | X < 1) = 0.5 / 0.8413
        EXPECT_NEAR(below, 0.5943, 0.06);
    }
}

TEST(NutsEngine, EverySearchEndsOnTargetsWithoutScale)
{
    // flat, or finite only at the start: the run ends (an error or stuck draws), never hangs
    const std::vector<std::pair<const char*, fused_target_fn_t>> targets = {
        {"only the start", [](const ColVec_t& x, ColVec_t& g, void*) {
             g.setZero();
             return x(0) == 0.25 ? 0.0 : std::numeric_limits<double>::infinity();
         }},
        {"flat", [](const ColVec_t&, ColVec_t& g, void*) {
             g.setZero();
             return 0.0;
         }},
    };
    for (const auto& [name, target] : targets) {
        nuts_engine_settings_t settings;
        settings.n_tune = 100;
        settings.n_draws = 10;
        nuts_chain_state_t state;
        state.position = vec({0.25});
        run_out o;
        std::size_t completed = 0;
        try {
            run_nuts_chain(target, nullptr, settings, state, o.buffers(110, 1), completed);
        } catch (const std::runtime_error& err) {
            EXPECT_NE(std::string(err.what()).find("step-size search"), std::string::npos) << name;
        }
    }
}

TEST(NutsEngine, ABroadProperNormalIsSampled)
{
    // standard deviation 1e8: the step-size search is not bounded by an absolute size
    const double sd = 1e8;
    const fused_target_fn_t target = [sd](const ColVec_t& x, ColVec_t& g, void*) {
        g = -x / (sd * sd);
        return -0.5 * x.squaredNorm() / (sd * sd);
    };
    nuts_engine_settings_t settings;
    settings.n_tune = 500;
    settings.n_draws = 2000;
    nuts_chain_state_t state;
    state.position = vec({1.0});
    run_out o;
    std::size_t completed = 0;
    run_nuts_chain(target, nullptr, settings, state, o.buffers(2500, 1), completed);
    Eigen::VectorXd x(2000);
    for (Eigen::Index r = 0; r < 2000; ++r) {
        x(r) = o.positions[static_cast<std::size_t>(500 + r)];
    }
    const double s = std::sqrt((x.array() - x.mean()).square().mean());
    EXPECT_NEAR(s / sd, 1.0, 0.15);
}

TEST(NutsEngine, AStoredMetricOfAnotherSizeIsRefused)
{
    const fused_target_fn_t target = [](const ColVec_t& x, ColVec_t& g, void*) {
        g = -x;
        return -0.5 * x.squaredNorm();
    };
    nuts_engine_settings_t settings;
    settings.n_tune = 0;
    settings.n_draws = 5;
    nuts_chain_state_t state;
    state.position = vec({0.1, 0.2});
    state.metric = metric_t::diagonal(vec({1.0, 2.0, 3.0}));
    run_out o;
    std::size_t completed = 0;
    EXPECT_THROW(run_nuts_chain(target, nullptr, settings, state, o.buffers(5, 2), completed), std::invalid_argument);
}

TEST(NutsEngine, MiddleWarmupTrajectoriesStopOneDoublingBelowTheProbes)
{
    // steps in warm-up, and the deepest trees of the probes and of the others in the limited phase
    const auto run = [](const std::size_t probe_every) {
        std::size_t calls = 0;
        const fused_target_fn_t target = counted_gaussian{ColVec_t::Ones(20), &calls};
        nuts_engine_settings_t settings;
        settings.n_tune = 1000;
        settings.n_draws = 10;
        settings.metric = nuts_metric_t::diag;
        settings.custom_schedule = true;
        settings.schedule = warmup_schedule_t::standard(settings.n_tune);
        settings.schedule.probe_every = probe_every;
        nuts_chain_state_t state;
        state.rand_engine.seed(5);
        state.position = ColVec_t::Constant(20, 0.3);
        run_out o;
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, state, o.buffers(1010, 20), completed);
        std::int64_t warm_steps = 0, probe_depth = 0, other_depth = 0;
        for (std::size_t i = 0; i < 1000; ++i) {
            warm_steps += o.steps[i];
            if (i >= settings.schedule.updates.front() && i < settings.schedule.settle_from) {
                const bool probe = i == settings.schedule.updates.front() || (probe_every > 0 && i % probe_every == 0);
                (probe ? probe_depth : other_depth) = std::max(probe ? probe_depth : other_depth, o.depth[i]);
            }
        }
        return std::make_tuple(warm_steps, probe_depth, other_depth);
    };
    const auto [limited_steps, probe_depth, other_depth] = run(8);
    const auto full = run(0);
    EXPECT_LE(other_depth, probe_depth - 1);
    EXPECT_GE(std::get<2>(full), probe_depth) << "without probes every transition may run to full length";
    EXPECT_LT(limited_steps, 0.75 * static_cast<double>(std::get<0>(full)));
}

TEST(NutsEngine, TrajectoriesStayShortUntilTheWindowSpansEveryDirection)
{
    // 60 correlated coordinates (condition number 1e3): under the first metrics, estimated from
    // fewer pairs than span the space, full-length trajectories run deep; the window's pairs inform
    // the estimate whatever their length, so they are held at the early depth until an update whose
    // window spans every direction (two vectors per pair), and the window is not renewed before
    const Eigen::Index n = 60;
    Mat_t basis = Mat_t::Zero(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            basis(i, j) = std::cos(0.37 * static_cast<double>((i + 1) * (j + 2))) + (i == j ? 2.0 : 0.0);
        }
    }
    Mat_t q = basis.householderQr().householderQ();
    ColVec_t scales(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        scales(i) = std::pow(1e3, static_cast<double>(i) / static_cast<double>(n - 1) / 2.0);
    }
    const Mat_t prec = q * scales.cwiseInverse().cwiseAbs2().asDiagonal() * q.transpose();
    const fused_target_fn_t target = [&](const ColVec_t& x, ColVec_t& g, void*) {
        g = -prec * x;
        return 0.5 * x.dot(g);
    };
    // a chain of settings.n_tune + 10 iterations from 0.1 everywhere: its rows and end state
    const auto run = [&](nuts_engine_settings_t settings) {
        settings.n_draws = 10;
        gaussian_run_t r;
        r.state.rand_engine.seed(11);
        r.state.position = ColVec_t::Constant(n, 0.1);
        std::size_t completed = 0;
        run_nuts_chain(target, nullptr, settings, r.state, r.o.buffers(settings.n_tune + 10, static_cast<std::size_t>(n)),
                       completed);
        return r;
    };
    for (const auto metric : {nuts_metric_t::dense, nuts_metric_t::automatic}) {
        nuts_engine_settings_t settings;
        settings.n_tune = 400;
        settings.metric = metric;
        const warmup_schedule_t schedule = warmup_schedule_t::standard(settings.n_tune);
        std::size_t spanning = 0;  // the first update whose window holds n / 2 pairs
        for (const std::size_t u : schedule.updates) {
            if (spanning == 0 && 2 * (u - schedule.collect_from) >= static_cast<std::size_t>(n)) {
                spanning = u;
            }
        }
        ASSERT_GT(spanning, schedule.switches.front()) << "the window must outlive a switch";
        const gaussian_run_t r = run(settings);
        for (std::size_t i = 0; i < spanning; ++i) {
            EXPECT_LE(r.o.depth[i], static_cast<std::int64_t>(schedule.early_max_depth)) << "iteration " << i;
        }
        EXPECT_EQ(r.state.metric.kind(), metric_kind_t::dense) << r.state.metric_reason;
    }

    // a warm-up whose last update comes before its window spans: past that update trajectories
    // are no longer held (its full-length probes run as deep as the metric needs)
    nuts_engine_settings_t settings;
    settings.n_tune = 60;
    settings.metric = nuts_metric_t::dense;
    settings.custom_schedule = true;
    settings.schedule.n_tune = 60;
    settings.schedule.collect_from = 5;
    settings.schedule.updates = {15};
    settings.schedule.metric_end = 15;
    settings.schedule.settle_from = 60;
    const gaussian_run_t r = run(settings);
    std::int64_t deepest = 0;
    for (std::size_t i = settings.schedule.metric_end; i < settings.n_tune; ++i) {
        deepest = std::max(deepest, r.o.depth[i]);
    }
    EXPECT_GT(deepest, static_cast<std::int64_t>(settings.schedule.early_max_depth));
}
