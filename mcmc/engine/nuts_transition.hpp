// One NUTS transition of the engine (multinomial sampling among the trajectory's points, biased
// progressive sampling across subtrees, the generalised U-turn criterion with the checks across
// subtrees, divergence detection) and the search for a first step size.
#pragma once

#include <cstddef>
#include <vector>

#include "../../misc/mcmc_structs.hpp"
#include "adaptive_leapfrog.hpp"
#include "metric.hpp"
#include "trajectory.hpp"

namespace mcmc {
namespace internal {

// A candidate draw: what the next iteration needs of it, and its energy for the statistics.
struct proposal_t {
    ColVec_t q;
    ColVec_t grad;
    fp_t logp = 0.0;
    fp_t H = 0.0;

    void take(const phase_point_t& z, const fp_t h)
    {
        q = z.q;
        grad = z.grad;
        logp = z.logp;
        H = h;
    }
};

// The locals of one level of the tree recursion, allocated once per chain: a level's children
// run one after the other on the level below, so each level needs one set.
struct tree_level_t {
    ColVec_t p_sharp_init_end, p_init_end, rho_init;
    ColVec_t p_sharp_final_beg, p_final_beg, rho_final;

    explicit tree_level_t(const Eigen::Index n)
        : p_sharp_init_end(n), p_init_end(n), rho_init(n), p_sharp_final_beg(n), p_final_beg(n), rho_final(n)
    {
    }
};

// What bounds one transition's trajectory.
struct transition_limits_t {
    std::size_t max_tree_depth = 10;
    fp_t max_energy_error = 1000.0;  // a leaf whose energy error exceeds this is divergent
    bool adaptive = false;           // macro steps refined within the orbit (adaptive_leapfrog.hpp)
    step_refinement_t refinement;
};

// What one transition did, for the draw's statistics and for warm-up.
struct transition_t {
    fp_t acceptance_rate;
    fp_t energy;
    fp_t energy_error;      // H of the draw - H of the start
    fp_t max_energy_error;  // the trajectory's H - H0 of the largest size
    std::size_t tree_depth;
    std::size_t n_steps;    // gradient evaluations
    bool diverging;
    bool turned;  // ended by a U-turn (of the whole or of a subtree)
    std::size_t macro_steps = 0;  // the trajectory's points after the start (n_steps under the leapfrog)
    std::size_t refined = 0;      // of those, made of more than one micro step
    bool irreversible = false;    // ended at a macro step whose reversal chooses fewer micro steps
};

// What fixes a transition's growth in place of random draws, for tests of the tree itself: the
// starting momentum and each doubling's direction (true: forward), at most forward.size() doublings.
struct fixed_growth_t {
    ColVec_t momentum;
    std::vector<bool> forward;
};

// Workspace of one chain, reused by every transition.
struct chain_workspace_t {
    std::vector<tree_level_t> levels;
    phase_point_t z_fwd, z_bck;
    proposal_t z_sample, z_propose;
    ColVec_t rand_vec, rho, rho_fwd, rho_bck;
    ColVec_t p_sharp_fwd_fwd, p_sharp_fwd_bck, p_sharp_bck_fwd, p_sharp_bck_bck;
    ColVec_t p_fwd_fwd, p_fwd_bck, p_bck_fwd, p_bck_bck;
    macro_step_workspace_t macro;  // sized by the adaptive leapfrog's first step

    chain_workspace_t(const Eigen::Index n, const std::size_t max_depth)
        : z_sample{ColVec_t(n), ColVec_t(n)}, z_propose{ColVec_t(n), ColVec_t(n)}, rand_vec(n), rho(n), rho_fwd(n),
          rho_bck(n), p_sharp_fwd_fwd(n), p_sharp_fwd_bck(n), p_sharp_bck_fwd(n), p_sharp_bck_bck(n), p_fwd_fwd(n),
          p_fwd_bck(n), p_bck_fwd(n), p_bck_bck(n)
    {
        levels.reserve(max_depth + 1);
        for (std::size_t d = 0; d <= max_depth; ++d) {
            levels.emplace_back(n);
        }
    }
};

// One transition from current (q, grad, logp); current becomes the draw.
transition_t nuts_transition(proposal_t& current, const fused_leapfrog_t& leapfrog, const metric_t& metric,
                             rand_engine_t& rand_engine, fp_t step_size, const transition_limits_t& limits,
                             chain_workspace_t& w, const fixed_growth_t* fixed = nullptr);

// A first step size: double or halve until one leapfrog step's acceptance crosses 0.8. Every
// search ends: after 200 steps either way (a factor 1e60) the target shows no scale.
fp_t find_initial_step_size(const proposal_t& start, const fused_leapfrog_t& leapfrog, const metric_t& metric,
                            rand_engine_t& rand_engine, fp_t step_size, ColVec_t& rand_vec);

}  // namespace internal
}  // namespace mcmc
