// The engine's metric: every kind agrees with its dense inverse mass matrix, momenta have the
// mass matrix as covariance, and malformed metrics are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "mcmc/mcmc.hpp"
#include "reference_algebra.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::vec;

namespace {

Mat_t spd(const Eigen::Index n, const unsigned seed)
{
    std::srand(seed);
    const Mat_t a = Mat_t::Random(n, n);
    return a * a.transpose() + Mat_t::Identity(n, n) * 0.5;
}

struct metric_case {
    const char* name;
    metric_t metric;
};

std::vector<metric_case> all_kinds()
{
    const ColVec_t d = vec({0.5, 2.0, 4.0, 0.1});
    Mat_t u = Mat_t::Random(4, 2);
    u = orvik_test::orthonormal_q(u) * Mat_t::Identity(4, 2);
    return {{"identity", metric_t::identity(4)},
            {"diag", metric_t::diagonal(d)},
            {"dense", metric_t::dense(spd(4, 3))},
            {"dense_factored", metric_t::dense_factored(d, orvik_test::orthonormal_q(Mat_t::Random(4, 4)),
                                                        vec({0.2, 0.5, 3.0, 40.0}))},
            {"low_rank", metric_t::low_rank(d, u, vec({9.0, 0.04}))}};
}

}  // namespace

TEST(Metric, EveryKindActsAsItsInverseMassMatrix)
{
    const ColVec_t p = vec({0.3, -1.2, 0.7, 2.0});
    for (const auto& [name, metric] : all_kinds()) {
        const Mat_t inv_mass = metric.inverse_mass();
        ColVec_t v(4);
        metric.velocity(p, v);
        EXPECT_TRUE(v.isApprox(inv_mass * p, 1e-12)) << name;
        EXPECT_NEAR(metric.kinetic(p), p.dot(inv_mass * p) / 2.0, 1e-12) << name;

        // M^(1/2) z has covariance M = inv_mass^-1: check M^(1/2) M^(1/2)' column by column
        Mat_t root(4, 4);
        for (Eigen::Index j = 0; j < 4; ++j) {
            ColVec_t col(4);
            metric.momentum(ColVec_t(Mat_t::Identity(4, 4).col(j)), col);
            root.col(j) = col;
        }
        EXPECT_TRUE((root * root.transpose()).isApprox(orvik_test::inverse(inv_mass), 1e-10)) << name;
    }
}

TEST(Metric, LowRankStepCostsOrderNk)
{
    // the low-rank velocity never forms an n x n matrix: at n = 20000 it would need 3.2 GB
    const Eigen::Index n = 20000;
    Mat_t u = Mat_t::Zero(n, 1);
    u(0, 0) = 1.0;
    const metric_t m = metric_t::low_rank(ColVec_t::Ones(n), u, vec({4.0}));
    ColVec_t p = ColVec_t::Ones(n), v(n);
    m.velocity(p, v);
    EXPECT_DOUBLE_EQ(v(0), 4.0);
    EXPECT_DOUBLE_EQ(v(1), 1.0);
}

TEST(Metric, DenseSurvivesEigenvaluesThatDefeatCholesky)
{
    // eigenvalues from 1e-17 to 1 relative: positive definite, but rounding breaks Cholesky (and
    // leaves the smallest unresolved: it comes back as the smallest that double precision holds)
    const Mat_t q = orvik_test::orthonormal_q(Mat_t::Random(5, 5));
    const ColVec_t values = vec({1e-17, 1e-12, 1e-3, 0.5, 1.0});
    const Mat_t a = q * values.asDiagonal() * q.transpose();
    Eigen::LLT<Mat_t> llt(a);
    const metric_t m = metric_t::dense(a);
    EXPECT_EQ(m.kind(), metric_kind_t::dense);
    EXPECT_EQ(m.factored(), llt.info() != Eigen::Success);
    // kept in factors, velocity and momentum agree with each other in every direction
    const metric_t f = metric_t::dense_factored(ColVec_t::Ones(5), q, values.cwiseMax(1e-9));
    for (Eigen::Index j = 0; j < 5; ++j) {
        ColVec_t p(5), v(5);
        f.momentum(ColVec_t(Mat_t::Identity(5, 5).col(j)), p);
        f.velocity(p, v);
        // M^-1 M^(1/2) z = V diag(lambda^1/2) z: the j-th standard normal moves by lambda_j^1/2
        EXPECT_NEAR(v.squaredNorm(), std::max(values(j), 1e-9), 1e-12) << j;
    }
    // not positive definite at all: refused
    EXPECT_THROW(metric_t::dense(q * vec({-1e-3, 1e-3, 1.0, 1.0, 1.0}).asDiagonal() * q.transpose()),
                 std::invalid_argument);
}

TEST(Metric, MalformedMetricsAreRefused)
{
    Mat_t asym = spd(3, 1);
    asym(0, 1) += 1.0;
    Mat_t not_orthonormal = Mat_t::Ones(3, 1);
    const auto refuse = [](auto make) { EXPECT_THROW(make(), std::invalid_argument); };
    refuse([] { return metric_t::identity(0); });
    refuse([] { return metric_t::diagonal(vec({1.0, 0.0})); });
    refuse([] { return metric_t::diagonal(vec({1.0, std::nan("")})); });
    refuse([] { return metric_t::diagonal(ColVec_t()); });
    refuse([&] { return metric_t::dense(asym); });
    refuse([] { return metric_t::dense(-Mat_t::Identity(2, 2)); });
    refuse([] { return metric_t::dense(Mat_t::Ones(2, 3)); });
    refuse([&] { return metric_t::low_rank(ColVec_t::Ones(3), not_orthonormal, vec({2.0})); });
    refuse([] { return metric_t::low_rank(ColVec_t::Ones(3), Mat_t::Identity(3, 1), vec({-2.0})); });
    refuse([] { return metric_t::low_rank(ColVec_t::Ones(3), Mat_t::Identity(2, 1), vec({2.0})); });
    refuse([] { return metric_t::dense_factored(ColVec_t::Ones(2), Mat_t::Identity(2, 2), vec({1.0, 0.0})); });
    refuse([] { return metric_t::dense_factored(ColVec_t::Ones(2), Mat_t::Ones(2, 2), vec({1.0, 1.0})); });
    refuse([] { return metric_t::dense_factored(ColVec_t::Ones(3), Mat_t::Identity(2, 2), vec({1.0, 1.0})); });
}
