// One engine NUTS transition against a reference built from the explicit leapfrog orbit: the U-turn
// decision must be a function of the trajectory alone, whatever order its doublings came in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "mcmc/mcmc.hpp"
#include "test_helpers.hpp"

using namespace mcmc;
using orvik_test::vec;

namespace {

// N(0, diag(var)), whose orbits curve differently in each coordinate, so that a trajectory's
// interior points and its ends give different U-turn products
const ColVec_t variances = vec({1.0, 9.0, 0.09});

fp_t gaussian(const ColVec_t& x, ColVec_t& grad, void*)
{
    grad = -x.cwiseQuotient(variances);
    return -0.5 * x.dot(x.cwiseQuotient(variances));
}

struct orbit_point {
    ColVec_t q, p;
};

// The leapfrog orbit through (q0, p0), points -reach..reach, written out plainly (index reach is
// the start).
std::vector<orbit_point> orbit(const ColVec_t& q0, const ColVec_t& p0, const ColVec_t& inv_mass, double eps,
                               int reach)
{
    std::vector<orbit_point> out(2 * static_cast<std::size_t>(reach) + 1);
    out[reach] = {q0, p0};
    for (const double sign : {1.0, -1.0}) {
        ColVec_t q = q0, p = p0;
        for (int k = 1; k <= reach; ++k) {
            const double h = sign * eps;
            p += 0.5 * h * (-q.cwiseQuotient(variances));
            q += h * inv_mass.cwiseProduct(p);
            p += 0.5 * h * (-q.cwiseQuotient(variances));
            out[reach + static_cast<int>(sign) * k] = {q, p};
        }
    }
    return out;
}

// The generalised U-turn criterion over points lo..hi (time order) and, recursively, over every
// dyadic sub-interval with the checks across each join; true when some interval turns.
bool reference_turns(const std::vector<orbit_point>& pts, const ColVec_t& inv_mass, std::size_t lo, std::size_t hi)
{
    if (lo == hi) {
        return false;
    }
    const std::size_t mid = lo + (hi - lo + 1) / 2;  // second half starts here
    if (reference_turns(pts, inv_mass, lo, mid - 1) || reference_turns(pts, inv_mass, mid, hi)) {
        return true;
    }
    auto sum = [&](std::size_t a, std::size_t b) {
        ColVec_t s = ColVec_t::Zero(inv_mass.size());
        for (std::size_t k = a; k <= b; ++k) {
            s += pts[k].p;
        }
        return s;
    };
    auto v = [&](std::size_t k) { ColVec_t out = inv_mass.cwiseProduct(pts[k].p); return out; };
    auto no_turn = [&](std::size_t a, std::size_t b, const ColVec_t& rho) { return v(a).dot(rho) > 0.0 && v(b).dot(rho) > 0.0; };
    const bool whole = no_turn(lo, hi, sum(lo, hi));
    const bool first_extended = no_turn(lo, mid, sum(lo, mid));
    const bool second_extended = no_turn(mid - 1, hi, sum(mid - 1, hi));
    return !(whole && first_extended && second_extended);
}

}  // namespace

TEST(NutsTransition, UTurnDecisionIsAFunctionOfTheTrajectoryForEveryOrderOfDoublings)
{
    // For every direction sequence of 2..5 doublings the engine builds one interval of the orbit;
    // its decision must be the reference's on that interval. Random momenta and step sizes give
    // trajectories that turn at every depth.
    const ColVec_t inv_mass = vec({1.0, 4.0, 0.25});
    const ColVec_t q0 = vec({0.3, -1.2, 0.1});
    rand_engine_t rng(7);
    const auto metric = metric_t::diagonal(inv_mass);
    const fused_target_fn_t target = gaussian;
    const internal::fused_leapfrog_t leapfrog(target, nullptr, 3);
    internal::transition_limits_t limits;
    std::size_t compared = 0, turned = 0;
    for (int trial = 0; trial < 40; ++trial) {
        ColVec_t p0(3);
        pelk::stats::rnorm_ziggurat_inplace(rng, p0);
        p0 = p0.cwiseQuotient(inv_mass.cwiseSqrt());
        const double eps = 0.15 + 0.3 * pelk::stats::runif(rng);
        for (std::size_t depth = 2; depth <= 5; ++depth) {
            const int reach = (1 << depth) - 1;
            const auto pts = orbit(q0, p0, inv_mass, eps, reach);
            for (unsigned order = 0; order < (1u << depth); ++order) {
                internal::fixed_growth_t fixed{p0, {}};
                std::size_t back = 0;
                for (std::size_t j = 0; j < depth; ++j) {
                    const bool forward = ((order >> j) & 1u) != 0;
                    fixed.forward.push_back(forward);
                    back += forward ? 0 : (std::size_t{1} << j);
                }
                internal::proposal_t current{q0, ColVec_t(3)};
                current.logp = gaussian(current.q, current.grad, nullptr);
                internal::chain_workspace_t w(3, depth);
                rand_engine_t engine(trial);
                const auto tr = internal::nuts_transition(current, leapfrog, metric, engine, eps, limits, w, &fixed);
                const std::size_t lo = static_cast<std::size_t>(reach) - back;
                const bool expected = reference_turns(pts, inv_mass, lo, lo + (std::size_t{1} << depth) - 1);
                ASSERT_EQ(tr.turned, expected) << "trial " << trial << " depth " << depth << " order " << order;
                ASSERT_FALSE(tr.diverging);
                if (!expected) {
                    EXPECT_EQ(tr.n_steps, (std::size_t{1} << depth) - 1);
                }
                ++compared;
                turned += expected;
            }
        }
    }
    // both decisions occur often, so the comparison tests the criterion, not one constant answer
    EXPECT_GT(turned, compared / 10);
    EXPECT_LT(turned, compared - compared / 10);
}
