// AutoMALA: its stream, step-size search, bounds refusal and the distribution it samples.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::gaussian_target;
using orvik_test::vec;

namespace {

// A leapfrog stand-in whose log acceptance ratio is ell(eps): it returns the momentum unchanged
// (so the kinetic terms cancel) and the log density logp + ell(eps).
struct scripted_leap_frog {
    std::function<double(double)> ell;
    double logp;
    // Not owned. It receives each tried step in call order; the const call operator may append
    // because only the pointer is const, not the vector behind it.
    std::vector<double>* steps;

    internal::leap_frog_result_t operator()(const ColVec_t& x, void*, const ColVec_t& p, const Mat_t&,
                                            double eps) const
    {
        steps->push_back(eps);
        return internal::leap_frog_result_t{x, p, logp + ell(eps)};
    }
};

// Keeps the tried steps beside the result, so a test can check the search's path as well as where
// it ended.
struct search_result {
    double eps;
    std::int64_t j;
    std::vector<double> steps;
};

// Runs the search in one dimension with unit mass. The starting log density is 0 and the momentum
// never changes, so the log ratio the search sees is ell(eps), which it compares with log a and
// log b.
search_result run_search(std::function<double(double)> ell, double a, double b, double eps_init)
{
    search_result r;
    const double logp = 0.0;
    // The fake writes into r.steps through a pointer, so r must exist before it and stay in place
    // until the search returns.
    const scripted_leap_frog fake{std::move(ell), logp, &r.steps};
    const Mat_t M = Mat_t::Identity(1, 1);
    const auto out = internal::automala_select_step_size(fake, vec({0.0}), vec({0.5}), a, b, eps_init, logp, nullptr,
                                                         M, internal::momentum_density_t(M));
    r.eps = out.eps;
    r.j = out.j;
    return r;
}

// Two of these defaults are repeated by hand elsewhere and must change together: the window test
// builds an engine from seed 3, and the quartic test passes 0.8 as the initial step when it
// replays the searches.
algo_settings_t automala_settings(std::size_t burnin, std::size_t keep, std::size_t adapt, std::uint64_t seed = 3)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.automala_settings.n_burnin_draws = burnin;
    s.automala_settings.n_keep_draws = keep;
    s.automala_settings.n_adapt_draws = adapt;
    s.automala_settings.step_size = 0.8;
    return s;
}

// The variates of one iteration, drawn the way the sampler draws them.
struct iteration_variates {
    ColVec_t rand_vec;
    double a, b;
};

// Uses up n normals and then two uniforms, which are sorted so that a <= b. Tests also call it
// just to move an engine past an iteration, so the number and order of the draws must match the
// sampler's.
iteration_variates draw_iteration(rand_engine_t& e, Eigen::Index n)
{
    iteration_variates v{ColVec_t(n), 0, 0};
    pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n), e, v.rand_vec);
    const double u1 = pelk::stats::runif(e);
    const double u2 = pelk::stats::runif(e);
    v.a = std::min(u1, u2);
    v.b = std::max(u1, u2);
    return v;
}

}  // namespace

// log 0.5 lies between log 0.3 and log 0.7, so the first leapfrog step settles the search and the
// initial step size comes back untouched with exponent 0.
TEST(AutomalaSearch, InsideTheBandAtOnce)
{
    const auto r = run_search([](double) { return std::log(0.5); }, 0.3, 0.7, 0.8);
    EXPECT_EQ(r.eps, 0.8);
    EXPECT_EQ(r.j, 0);
    EXPECT_EQ(r.steps.size(), 1u);
}

TEST(AutomalaSearch, HalvingToANegativeExponent)
{
    // too poor until the step falls below 0.3
    const auto r = run_search([](double eps) { return eps >= 0.3 ? std::log(0.1) : std::log(0.5); }, 0.3, 0.7, 1.0);
    // Steps 1.0 and 0.5 give a ratio of 0.1, below a; 0.25 gives 0.5, which ends the halving. Two
    // halvings make j = -2, as 0.25 = 1.0 * 2^-2.
    EXPECT_EQ(r.eps, 0.25);
    EXPECT_EQ(r.j, -2);
    EXPECT_EQ(r.steps, (std::vector<double>{1.0, 0.5, 0.25}));
}

TEST(AutomalaSearch, DoublingThatStopsAtItsFirstDoublingRecomputesTheStep)
{
    // Step 1.0 gives 0.9, above b, so the search doubles; 2.0 gives 0.5, below b, so it goes back
    // one step. The leapfrog state at hand then belongs to 2.0, hence the second call at 1.0.
    const auto r = run_search([](double eps) { return eps <= 1.0 ? std::log(0.9) : std::log(0.5); }, 0.3, 0.7, 1.0);
    EXPECT_EQ(r.eps, 1.0);
    EXPECT_EQ(r.j, 0);
    EXPECT_EQ(r.steps, (std::vector<double>{1.0, 2.0, 1.0}));
}

TEST(AutomalaSearch, DoublingKeepsTheLargestGoodStep)
{
    // From 0.5 the steps 1.0, 2.0 and 4.0 are still good and 8.0 is not. The result is 4.0 = 0.5 *
    // 2^3, so j = 3, and the last recorded step is the recomputation at 4.0.
    const auto r = run_search([](double eps) { return eps <= 4.0 ? std::log(0.9) : std::log(0.5); }, 0.3, 0.7, 0.5);
    EXPECT_EQ(r.eps, 4.0);
    EXPECT_EQ(r.j, 3);
    EXPECT_EQ(r.steps.back(), 4.0);
}

TEST(AutomalaSearch, ClassificationBoundariesAndNaN)
{
    // ell equal to log b doubles; ell equal to log a halves
    EXPECT_EQ(run_search([](double eps) { return eps <= 1.0 ? std::log(0.7) : std::log(0.5); }, 0.3, 0.7, 1.0).steps.size(), 3u);
    // At 1.0 the ratio equals a, which counts as too poor; one halving to 0.5 brings it to 0.5, so
    // j = -1. In the doubling case above, the three steps are 1.0, 2.0 and 1.0 again.
    EXPECT_EQ(run_search([](double eps) { return eps >= 1.0 ? std::log(0.3) : std::log(0.5); }, 0.3, 0.7, 1.0).j, -1);
    // NaN at the first step: delta 0
    const auto r = run_search([](double) { return std::numeric_limits<double>::quiet_NaN(); }, 0.3, 0.7, 1.0);
    // NaN is neither at or above log b nor at or below log a, so the search takes the first step
    // as it stands.
    EXPECT_EQ(r.j, 0);
    EXPECT_EQ(r.steps.size(), 1u);
}

TEST(AutomalaSearch, DegenerateTargetsEndQuickly)
{
    // constant log density: every doubled step is good; the search stops with an error once the
    // step would overflow
    std::vector<double> steps;
    const scripted_leap_frog flat{[](double) { return 0.0; }, 0.0, &steps};
    EXPECT_THROW(internal::automala_select_step_size(flat, vec({0.0}), vec({0.5}), 0.3, 0.7, 1.0, 0.0, nullptr,
                                                     Mat_t::Identity(1, 1), internal::momentum_density_t(Mat_t::Identity(1, 1))),
                 std::runtime_error);
    // Doubling from 1.0 can reach 2^1023 before a double overflows, which makes at most 1024
    // leapfrog calls.
    EXPECT_LT(steps.size(), 1100u);
    // The overflow has to be noticed before the leapfrog is called, so an infinite step never
    // reaches it.
    EXPECT_TRUE(std::isfinite(steps.back()));

    // a step size that is not positive cannot be doubled
    steps.clear();
    // Zero doubled is still zero, so without the error a target that always looks good would keep
    // the search doubling forever. One leapfrog call is enough to find that out.
    EXPECT_THROW(internal::automala_select_step_size(flat, vec({0.0}), vec({0.5}), 0.3, 0.7, 0.0, 0.0, nullptr,
                                                     Mat_t::Identity(1, 1), internal::momentum_density_t(Mat_t::Identity(1, 1))),
                 std::runtime_error);
    EXPECT_EQ(steps.size(), 1u);

    // poor at the start and NaN after: the halving ends at a zero step
    const auto down = run_search(
        [](double eps) { return eps == 1.0 ? std::log(0.1) : std::numeric_limits<double>::quiet_NaN(); }, 0.3, 0.7, 1.0);
    // NaN does not count as a recovery, so the halving runs on through the subnormal numbers. The
    // smallest of them is 2^-1074, and halving that rounds to 0, which puts j below -1000 while
    // the number of steps stays bounded.
    EXPECT_EQ(down.eps, 0.0);
    EXPECT_LT(down.j, -1000);
    EXPECT_LT(down.steps.size(), 1200u);
}

TEST(Automala, ConstantTargetEndsWithAClearError)
{
    // With a zero gradient the momentum never changes, so the acceptance ratio is 1 at every step
    // size and the search doubles until it throws.
    const grad_target_fn_t flat = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        return 0.0;
    };
    algo_settings_t s = automala_settings(0, 5, 0);
    s.automala_settings.n_accept_draws = 3;
    Mat_t draws;
    EXPECT_THROW(automala(vec({0.0, 0.0}), flat, draws, nullptr, s), std::runtime_error);
    // A run that throws leaves the caller's acceptance count as it was.
    EXPECT_EQ(s.automala_settings.n_accept_draws, 3u);
}

// Repeats the step by hand: half a momentum kick, a full position step, half a kick at the new
// point, then a sign flip. The flip makes the step its own inverse up to rounding, so the reverse
// search can start from the forward result directly. The comparisons are exact, so the order of
// operations matters.
TEST(Automala, LeapFrogWithIdentityFactor)
{
    const gaussian_target target{Mat_t::Identity(2, 2) * 2.0};
    const auto leap_frog = internal::make_automala_leap_frog(target, false, Mat_t::Identity(2, 2));
    const ColVec_t x = vec({1.0, -0.5});
    const ColVec_t p = vec({0.3, 0.2});
    const double eps = 0.1;
    const auto [x1, p1, logp] = leap_frog(x, nullptr, p, Mat_t::Identity(2, 2), eps);
    const ColVec_t ph = p + (0.5 * eps) * (-2.0 * x);
    const ColVec_t xe = x + eps * ph;
    const ColVec_t pe = ph + (0.5 * eps) * (-2.0 * xe);
    EXPECT_EQ(x1, xe);
    EXPECT_EQ(p1, -pe);
    // With precision 2I the log density -0.5 * x'(2I)x is simply -|x|^2.
    EXPECT_EQ(logp, -xe.squaredNorm());
}

TEST(Automala, BoundsAreRefusedAtTheFirstLeapfrogStep)
{
    int calls = 0;
    const grad_target_fn_t target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
        ++calls;
        if (grad) {
            *grad = -x;
        }
        return -0.5 * x.squaredNorm();
    };
    algo_settings_t s = automala_settings(0, 10, 0);
    s.vals_bound = true;
    s.lower_bounds = vec({0.0});
    s.upper_bounds = vec({1.0});
    // An arbitrary count that the failing run must leave alone.
    s.automala_settings.n_accept_draws = 6;
    Mat_t draws;
    try {
        automala(vec({0.5}), target, draws, nullptr, s);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bounds not yet supported for autoMALA.");
    }
    EXPECT_EQ(calls, 1);  // only the starting point's log density
    // The output is sized for the kept draws before the first iteration, so it has its 10 rows
    // even though the run failed.
    EXPECT_EQ(draws.rows(), 10);
    EXPECT_EQ(s.automala_settings.n_accept_draws, 6u);

    // a bounded run without iterations returns
    s = automala_settings(0, 0, 0);
    s.vals_bound = true;
    s.lower_bounds = vec({0.0});
    s.upper_bounds = vec({1.0});
    // Without an iteration there is no leapfrog step, so the bounds error is not reached.
    EXPECT_TRUE(automala(vec({0.5}), target, draws, nullptr, s));
}

TEST(Automala, WindowIterationsDrawNormalsAndTwoUniforms)
{
    const gaussian_target target{Mat_t::Identity(3, 3)};
    const ColVec_t x0 = vec({1.0, 0.5, -0.5});

    // No burn-in, three kept draws and a window of two: rows 0 and 1 fall in the window, and row 2
    // is the first iteration that can move.
    algo_settings_t s = automala_settings(0, 3, 2);
    Mat_t windowed;
    automala(x0, target, windowed, nullptr, s);
    // the chain stands still in the window; its kept rows hold the current state
    EXPECT_EQ(windowed.row(0), x0.transpose());
    EXPECT_EQ(windowed.row(1), x0.transpose());
    // Only one of the three iterations can move the chain, so at most one acceptance is possible.
    EXPECT_LE(s.automala_settings.n_accept_draws, 1u);

    // Skips what the two window iterations used, three normals and two uniforms each. If the
    // window also drew the acceptance uniform, the single run would start from another place in
    // the stream and miss row 2.
    rand_engine_t e(3);
    draw_iteration(e, 3);
    draw_iteration(e, 3);
    algo_settings_t t = automala_settings(0, 1, 0);
    t.rand_engine = e;
    Mat_t single;
    automala(x0, target, single, nullptr, t);
    EXPECT_EQ(single.row(0), windowed.row(2));
}

TEST(Automala, IterationDrawsZEvenWhenTheExponentsDiffer)
{
    // a stiff target where forward and reverse searches often end at different exponents
    const grad_target_fn_t quartic = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -4.0 * x.array().cube().matrix();
        }
        return -x.array().pow(4).sum();
    };
    const ColVec_t x0 = vec({2.0});
    const Mat_t M = Mat_t::Identity(1, 1);
    const auto leap_frog = internal::make_automala_leap_frog(quartic, false, M);

    std::uint64_t seed = 0;
    // Looks for the first seed whose opening iteration ends its two searches at different
    // exponents. Seed 0 stands for not found, so candidates start at 1.
    for (std::uint64_t candidate = 1; candidate < 500 && seed == 0; ++candidate) {
        rand_engine_t e(candidate);
        const iteration_variates v = draw_iteration(e, 1);
        const double lp0 = quartic(x0, nullptr, nullptr);
        const internal::momentum_density_t kinetic(M);
        const auto fwd =
            internal::automala_select_step_size(leap_frog, x0, v.rand_vec, v.a, v.b, 0.8, lp0, nullptr, M, kinetic);
        // The reverse search starts from the forward end state, whose momentum is already negated,
        // with the same a, b and initial step. Only then can its exponent be compared with the
        // forward one.
        const auto rev = internal::automala_select_step_size(leap_frog, fwd.x_prime, fwd.p_prime, v.a, v.b, 0.8,
                                                             fwd.logp_prime, nullptr, M, kinetic);
        if (fwd.j != rev.j) {
            seed = candidate;
        }
    }
    ASSERT_NE(seed, 0u);

    algo_settings_t s = automala_settings(0, 2, 0, seed);
    Mat_t draws;
    automala(x0, quartic, draws, nullptr, s);
    // Differing exponents mean the move could not be undone, so it is refused whatever z is.
    EXPECT_EQ(draws.row(0), x0.transpose());  // rejected

    rand_engine_t e(seed);
    draw_iteration(e, 1);
    pelk::stats::runif(e);  // z of the rejected iteration
    algo_settings_t t = automala_settings(0, 1, 0);
    t.rand_engine = e;
    Mat_t next;
    automala(x0, quartic, next, nullptr, t);
    // The rejected iteration left the chain at x0, so one iteration from x0 on the advanced engine
    // must give row 1. Were z drawn only when the exponents agree, the two streams would be one
    // uniform apart.
    EXPECT_EQ(next.row(0), draws.row(1));
}

TEST(Automala, RepeatedRunsAndCounts)
{
    const gaussian_target target{Mat_t::Identity(2, 2)};
    algo_settings_t s = automala_settings(5, 40, 0);
    Mat_t a, b;
    automala(vec({0.3, 0.3}), target, a, nullptr, s);
    const std::size_t accepted = s.automala_settings.n_accept_draws;
    // The first run left the engine in s unchanged, so the second one repeats it bit for bit.
    automala(vec({0.3, 0.3}), target, b, nullptr, s);
    EXPECT_EQ(a, b);
    EXPECT_GT(accepted, 0u);
    // There are 45 iterations in all, but only the 40 kept ones may count.
    EXPECT_LE(accepted, 40u);

    s = automala_settings(3, 0, 0);
    s.automala_settings.n_accept_draws = 2;
    automala(vec({0.3, 0.3}), target, a, nullptr, s);
    EXPECT_EQ(a.rows(), 0);
    // Unlike a run that throws, a completed run overwrites the count, here with 0 because nothing
    // was kept.
    EXPECT_EQ(s.automala_settings.n_accept_draws, 0u);
}
