// Box bounds as a change of variables: the maps invert each other, bounded values never touch a
// bound, the log-Jacobian and the pulled-back gradient agree with finite differences, and a
// uniform target on an interval becomes the logistic density.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::inf;
using orvik_test::vec;

namespace {

// one coordinate of each kind: open, below, above, both (a narrow one far from zero)
bounds_transform_t four_kinds()
{
    // The last box is only 1e-3 wide at 1000, where neighbouring doubles are about 1e-13 apart, so
    // rounding shows up there first.
    return bounds_transform_t(vec({-inf, 2.0, -inf, 1e3}), vec({inf, inf, -3.0, 1e3 + 1e-3}));
}

// log density on the bounded scale with a known gradient
fp_t quadratic(const ColVec_t& x, ColVec_t& grad, void*)
{
    const ColVec_t centre = vec({0.5, 3.0, -4.0, 1e3 + 4e-4});
    const ColVec_t scale = vec({1.0, 2.0, 0.5, 1e-3});
    const ColVec_t z = (x - centre).cwiseQuotient(scale);
    // Since z = (x - centre) / scale, the derivative of -z^2 / 2 brings in a second division by
    // scale.
    grad = -z.cwiseQuotient(scale);
    return -0.5 * z.squaredNorm();
}

// (f(y + h e_i) - f(y - h e_i)) / 2h
fp_t central_difference(const std::function<fp_t(const ColVec_t&)>& f, const ColVec_t& y, const int i, const fp_t h)
{
    // Only coordinate i is moved, so the result is one partial derivative, with an error of order
    // h^2 plus rounding.
    ColVec_t up = y;
    ColVec_t down = y;
    up(i) += h;
    down(i) -= h;
    return (f(up) - f(down)) / (2 * h);
}

// The Jacobian record at y against central differences of the map, coordinate by coordinate, and
// its log-Jacobian against the sum of log |dx/dy| (which it computes without overflow).
void expect_jacobian_of_the_map(const bounds_transform_t& t, const ColVec_t& y, const bounds_jacobian_t& jacobian)
{
    const Eigen::Index n = y.size();
    fp_t log_jacobian = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto coordinate = [&](const ColVec_t& at) {
            ColVec_t mapped(n);
            t.to_bounded(at, mapped);
            return mapped(i);
        };
        const fp_t slope = central_difference(coordinate, y, static_cast<int>(i), 1e-6);
        EXPECT_NEAR(jacobian.dx_dy(i), slope, 1e-7 * std::max(1.0, std::abs(slope))) << i;
        log_jacobian += std::log(std::abs(jacobian.dx_dy(i)));
    }
    EXPECT_NEAR(jacobian.log_jacobian, log_jacobian, 1e-12 * std::abs(log_jacobian));
}

// The target's gradient at y against central differences of its value, with step steps(i) in
// coordinate i.
void expect_pulled_back_gradient(const fused_target_fn_t& target, const ColVec_t& y, const ColVec_t& steps)
{
    ColVec_t grad(y.size());
    target(y, grad, nullptr);
    const auto value = [&](const ColVec_t& at) {
        ColVec_t scratch(at.size());
        return target(at, scratch, nullptr);
    };
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const fp_t numeric = central_difference(value, y, static_cast<int>(i), steps(i));
        EXPECT_NEAR(grad(i), numeric, 1e-6 * std::max(1.0, std::abs(numeric))) << i;
    }
}

}  // namespace

TEST(BoundsTransform, MapsInvertEachOther)
{
    const bounds_transform_t t = four_kinds();
    // Each value lies strictly inside its box, as to_unbounded requires.
    const ColVec_t x = vec({-7.0, 2.5, -3.25, 1e3 + 2e-4});
    ColVec_t back(4);
    t.to_bounded(t.to_unbounded(x), back);
    for (int i = 0; i < 4; ++i) {
        // The tolerance is relative above 1 and absolute below it: for the value near 1000 it is
        // about 1e-9.
        EXPECT_NEAR(back(i), x(i), 1e-12 * std::max(1.0, std::abs(x(i)))) << i;
    }
}

TEST(BoundsTransform, BoundedValuesStayStrictlyInside)
{
    const bounds_transform_t t = four_kinds();
    // Already at y = 40 the logistic function rounds to 1 in double precision, and exp(800)
    // overflows, so a plain formula would land on a bound or at infinity.
    for (const fp_t y : {-1e300, -800.0, -40.0, 40.0, 800.0, 1e300}) {
        ColVec_t x(4);
        t.to_bounded(ColVec_t::Constant(4, y), x);
        // Coordinate 0 is open and has no bound to keep. Where a bound is infinite, the strict
        // comparison checks that the value stayed finite.
        for (int i = 1; i < 4; ++i) {
            EXPECT_GT(x(i), t.lower()(i)) << "y=" << y << " i=" << i;
            EXPECT_LT(x(i), t.upper()(i)) << "y=" << y << " i=" << i;
        }
    }
}

TEST(BoundsTransform, PulledBackGradientMatchesFiniteDifferences)
{
    const bounds_transform_t t = four_kinds();
    expect_pulled_back_gradient(with_bounds(quadratic, t), vec({0.3, -1.2, 0.7, -0.4}), ColVec_t::Constant(4, 1e-5));
}

TEST(BoundsTransform, JacobianRecordMatchesTheMapAndIsRefreshedOnReuse)
{
    const bounds_transform_t t = four_kinds();
    bounds_jacobian_t jacobian;
    ColVec_t x(4);
    t.to_bounded(vec({5.0, 5.0, 5.0, 5.0}), x, jacobian);  // an earlier point: nothing of it may remain
    const ColVec_t y = vec({0.3, -1.2, 0.7, -0.4});
    t.to_bounded(y, x, jacobian);
    expect_jacobian_of_the_map(t, y, jacobian);
}

TEST(BoundsTransform, OneSidedBoundsAroundZeroResolveValuesNearZeroHoweverFar)
{
    // below and above, near and far, with zero inside: x near zero maps there and back to its own
    // precision, and the map's slope, log-Jacobian and pulled-back gradient agree with differences
    const bounds_transform_t t(vec({-5.0, -inf, -1e16, -inf}), vec({inf, 7.0, inf, 1e100}));
    const ColVec_t x = vec({1e-3, -2.5e-7, 0.75, -3.0});
    ColVec_t back(4);
    bounds_jacobian_t jacobian;
    const ColVec_t y = t.to_unbounded(x);
    t.to_bounded(y, back, jacobian);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(back(i), x(i), 4e-16 * std::abs(x(i))) << i;
        EXPECT_LT(std::abs(y(i)), 1.0) << i;  // zero's image is zero
    }
    const ColVec_t log_offsets = t.log_offsets();
    EXPECT_DOUBLE_EQ(log_offsets(2), std::log(1e16));
    EXPECT_DOUBLE_EQ(log_offsets(3), std::log(1e100));
    expect_jacobian_of_the_map(t, y, jacobian);
    for (int i = 0; i < 4; ++i) {
        // measured from the bound the chain's coordinate is y + log s: the same log density there
        const fp_t from_bound = y(i) + log_offsets(i);
        const fp_t distance = i % 2 == 0 ? x(i) - t.lower()(i) : t.upper()(i) - x(i);
        EXPECT_NEAR(from_bound, std::log(distance), 1e-12 * std::max(1.0, std::abs(from_bound))) << i;
    }
    const fused_target_fn_t target = with_bounds(
        [](const ColVec_t& at, ColVec_t& grad, void*) {
            grad = -at;
            return -0.5 * at.squaredNorm();
        },
        t);
    // the coordinate's scale near zero is 1/s
    expect_pulled_back_gradient(target, y, 1e-5 * (-log_offsets.array()).exp().matrix());
}

TEST(BoundsTransform, UniformOnAnIntervalBecomesTheLogisticDensity)
{
    // With p = 1 / (1 + exp(-y)), dx/dy is (high - low) * p * (1 - p). The width cancels against
    // the uniform density, leaving log p + log(1 - p) with derivative 1 - 2p. At y = 0 that is -2
    // log 2, about -1.386, and a zero gradient.
    const fp_t low = -2.0;
    const fp_t high = 5.0;
    const bounds_transform_t t(vec({low}), vec({high}));
    const fused_target_fn_t uniform = [&](const ColVec_t&, ColVec_t& grad, void*) {
        grad.setZero();
        return -std::log(high - low);
    };
    const fused_target_fn_t target = with_bounds(uniform, t);
    for (const fp_t y : {-30.0, -2.0, 0.0, 1.5, 30.0}) {
        ColVec_t grad(1);
        const fp_t logp = target(vec({y}), grad, nullptr);
        const fp_t p = 1.0 / (1.0 + std::exp(-y));
        // log1p keeps the small term at y = 30, where 1 + exp(-30) would lose most of its digits.
        EXPECT_NEAR(logp, -std::log1p(std::exp(-y)) - std::log1p(std::exp(y)), 1e-12) << y;
        EXPECT_NEAR(grad(0), 1 - 2 * p, 1e-12) << y;
    }
}

TEST(BoundsTransform, OpenBoundsAreTheIdentity)
{
    const bounds_transform_t t(vec({-inf, -inf}), vec({inf, inf}));
    EXPECT_TRUE(t.is_identity());
    // A single finite bound is enough to make the map more than the identity.
    EXPECT_FALSE(four_kinds().is_identity());
}

TEST(BoundsTransform, RefusesMalformedBoundsAndOutsideValues)
{
    const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
    struct bad_case {
        fp_t low, high;
    };
    // In order: an empty interval, reversed bounds, NaN, a lower bound of +inf, an upper bound of
    // -inf, and two finite bounds whose width, 2e308, overflows to infinity.
    for (const bad_case c : {bad_case{1.0, 1.0}, bad_case{2.0, 1.0}, bad_case{nan, 1.0}, bad_case{inf, inf},
                             bad_case{-inf, -inf}, bad_case{-1e308, 1e308}}) {
        EXPECT_THROW(bounds_transform_t(vec({c.low}), vec({c.high})), std::invalid_argument) << c.low << " " << c.high;
    }
    const bounds_transform_t t = four_kinds();
    // Coordinate 1 sits exactly on its lower bound 2.0, which would correspond to y = -inf; the
    // other three are valid.
    EXPECT_THROW(t.to_unbounded(vec({0.0, 2.0, -4.0, 1e3 + 1e-4})), std::invalid_argument);  // on a bound
    // Here only coordinate 2 is wrong: -2.0 lies above its upper bound -3.0.
    EXPECT_THROW(t.to_unbounded(vec({0.0, 3.0, -2.0, 1e3 + 1e-4})), std::invalid_argument);  // outside
    EXPECT_THROW(t.to_unbounded(vec({0.0, 3.0})), std::invalid_argument);                    // wrong length
}
