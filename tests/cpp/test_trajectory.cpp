// The engine's fused leapfrog against the leapfrog written out plainly, under every kind of metric:
// its orbit, and the velocity and p . v its closing kick hands the trajectory, must be the plain ones.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using namespace mcmc::internal;
using orvik_test::vec;

namespace trajectory_test {

// a correlated 4-D Gaussian: its orbits mix the coordinates, so that a velocity out of step with
// the momentum would move the orbit
Mat_t precision()
{
    Mat_t P(4, 4);
    P << 2.0, 0.6, 0.0, 0.3, 0.6, 1.0, 0.2, 0.0, 0.0, 0.2, 0.5, 0.1, 0.3, 0.0, 0.1, 3.0;
    return P;
}

fp_t correlated_gaussian(const ColVec_t& x, ColVec_t& grad, void*)
{
    const Mat_t P = precision();
    grad = -(P * x);
    return -0.5 * x.dot(P * x);
}

struct metric_case {
    std::string name;
    metric_t metric;
};

std::vector<metric_case> every_kind()
{
    Mat_t dense(4, 4);
    dense << 1.5, 0.4, 0.1, 0.0, 0.4, 2.0, -0.3, 0.2, 0.1, -0.3, 0.8, 0.0, 0.0, 0.2, 0.0, 0.6;
    Mat_t u = Mat_t::Zero(4, 2);
    u.col(0) = vec({0.5, 0.5, 0.5, 0.5});
    u.col(1) = vec({0.5, -0.5, 0.5, -0.5});
    const ColVec_t d = vec({1.0, 0.5, 2.0, 0.3});
    Mat_t vectors = Mat_t::Identity(4, 4);
    vectors.topLeftCorner(2, 2) << 0.6, -0.8, 0.8, 0.6;
    return {{"identity", metric_t::identity(4)},
            {"diag", metric_t::diagonal(d)},
            {"dense", metric_t::dense(dense)},
            {"dense factored", metric_t::dense_factored(d, vectors, vec({3.0, 0.2, 1.0, 0.7}))},
            {"low rank", metric_t::low_rank(d, u, vec({4.0, 0.25}))}};
}

}  // namespace trajectory_test

TEST(FusedLeapfrog, FollowsThePlainLeapfrogUnderEveryMetric)
{
    using namespace trajectory_test;
    const fused_target_fn_t target = correlated_gaussian;
    const fused_leapfrog_t leapfrog(target, nullptr, 4);
    for (const metric_case& c : every_kind()) {
        const Mat_t inv_mass = c.metric.inverse_mass();
        phase_point_t z;
        z.q = vec({0.4, -1.0, 0.7, 0.2});
        z.p = vec({1.1, 0.3, -0.6, 0.9});
        z.grad = ColVec_t(4);
        z.logp = target(z.q, z.grad, nullptr);
        ColVec_t q = z.q, p = z.p, g = z.grad;
        ColVec_t v(4);
        for (int step = 0; step < 600; ++step) {
            // both ways a trajectory takes a step, forwards and backwards in time
            const fp_t h = step % 7 == 3 ? -0.21 : 0.3;
            if (step % 2 == 0) {
                leapfrog(z, h, c.metric);
                c.metric.velocity(z.p, v);
            } else {
                leapfrog.open_step(z, h, c.metric);
                const fp_t p_dot_v =
                    fused_leapfrog_t::close_step(z, closing_t{0.5 * h}, c.metric, v, [](Eigen::Index, Eigen::Index) {});
                ASSERT_NEAR(p_dot_v, z.p.dot(inv_mass * z.p), 1e-9 * (1.0 + z.p.squaredNorm())) << c.name;
            }
            p += 0.5 * h * g;
            q += h * (inv_mass * p);
            target(q, g, nullptr);
            p += 0.5 * h * g;
            const fp_t scale = 1.0 + q.norm() + p.norm();
            ASSERT_LT((z.q - q).norm(), 1e-9 * scale) << c.name << " step " << step;
            ASSERT_LT((z.p - p).norm(), 1e-9 * scale) << c.name << " step " << step;
            ASSERT_LT((v - inv_mass * z.p).norm(), 1e-9 * scale) << c.name << " step " << step;
        }
    }
}
