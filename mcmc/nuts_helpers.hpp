#pragma once

#include <cstddef>
#include <functional>

#include "mcmc/hmc_helpers.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// Advances (new_draw, new_mntm) in place by n_leap_steps leapfrog steps of size step_size.
using nuts_leap_frog_fn_t = std::function<void(fp_t step_size, uint_t n_leap_steps, ColVec_t& new_draw,
                                               ColVec_t& new_mntm, void* target_data)>;

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 grad_target_fn_t box_log_kernel_fn, nuts_leap_frog_fn_t leap_frog_fn,
                                 void* target_data, fp_t step_size);

// Builds one subtree of 2^tree_depth leapfrog steps in direction direction_val (-1 or +1).
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                     const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     grad_target_fn_t box_log_kernel_fn, nuts_leap_frog_fn_t leap_frog_fn, std::size_t tree_depth,
                     ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, std::size_t& n_val, std::size_t& s_val, fp_t& alpha_val,
                     std::size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data);

// What stays fixed while one trajectory grows.
struct nuts_tree_ctx_t {
    fp_t step_size;
    fp_t log_rand_val;
    fp_t prev_U;
    fp_t prev_K;
    const kinetic_energy_t& kinetic;
    const grad_target_fn_t& box_log_kernel_fn;
    const nuts_leap_frog_fn_t& leap_frog_fn;
    rand_engine_t& rand_engine;
    void* target_data;
};

struct nuts_tree_out_t {
    ColVec_t& new_draw;
    ColVec_t& new_draw_pos;
    ColVec_t& new_draw_neg;
    ColVec_t& new_mntm_pos;
    ColVec_t& new_mntm_neg;
    std::size_t& n_val;
    std::size_t& s_val;
    fp_t& alpha_val;
    std::size_t& n_alpha_val;
};

// The recursion behind nuts_build_tree, with the run's kinetic energy passed in.
void nuts_build_tree(int direction_val, const nuts_tree_ctx_t& ctx, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, std::size_t tree_depth, const nuts_tree_out_t& out);

}  // namespace internal
}  // namespace mcmc
