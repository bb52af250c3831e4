// The set-up the five samplers share: their configured matrices, the run's private record, the start check.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "../misc/cholesky.hpp"
#include "../misc/format_number.hpp"
#include "../misc/mcmc_structs.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

// The configured matrix when it holds exactly n_vals^2 entries, else the identity.
inline Mat_t matrix_or_identity(const Mat_t& mat, const Eigen::Index n_vals)
{
    if (mat.size() == n_vals * n_vals) {
        return Eigen::Map<const Mat_t>(mat.data(), n_vals, n_vals);
    }
    return Mat_t::Identity(n_vals, n_vals);
}

// True when every entry off the diagonal is zero.
inline bool is_diagonal(const Mat_t& mat)
{
    return mat.rows() == mat.cols() && Mat_t(mat.diagonal().asDiagonal()) == mat;
}

// The run's private record: a fresh one, assigned from the caller's when there is one.
inline algo_settings_t private_settings(const algo_settings_t* settings_inp)
{
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }
    return settings;
}

// A matrix fixed for a run, applied to many vectors. Diagonal matrices (the identity default above
// all) take an O(n) route that gives the same result as the dense product whenever the vector
// is finite; other vectors take the dense route, so that non-finite values spread as they would.
// A matrix made from its diagonal alone builds its dense form only if that is ever needed.
class fixed_matrix_t
{
public:
    fixed_matrix_t() = default;

    explicit fixed_matrix_t(Mat_t mat, const bool lower_triangular = false)
        : mat_(std::move(mat)), lower_(lower_triangular)
    {
        diagonal_ = internal::is_diagonal(mat_);
        if (diagonal_) {
            diag_ = mat_.diagonal();
        }
    }

    static fixed_matrix_t from_diagonal(ColVec_t diag)
    {
        fixed_matrix_t out;
        out.diagonal_ = true;
        out.lower_ = true;
        out.dense_pending_ = true;
        out.diag_ = std::move(diag);
        return out;
    }

    const Mat_t& mat() const
    {
        if (dense_pending_) {
            mat_ = diag_.asDiagonal();
            dense_pending_ = false;
        }
        return mat_;
    }
    bool is_diagonal() const { return diagonal_; }
    // the diagonal, kept only for a diagonal matrix
    const ColVec_t& diagonal() const { return diag_; }

    // out = mat * v
    void times(const ColVec_t& v, ColVec_t& out) const
    {
        if (diagonal_ && v.allFinite()) {
            out = diag_.cwiseProduct(v);
        } else if (lower_) {
            out.noalias() = mat().triangularView<Eigen::Lower>() * v;
        } else {
            out.noalias() = mat() * v;
        }
    }

    ColVec_t operator*(const ColVec_t& v) const
    {
        ColVec_t out;
        times(v, out);
        return out;
    }

private:
    mutable Mat_t mat_;
    mutable bool dense_pending_ = false;
    bool lower_ = false;
    bool diagonal_ = false;
    ColVec_t diag_;
};

// Throws std::invalid_argument for what no run can use: an empty starting point, and with bounds
// in use (and check_box), bounds vectors shorter than the start or a start that is not strictly
// inside its box.
void check_start(const char* sampler_name, const ColVec_t& initial_vals, const algo_settings_t& settings,
                 bool check_box = true);

// Kept draws live on the unbounded scale until the end of a run.
inline void inv_transform_rows(Mat_t& draws_out, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                               const ColVec_t& upper_bounds)
{
    for (Eigen::Index r = 0; r < draws_out.rows(); ++r) {
        const RowVec_t row = draws_out.row(r);
        draws_out.row(r) = inv_transform(row, bounds_type, lower_bounds, upper_bounds);
    }
}

}  // namespace internal
}  // namespace mcmc
