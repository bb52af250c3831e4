// AutoMALA's step-size search: the step size doubled or halved from the one-step acceptance.
#include "automala_step_size.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "mala_proposal.hpp"
#include "../misc/cholesky.hpp"

namespace mcmc {
namespace internal {

namespace {

// A's factorisation, made at the first step that needs it: a positive diagonal A never does.
struct position_step_solver_t {
    Mat_t A;
    ColVec_t A_root;  // the factor's diagonal when A is a positive diagonal, else empty
    mutable std::unique_ptr<const cholesky_t> llt;

    explicit position_step_solver_t(const Mat_t& M) : A(automala_position_step_matrix(M))
    {
        const ColVec_t diag = positive_diagonal_or_empty(A, A.rows());
        if (diag.size() > 0) {
            A_root = diag.cwiseSqrt();
        }
    }

    ColVec_t solve(const ColVec_t& p) const
    {
        // for a diagonal A the two triangular solves reduce to two divisions by the factor's diagonal
        if (A_root.size() > 0 && p.allFinite()) {
            return p.cwiseQuotient(A_root).cwiseQuotient(A_root);
        }
        if (!llt) {
            llt = std::make_unique<const cholesky_t>(A);
        }
        return llt->solve(p);
    }
};

}  // namespace

automala_leap_frog_fn_t make_automala_leap_frog(const grad_target_fn_t& target_log_kernel, const bool vals_bound,
                                                const Mat_t& M)
{
    auto solver = std::make_shared<const position_step_solver_t>(M);

    return [target_log_kernel, vals_bound, solver](const ColVec_t& x, void* target_data, const ColVec_t& p,
                                                   const Mat_t&, const fp_t eps) -> leap_frog_result_t {
        const Eigen::Index n_vals = x.size();
        ColVec_t x_prime(n_vals);
        ColVec_t p_prime(n_vals);
        ColVec_t grad(n_vals);

        if (vals_bound) {
            throw std::runtime_error("Bounds not yet supported for autoMALA.");
        }

        target_log_kernel(x, &grad, target_data);
        p_prime = p + (0.5 * eps) * grad;

        x_prime = x + eps * solver->solve(p_prime);

        const fp_t logp = target_log_kernel(x_prime, &grad, target_data);
        p_prime = p_prime + (0.5 * eps) * grad;

        return leap_frog_result_t{std::move(x_prime), -p_prime, logp};
    };
}

momentum_density_t::momentum_density_t(const Mat_t& M)
    : M_(M.triangularView<Eigen::Lower>(), true), log_diag_sum_(chol_log_diag_sum(M)),
      divide_(M_.is_diagonal() && M_.diagonal().allFinite() && (M_.diagonal().array() != 0.0).all())
{
}

fp_t momentum_density_t::operator()(const ColVec_t& p) const
{
    if (divide_ && p.allFinite()) {
        // forward substitution with a diagonal factor
        const ColVec_t Lz = p.cwiseQuotient(M_.diagonal());
        const fp_t d = static_cast<fp_t>(p.size());
        return -0.5 * (Lz.dot(Lz) + d * 1.8378770664093453 + (log_diag_sum_ + log_diag_sum_));
    }
    return gaussian_log_density(p, M_.mat(), log_diag_sum_);
}

step_size_result_t automala_select_step_size(const automala_leap_frog_fn_t& leap_frog, const ColVec_t& x,
                                             const ColVec_t& p, const fp_t a, const fp_t b, const fp_t eps_init,
                                             const fp_t logp, void* target_data, const Mat_t& M,
                                             const momentum_density_t& momentum_density)
{
    // the kinetic term of the starting momentum is the same in every pass
    const fp_t kinetic_start = momentum_density(p);
    const fp_t log_a = std::log(a);
    const fp_t log_b = std::log(b);

    // log acceptance ratio of a step, evaluated left to right (the order is part of the contract)
    auto ell_of = [&](const leap_frog_result_t& step) -> fp_t {
        return ((step.logp - logp) + momentum_density(step.p_prime)) - kinetic_start;
    };

    fp_t eps = eps_init;
    leap_frog_result_t step = leap_frog(x, target_data, p, M, eps);
    fp_t ell = ell_of(step);

    const int delta = static_cast<int>(ell >= log_b) - static_cast<int>(log_a >= ell);
    std::int64_t j = 0;

    if (delta == 0) {
        return step_size_result_t{eps_init, 0, std::move(step.x_prime), std::move(step.p_prime), step.logp};
    }

    const fp_t factor = delta > 0 ? 2.0 : 0.5;

    for (std::uint64_t i = 0; i < 10000000000ULL; ++i) {
        const fp_t eps_prev = eps;
        eps = factor * eps;
        j += delta;

        // A degenerate target (constant, or NaN away from x) never meets a stop test; end the search
        // once the step size leaves the positive finite doubles instead of running on forever.
        const bool eps_usable = std::isfinite(eps) && eps > 0.0;
        if (delta == 1 && !eps_usable) {
            if (std::isfinite(eps_prev) && eps_prev > 0.0) {
                throw std::runtime_error(
                    "AutoMALA step-size search: the step size grew past the largest finite value; the log density "
                    "appears flat, or not finite, away from the current point");
            }
            throw std::runtime_error("AutoMALA step-size search: the initial step size must be a positive finite "
                                     "number, got " + std::to_string(eps_prev));
        }

        step = leap_frog(x, target_data, p, M, eps);
        ell = ell_of(step);

        if (delta == 1 && ell < log_b) {
            eps = 0.5 * eps;
            step = leap_frog(x, target_data, p, M, eps);
            return step_size_result_t{eps, j - 1, std::move(step.x_prime), std::move(step.p_prime), step.logp};
        }

        if (delta == -1 && (ell > log_a || !eps_usable)) {
            return step_size_result_t{eps, j, std::move(step.x_prime), std::move(step.p_prime), step.logp};
        }
    }

    // the pass cap of 10^10 is out of reach: a finite search ends above; keep the last step
    return step_size_result_t{eps, j, std::move(step.x_prime), std::move(step.p_prime), step.logp};
}

}  // namespace internal
}  // namespace mcmc
