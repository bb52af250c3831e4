// The shared Cholesky factorisation: the factor, its solves, and matrices it must refuse.
#include <gtest/gtest.h>

#include "misc/cholesky.hpp"

using namespace mcmc;

namespace {

Mat_t spd(const Eigen::Index n)
{
    Mat_t a(n, n);
    for (Eigen::Index c = 0; c < n; ++c) {
        for (Eigen::Index r = 0; r < n; ++r) {
            a(r, c) = 1.0 / static_cast<fp_t>(1 + r + c);  // Hilbert: positive definite, badly conditioned
        }
    }
    // Lifts every eigenvalue by 0.1; at n = 40 the smallest one of the Hilbert matrix is lost in
    // rounding and the factorisation could fail. For n = 2 the diagonal becomes 1.1 and about
    // 0.433.
    a.diagonal().array() += 0.1;
    return a;
}

}  // namespace

TEST(Cholesky, FactorIsLowerAndReproducesTheMatrix)
{
    for (const Eigen::Index n : {1, 2, 7, 40}) {
        const Mat_t a = spd(n);
        const cholesky_t chol(a);
        // ASSERT stops here, since the factor of a failed factorisation means nothing.
        ASSERT_TRUE(chol.ok()) << n;
        const Mat_t l = chol.lower();
        EXPECT_TRUE(l.isLowerTriangular(0.0)) << n;
        EXPECT_LT((l * l.transpose() - a).cwiseAbs().maxCoeff(), 1e-12) << n;
        const ColVec_t b = ColVec_t::LinSpaced(n, -1.0, 2.0);
        EXPECT_LT((a * chol.solve(b) - b).cwiseAbs().maxCoeff(), 1e-9) << n;
    }
}

TEST(Cholesky, OnlyTheLowerTriangleIsRead)
{
    Mat_t a = spd(5);
    const Mat_t expected = cholesky_t(a).lower();
    // Overwrites the other triangle with values that would change the factor if they were read.
    a.triangularView<Eigen::StrictlyUpper>().setConstant(-7.0);
    EXPECT_EQ(cholesky_t(a).lower(), expected);
}

TEST(Cholesky, RefusesMatricesThatAreNotPositiveDefinite)
{
    Mat_t indefinite = Mat_t::Identity(3, 3);
    indefinite(2, 2) = -1.0;
    Mat_t singular = Mat_t::Ones(3, 3);
    // Makes the first pivot 0, while the last two rows stay equal. The indefinite matrix instead
    // passes two pivots and fails at the third, -1.
    singular(0, 0) = 0.0;
    for (const Mat_t& a : {indefinite, singular, Mat_t(Mat_t::Zero(2, 2))}) {
        EXPECT_FALSE(cholesky_t(a).ok()) << a;
    }
}
