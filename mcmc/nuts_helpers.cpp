/*
 * Builds trajectories for a slice-based No-U-Turn sampler and finds a starting step size for it.
 * The tree builder recurses down to single leapfrog steps, then joins halves on the way up,
 * carrying the two end states, one candidate draw, a count of points inside the slice, a continue
 * flag and acceptance sums. Both routines share one potential-energy helper, so a non-finite log
 * density counts as infinite energy in each. The random engine is used only when halves are
 * joined, so the order of recursion determines the stream of draws.
 */
#include "mcmc/nuts_helpers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Slack, in log density units, by which a leaf may fall below the slice level before the
// trajectory stops.
constexpr fp_t max_tuning_par = 1000.0;

// NaN and either infinity all become plus infinity, so a leaf there falls outside the slice and
// contributes zero acceptance instead of spreading NaN through the sums.
fp_t potential_energy(const grad_target_fn_t& box_log_kernel_fn, const ColVec_t& draw, void* target_data)
{
    const fp_t U = -box_log_kernel_fn(draw, nullptr, target_data);
    return std::isfinite(U) ? U : std::numeric_limits<fp_t>::infinity();
}

}  // namespace

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 grad_target_fn_t box_log_kernel_fn, nuts_leap_frog_fn_t leap_frog_fn,
                                 void* target_data, const fp_t step_size)
{
    const kinetic_energy_t kinetic(inv_precond_matrix);
    const fp_t log_half = -0.6931471805599453;
    const fp_t log_two = 0.6931471805599453;

    fp_t log_step_size = std::log(step_size);

    const fp_t prev_U = potential_energy(box_log_kernel_fn, draw_vec, target_data);
    const fp_t prev_K = kinetic(mntm_vec);

    // Each trial restarts from the same position and momentum, so the energy changes differ only
    // through the step size, which is read afresh from log_step_size.
    auto trial = [&]() -> fp_t {
        ColVec_t new_draw = draw_vec;
        ColVec_t new_mntm = mntm_vec;
        leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
        const fp_t prop_U = potential_energy(box_log_kernel_fn, new_draw, target_data);
        const fp_t prop_K = kinetic(new_mntm);
        return (prev_U + prev_K) - (prop_U + prop_K);
    };

    fp_t dH = trial();
    // The direction is fixed by the first trial; an infinite proposed energy gives dH of minus
    // infinity and so starts halving.
    const fp_t a_val = dH > log_half ? 1.0 : -1.0;

    // With a_val = 1 this reads dH > -log 2, with a_val = -1 it reads dH < -log 2. A NaN dH fails
    // both and ends the search.
    bool check_cond = (a_val * dH > -a_val * log_two);
    while (check_cond) {
        log_step_size += a_val * log_two;
        // A target whose value is noisy, flat or not finite may never cross one half; stop once
        // the step size is no longer a positive finite number instead of running on forever.
        const fp_t next_step = std::exp(log_step_size);
        if (!(std::isfinite(next_step) && next_step > 0.0)) {
            throw std::runtime_error(
                a_val > 0 ? "NUTS initial step-size search: the step size grew past the largest finite value; the "
                            "log density appears flat, or not finite, away from the starting point"
                          : "NUTS initial step-size search: the step size shrank to zero without the one-step "
                            "acceptance rising above one half; the log density may be noisy, or not finite, near "
                            "the starting point");
        }
        dH = trial();
        check_cond = (a_val * dH > -a_val * log_two);
    }

    return std::exp(log_step_size);
}

// Extends the trajectory by up to 2^tree_depth leapfrog steps in one direction. Results are
// written through the reference members of out, even though out itself is const.
void nuts_build_tree(const int direction_val, const nuts_tree_ctx_t& ctx, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, const std::size_t tree_depth, const nuts_tree_out_t& out)
{
    if (tree_depth == 0) {
        out.new_draw = draw_vec;
        ColVec_t new_mntm = mntm_vec;

        ctx.leap_frog_fn(direction_val * ctx.step_size, 1, out.new_draw, new_mntm, ctx.target_data);

        const fp_t prop_U = potential_energy(ctx.box_log_kernel_fn, out.new_draw, ctx.target_data);
        const fp_t prop_K = ctx.kinetic(new_mntm);

        // log_rand_val is the slice level on the log scale, compared with the negative total
        // energy.
        out.n_val = ((-prop_U - prop_K) >= ctx.log_rand_val) ? 1 : 0;
        out.s_val = ((max_tuning_par - prop_U - prop_K) > ctx.log_rand_val) ? 1 : 0;

        // A single leaf is both ends of its own subtree.
        out.new_draw_pos = out.new_draw;
        out.new_draw_neg = out.new_draw;
        out.new_mntm_pos = new_mntm;
        out.new_mntm_neg = std::move(new_mntm);

        const fp_t energy_diff = (ctx.prev_U + ctx.prev_K) - (prop_U + prop_K);
        // This is min(1, exp(energy_diff)): a difference of -0.5 gives about 0.61, and any gain
        // gives 1.
        out.alpha_val = std::exp(energy_diff < 0.0 ? energy_diff : 0.0);
        out.n_alpha_val = 1;
        return;
    }

    ColVec_t new_draw_p;
    std::size_t n_p_val = 0, s_p_val = 0, n_alpha_p_val = 0;
    fp_t alpha_p_val = 0.0;

    nuts_build_tree(direction_val, ctx, draw_vec, mntm_vec, tree_depth - 1,
                    nuts_tree_out_t{new_draw_p, out.new_draw_pos, out.new_draw_neg, out.new_mntm_pos,
                                    out.new_mntm_neg, n_p_val, s_p_val, alpha_p_val, n_alpha_p_val});

    // If the first half stopped, the second is never built and the zero flag passes up, ending the
    // parent subtrees too.
    if (s_p_val == 1) {
        ColVec_t new_draw_pp, dummy_draw, dummy_mntm;
        std::size_t n_pp_val = 0, s_pp_val = 0, n_alpha_pp_val = 0;
        fp_t alpha_pp_val = 0.0;

        if (direction_val == -1) {
            // Copied because the recursive call overwrites out.new_draw_neg, which would otherwise
            // also be its starting point. Only the outer end advances; the inner end of the second
            // half goes to the dummies, and the positive end stays from the first half.
            const ColVec_t draw_neg = out.new_draw_neg;
            const ColVec_t mntm_neg = out.new_mntm_neg;
            nuts_build_tree(direction_val, ctx, draw_neg, mntm_neg, tree_depth - 1,
                            nuts_tree_out_t{new_draw_pp, dummy_draw, out.new_draw_neg, dummy_mntm, out.new_mntm_neg,
                                            n_pp_val, s_pp_val, alpha_pp_val, n_alpha_pp_val});
        } else {
            const ColVec_t draw_pos = out.new_draw_pos;
            const ColVec_t mntm_pos = out.new_mntm_pos;
            nuts_build_tree(direction_val, ctx, draw_pos, mntm_pos, tree_depth - 1,
                            nuts_tree_out_t{new_draw_pp, out.new_draw_pos, dummy_draw, out.new_mntm_pos, dummy_mntm,
                                            n_pp_val, s_pp_val, alpha_pp_val, n_alpha_pp_val});
        }

        // Weighting by counts makes each in-slice point equally likely to be the candidate: with 3
        // points in the first half and 1 in the second, the second wins with probability 0.25. If
        // both counts are zero the ratio is NaN, the comparison below is false and the first
        // half's draw stays.
        const fp_t prob_val = static_cast<fp_t>(n_pp_val) / static_cast<fp_t>(n_p_val + n_pp_val);

        const fp_t z = pelk::stats::runif(ctx.rand_engine);
        if (z < prob_val) {
            new_draw_p = std::move(new_draw_pp);
        }

        n_p_val += n_pp_val;
        alpha_p_val += alpha_pp_val;
        n_alpha_p_val += n_alpha_pp_val;

        // The span runs from the negative to the positive end whichever way the tree grew, so one
        // test serves both directions. With d = (2, 0), an end momentum of (-0.5, 1) gives -1,
        // meaning that end is turning back, and the flag becomes 0.
        const ColVec_t d = out.new_draw_pos - out.new_draw_neg;
        const std::size_t check_val_1 = d.dot(out.new_mntm_neg) >= 0.0 ? 1 : 0;
        const std::size_t check_val_2 = d.dot(out.new_mntm_pos) >= 0.0 ? 1 : 0;

        s_p_val = check_val_1 * s_pp_val * check_val_2;
    }

    out.n_val = n_p_val;
    out.s_val = s_p_val;
    out.alpha_val = alpha_p_val;
    out.n_alpha_val = n_alpha_p_val;
    out.new_draw = std::move(new_draw_p);
}

// Packs the separate arguments into the context and output structs, building the kinetic energy
// object once for the whole recursion. The braced lists are positional, so their order must match
// the struct members.
void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val, const fp_t prev_U,
                     const fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const Mat_t& inv_precond_matrix, grad_target_fn_t box_log_kernel_fn,
                     nuts_leap_frog_fn_t leap_frog_fn, const std::size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     std::size_t& n_val, std::size_t& s_val, fp_t& alpha_val, std::size_t& n_alpha_val,
                     rand_engine_t& rand_engine, void* target_data)
{
    const kinetic_energy_t kinetic(inv_precond_matrix);
    const nuts_tree_ctx_t ctx{step_size,         log_rand_val, prev_U,      prev_K,     kinetic,
                              box_log_kernel_fn, leap_frog_fn, rand_engine, target_data};
    nuts_build_tree(direction_val, ctx, draw_vec, mntm_vec, tree_depth,
                    nuts_tree_out_t{new_draw, new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg, n_val, s_val,
                                    alpha_val, n_alpha_val});
}

}  // namespace internal
}  // namespace mcmc
