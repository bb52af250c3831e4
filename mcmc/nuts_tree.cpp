// The NUTS trajectory tree (slice sampling, uniform choice within subtrees) and the initial step size.
#include "nuts_tree.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// A leaf whose energy exceeds the slice level by more than this counts as divergent.
constexpr fp_t max_tuning_par = 1000.0;

// -log density, with every non-finite value counted as +infinity (outside any slice)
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

    const fp_t start_U = potential_energy(box_log_kernel_fn, draw_vec, target_data);
    const fp_t start_K = kinetic(mntm_vec);

    // log of the acceptance ratio of one leapfrog step at the current step size
    auto one_step_log_ratio = [&]() -> fp_t {
        ColVec_t new_draw = draw_vec;
        ColVec_t new_mntm = mntm_vec;
        leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
        const fp_t prop_U = potential_energy(box_log_kernel_fn, new_draw, target_data);
        const fp_t prop_K = kinetic(new_mntm);
        return (start_U + start_K) - (prop_U + prop_K);
    };

    fp_t log_ratio = one_step_log_ratio();
    // +1: the ratio is above one half, so double while it stays there; -1: halve until it gets there
    const fp_t direction = log_ratio > log_half ? 1.0 : -1.0;

    while (direction * log_ratio > -direction * log_two) {
        log_step_size += direction * log_two;
        // A target whose value is noisy, flat or not finite may never cross one half; stop once
        // the step size is no longer a positive finite number instead of running on forever.
        const fp_t next_step = std::exp(log_step_size);
        if (!(std::isfinite(next_step) && next_step > 0.0)) {
            throw std::runtime_error(
                direction > 0 ? "NUTS initial step-size search: the step size grew past the largest finite value; "
                                "the log density appears flat, or not finite, away from the starting point"
                              : "NUTS initial step-size search: the step size shrank to zero without the one-step "
                                "acceptance rising above one half; the log density may be noisy, or not finite, "
                                "near the starting point");
        }
        log_ratio = one_step_log_ratio();
    }

    return std::exp(log_step_size);
}

namespace {

// A leaf: one leapfrog step from the start.
void build_leaf(const int direction_val, const nuts_trajectory_t& trajectory, const ColVec_t& draw_vec,
                const ColVec_t& mntm_vec, const nuts_subtree_t& out)
{
    out.proposal = draw_vec;
    ColVec_t new_mntm = mntm_vec;

    trajectory.leap_frog_fn(direction_val * trajectory.step_size, 1, out.proposal, new_mntm,
                            trajectory.target_data);

    const fp_t prop_U = potential_energy(trajectory.box_log_kernel_fn, out.proposal, trajectory.target_data);
    const fp_t prop_K = trajectory.kinetic(new_mntm);

    // comparisons with NaN are false: a NaN energy is outside the slice and divergent
    out.n_valid = ((-prop_U - prop_K) >= trajectory.log_slice) ? 1 : 0;
    out.keep_going = (max_tuning_par - prop_U - prop_K) > trajectory.log_slice;

    out.draw_pos = out.proposal;
    out.draw_neg = out.proposal;
    out.mntm_pos = new_mntm;
    out.mntm_neg = std::move(new_mntm);

    // min(1, exp(energy drop)), where a NaN drop counts as no loss
    const fp_t energy_drop = (trajectory.initial_U + trajectory.initial_K) - (prop_U + prop_K);
    out.accept_sum = std::exp(energy_drop < 0.0 ? energy_drop : 0.0);
    out.n_leaves = 1;
}

}  // namespace

void nuts_build_subtree(const int direction_val, const nuts_trajectory_t& trajectory, const ColVec_t& draw_vec,
                        const ColVec_t& mntm_vec, const std::size_t tree_depth, const nuts_subtree_t& out)
{
    if (tree_depth == 0) {
        build_leaf(direction_val, trajectory, draw_vec, mntm_vec, out);
        return;
    }

    // first half: writes the subtree's ends straight into the outputs
    ColVec_t first_proposal;
    std::size_t n_valid = 0, n_leaves = 0;
    bool keep_going = false;
    fp_t accept_sum = 0.0;
    nuts_build_subtree(direction_val, trajectory, draw_vec, mntm_vec, tree_depth - 1,
                       nuts_subtree_t{first_proposal, out.draw_pos, out.draw_neg, out.mntm_pos, out.mntm_neg,
                                      n_valid, keep_going, accept_sum, n_leaves});

    // a divergence or U-turn inside the first half stops the subtree: no second half, no uniform
    if (keep_going) {
        // second half: continues from the first half's end in the direction of travel; its
        // other end lies inside this subtree and is dropped
        ColVec_t second_proposal, inner_draw, inner_mntm;
        std::size_t second_n_valid = 0, second_n_leaves = 0;
        bool second_keep_going = false;
        fp_t second_accept_sum = 0.0;

        // the start is copied: the call writes the end it starts from
        if (direction_val == -1) {
            const ColVec_t start_draw = out.draw_neg;
            const ColVec_t start_mntm = out.mntm_neg;
            nuts_build_subtree(direction_val, trajectory, start_draw, start_mntm, tree_depth - 1,
                               nuts_subtree_t{second_proposal, inner_draw, out.draw_neg, inner_mntm, out.mntm_neg,
                                              second_n_valid, second_keep_going, second_accept_sum,
                                              second_n_leaves});
        } else {
            const ColVec_t start_draw = out.draw_pos;
            const ColVec_t start_mntm = out.mntm_pos;
            nuts_build_subtree(direction_val, trajectory, start_draw, start_mntm, tree_depth - 1,
                               nuts_subtree_t{second_proposal, out.draw_pos, inner_draw, out.mntm_pos, inner_mntm,
                                              second_n_valid, second_keep_going, second_accept_sum,
                                              second_n_leaves});
        }

        // uniform choice among the valid points of both halves; the counts are summed as integers
        // first (0/0 gives NaN, and the comparison then keeps the first half's proposal)
        const fp_t second_share =
            static_cast<fp_t>(second_n_valid) / static_cast<fp_t>(n_valid + second_n_valid);
        const fp_t z = pelk::stats::runif(trajectory.rand_engine);
        if (z < second_share) {
            first_proposal = std::move(second_proposal);
        }

        n_valid += second_n_valid;
        accept_sum += second_accept_sum;
        n_leaves += second_n_leaves;

        keep_going = second_keep_going && no_u_turn(out.draw_pos, out.draw_neg, out.mntm_pos, out.mntm_neg);
    }

    out.n_valid = n_valid;
    out.keep_going = keep_going;
    out.accept_sum = accept_sum;
    out.n_leaves = n_leaves;
    out.proposal = std::move(first_proposal);
}

void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val, const fp_t prev_U,
                     const fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const Mat_t& inv_precond_matrix, grad_target_fn_t box_log_kernel_fn,
                     nuts_leap_frog_fn_t leap_frog_fn, const std::size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     std::size_t& n_val, std::size_t& s_val, fp_t& alpha_val, std::size_t& n_alpha_val,
                     rand_engine_t& rand_engine, void* target_data)
{
    const kinetic_energy_t kinetic(inv_precond_matrix);
    const nuts_trajectory_t trajectory{step_size,         log_rand_val, prev_U,      prev_K,     kinetic,
                                       box_log_kernel_fn, leap_frog_fn, rand_engine, target_data};
    bool keep_going = false;
    nuts_build_subtree(direction_val, trajectory, draw_vec, mntm_vec, tree_depth,
                       nuts_subtree_t{new_draw, new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg, n_val,
                                      keep_going, alpha_val, n_alpha_val});
    s_val = keep_going ? 1 : 0;
}

}  // namespace internal
}  // namespace mcmc
