// Each sampler on known targets, bounded ones through the C++ interface. Tolerances come from
// the Monte Carlo standard error of the chain (batch means).
#include <cmath>
#include <functional>
#include <string>
#include <limits>

#include <gtest/gtest.h>

#include "mcmc/mcmc.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::mean_and_mcse;
using orvik_test::inf;
using orvik_test::vec;

namespace {


// Gamma(shape 3, rate 2) on (0, inf): mean 1.5.
fp_t gamma_log_density(const ColVec_t& x, ColVec_t* grad)
{
    // The exponents are shape - 1 = 2 and rate = 2, with the constant dropped. A null grad asks
    // for the value alone.
    const double t = x(0);
    if (grad) {
        *grad = vec({2.0 / t - 2.0});
    }
    return 2.0 * std::log(t) - 2.0 * t;
}

// Beta(2, 5) on (0, 1): mean 2/7.
fp_t beta_log_density(const ColVec_t& x, ColVec_t* grad)
{
    // The derivative vanishes at the mode t = 0.2, where 1 / 0.2 and 4 / 0.8 are both 5.
    const double t = x(0);
    if (grad) {
        *grad = vec({1.0 / t - 4.0 / (1.0 - t)});
    }
    return std::log(t) + 4.0 * std::log(1.0 - t);
}

// The two coordinates are independent, so their log densities add and the joint gradient is the
// two one-element gradients stacked in the same order.
grad_target_fn_t bounded_target()
{
    return [](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
        ColVec_t g0, g1;
        const fp_t lp = gamma_log_density(x.segment(0, 1), grad ? &g0 : nullptr) +
                        beta_log_density(x.segment(1, 1), grad ? &g1 : nullptr);
        if (grad) {
            *grad = vec({g0(0), g1(0)});
        }
        return lp;
    };
}

// The bounds follow the coordinate order of bounded_target: the gamma variable first, then the
// beta variable. Changing one without the other would evaluate a density outside its support.
void set_bounds(algo_settings_t& s)
{
    s.vals_bound = true;
    s.lower_bounds = vec({0.0, 0.0});
    s.upper_bounds = vec({inf, 1.0});
}

// Checks each column's mean against its true value, within four of the chain's own standard
// errors.
void expect_moments(const Mat_t& draws, const ColVec_t& mean)
{
    for (Eigen::Index c = 0; c < draws.cols(); ++c) {
        const auto [m, se] = mean_and_mcse(draws.col(c));
        EXPECT_NEAR(m, mean(c), 4.0 * se) << "column " << c;
        // Without this limit a badly mixing chain could pass merely by having a huge standard
        // error. For a mean of 1.5 the limit is 0.075; for means below 1 in size it stays at 0.05.
        EXPECT_LT(se, 0.05 * std::max(1.0, std::abs(mean(c))));
    }
}

// A failed ASSERT returns from this helper only, which skips the moment checks but lets the
// calling test go on.
void expect_bounded_moments(const Mat_t& draws)
{
    ASSERT_GE(draws.col(0).minCoeff(), 0.0);
    ASSERT_GE(draws.col(1).minCoeff(), 0.0);
    ASSERT_LE(draws.col(1).maxCoeff(), 1.0);
    expect_moments(draws, vec({1.5, 2.0 / 7.0}));
}

// N(1, 0.1^2) on (0, inf) and N(0, 0.2^2) on (-2, 2): the truncated mass is negligible, so the
// means are 1 and 0 and the variances 0.01 and 0.04. The gradient samplers move bounded
// parameters with the target's gradient scaled by the reciprocal derivative of the back-transform;
// near these modes that derivative is close to 1, so they mix well here.
grad_target_fn_t interior_target()
{
    return [](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
        // Both coordinates are standardised, so the chain rule divides by the scale once more in
        // the gradient. At x(0) = 1.1, a is 1 and the first gradient entry is -10.
        const double a = (x(0) - 1.0) / 0.1;
        const double b = x(1) / 0.2;
        if (grad) {
            *grad = vec({-a / 0.1, -b / 0.2});
        }
        return -0.5 * (a * a + b * b);
    };
}

// Each finite bound lies ten standard deviations from its mode: 1 / 0.1 and 2 / 0.2. Widening the
// target or moving a bound closer would invalidate the untruncated moments expected below.
void set_interior_bounds(algo_settings_t& s)
{
    s.vals_bound = true;
    s.lower_bounds = vec({0.0, -2.0});
    s.upper_bounds = vec({inf, 2.0});
}

void expect_interior_moments(const Mat_t& draws)
{
    ASSERT_GE(draws.col(0).minCoeff(), 0.0);
    ASSERT_GE(draws.col(1).minCoeff(), -2.0);
    ASSERT_LE(draws.col(1).maxCoeff(), 2.0);
    expect_moments(draws, vec({1.0, 0.0}));
    // Centring on the true means makes the average square an unbiased estimate of the variance, so
    // the same helper can check the variances as column means.
    const Mat_t centred = draws.rowwise() - vec({1.0, 0.0}).transpose();
    expect_moments(centred.array().square().matrix(), vec({0.01, 0.04}));
}

}  // namespace

TEST(Statistical, RwmhBoundedTarget)
{
    algo_settings_t s;
    s.rand_engine.seed(101);
    set_bounds(s);
    s.rwmh_settings.n_burnin_draws = 2000;
    s.rwmh_settings.n_keep_draws = 60000;
    s.rwmh_settings.par_scale = 1.2;
    const grad_target_fn_t g = bounded_target();
    // RWMH takes a target without a gradient argument, so the wrapper passes null and the shared
    // density skips that work.
    const target_fn_t target = [g](const ColVec_t& x, void* d) { return g(x, nullptr, d); };
    Mat_t draws;
    rwmh(vec({1.0, 0.5}), target, draws, nullptr, s);
    expect_bounded_moments(draws);
}

// One gradient sampler on the interior target, configured by `configure`.
struct bounded_case {
    // Becomes part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(algo_settings_t&)> configure;
    // One signature for all samplers, so a single test body can run each of them.
    std::function<bool(const ColVec_t&, grad_target_fn_t, Mat_t&, void*, algo_settings_t&)> sampler;
};

// Needs no state of its own; it only gives the tests access to their parameter.
class GradientSamplersBounded : public ::testing::TestWithParam<bounded_case>
{
};

// The seed and bounds are set before configure runs, so a case need only fill in its own sampler's
// settings. The chain starts at the mode.
TEST_P(GradientSamplersBounded, InteriorTarget)
{
    algo_settings_t s;
    s.rand_engine.seed(102);
    set_interior_bounds(s);
    GetParam().configure(s);
    Mat_t draws;
    GetParam().sampler(vec({1.0, 0.0}), interior_target(), draws, nullptr, s);
    expect_interior_moments(draws);
}

INSTANTIATE_TEST_SUITE_P(
    Statistical, GradientSamplersBounded,
    ::testing::Values(
        bounded_case{"MALA",
                     [](algo_settings_t& s) {
                         s.mala_settings.n_burnin_draws = 2000;
                         s.mala_settings.n_keep_draws = 40000;
                         s.mala_settings.step_size = 0.1;
                     },
                     [](const ColVec_t& x0, grad_target_fn_t f, Mat_t& d, void* data, algo_settings_t& s) {
                         return mcmc::mala(x0, std::move(f), d, data, s);
                     }},
        bounded_case{"HMC",
                     [](algo_settings_t& s) {
                         s.hmc_settings.n_burnin_draws = 1000;
                         s.hmc_settings.n_keep_draws = 20000;
                         // Eight steps of 0.05 make a trajectory of length 0.4, four times the
                         // smaller standard deviation.
                         s.hmc_settings.n_leap_steps = 8;
                         s.hmc_settings.step_size = 0.05;
                     },
                     [](const ColVec_t& x0, grad_target_fn_t f, Mat_t& d, void* data, algo_settings_t& s) {
                         return mcmc::hmc(x0, std::move(f), d, data, s);
                     }},
        bounded_case{"NUTS_with_adaptation",
                     [](algo_settings_t& s) {
                         s.nuts_settings.n_burnin_draws = 1000;
                         s.nuts_settings.n_adapt_draws = 1000;
                         s.nuts_settings.n_keep_draws = 20000;
                         // No step size is given for this case; adaptation has to find one that
                         // suits this acceptance rate.
                         s.nuts_settings.target_accept_rate = 0.8;
                     },
                     mcmc::nuts}),
    [](const ::testing::TestParamInfo<bounded_case>& info) { return std::string(info.param.name); });

// The true means are 0 and the variances 1, so plain averages of squares and products estimate the
// variances and the correlation without any centring.
TEST(Statistical, AutomalaCorrelatedNormal)
{
    const double rho = 0.9;
    const Mat_t cov = orvik_test::corr2(rho);
    const orvik_test::gaussian_target target{orvik_test::inverse(cov)};
    algo_settings_t s;
    s.rand_engine.seed(105);
    s.automala_settings.n_burnin_draws = 1000;
    s.automala_settings.n_adapt_draws = 0;
    s.automala_settings.n_keep_draws = 40000;
    Mat_t draws;
    automala(vec({0.5, 0.3}), target, draws, nullptr, s);
    for (Eigen::Index c = 0; c < 2; ++c) {
        const auto [m, se] = mean_and_mcse(draws.col(c));
        EXPECT_NEAR(m, 0.0, 4.0 * se);
        const auto [v, se_v] = mean_and_mcse(draws.col(c).array().square().matrix());
        EXPECT_NEAR(v, 1.0, 4.0 * se_v);
    }
    // The product is formed per draw, so its standard error reflects the autocorrelation of the
    // product itself and not that of either column.
    const auto [xy, se_xy] = mean_and_mcse(draws.col(0).cwiseProduct(draws.col(1)));
    EXPECT_NEAR(xy, rho, 4.0 * se_xy);
}

TEST(Statistical, NutsAdaptationFollowsTheTargetAcceptRate)
{
    const orvik_test::gaussian_target target{orvik_test::inverse(orvik_test::corr2(0.5))};
    // Each call builds a fresh record with the same seed, so the two runs differ only in the
    // acceptance rate asked for. One kept draw is enough because only the step size is used.
    auto adapted_step = [&](double target_accept) {
        algo_settings_t s;
        s.rand_engine.seed(106);
        s.nuts_settings.n_burnin_draws = 1500;
        s.nuts_settings.n_adapt_draws = 1500;
        s.nuts_settings.n_keep_draws = 1;
        s.nuts_settings.target_accept_rate = target_accept;
        Mat_t draws;
        nuts(vec({0.1, -0.1}), target, draws, nullptr, s);
        // The sampler writes the adapted step size back into the caller's record, and the test
        // depends on that.
        return s.nuts_settings.step_size;
    };
    const double cautious = adapted_step(0.95);
    const double bold = adapted_step(0.6);
    // A higher acceptance rate needs a smaller integration error and so a smaller step. The two
    // outer limits catch a step size that collapses or runs away.
    EXPECT_LT(cautious, bold);
    EXPECT_GT(cautious, 0.05);
    EXPECT_LT(bold, 3.0);
}

TEST(Statistical, NutsAdaptedStepSizeMeetsTheTargetAcceptRate)
{
    // With max_tree_depth 1 every iteration is one leapfrog step, and the statistic that drives
    // the adaptation is that step's min(1, exp(-dH)). Its expectation at the adapted step size,
    // over the target and the momentum, should come close to target_accept.
    const orvik_test::gaussian_target target{Mat_t::Identity(1, 1)};
    for (const double target_accept : {0.65, 0.9}) {
        algo_settings_t s;
        s.rand_engine.seed(107);
        s.nuts_settings.max_tree_depth = 1;
        s.nuts_settings.n_burnin_draws = 4000;
        s.nuts_settings.n_adapt_draws = 4000;
        s.nuts_settings.n_keep_draws = 1;
        s.nuts_settings.target_accept_rate = target_accept;
        Mat_t draws;
        nuts(vec({0.0}), target, draws, nullptr, s);
        const double eps = s.nuts_settings.step_size;

        // A separate engine makes the check independent of the chain that chose the step size.
        rand_engine_t e(5);
        double sum = 0.0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) {
            // Position and momentum are drawn directly from their stationary law, both standard
            // normal, so no chain error enters the average.
            const double x = pelk::stats::rnorm(0.0, 1.0, e);
            const double p = pelk::stats::rnorm(0.0, 1.0, e);
            // Leapfrog for the potential x^2 / 2, whose gradient is x: half a momentum step, a
            // full position step, then the other half at the new position.
            const double p_half = p - 0.5 * eps * x;
            const double x1 = x + eps * p_half;
            const double p1 = p_half - 0.5 * eps * x1;
            // Starting energy minus final energy, so a positive value means the energy fell. With
            // eps = 1, x = 1 and p = 0, the step ends at x1 = 0.5 and p1 = -0.75, giving 0.5 -
            // 0.40625 = 0.09375, which the cap below turns into a contribution of 1.
            const double dH = (0.5 * x * x + 0.5 * p * p) - (0.5 * x1 * x1 + 0.5 * p1 * p1);
            sum += std::exp(std::min(0.0, dH));
        }
        // Each term lies between 0 and 1, so the average's standard error is at most 0.5 /
        // sqrt(200000), about 0.001. Nearly all of the tolerance is left for the adapted step
        // size.
        EXPECT_NEAR(sum / n, target_accept, 0.05) << "step size " << eps;
    }
}
