// Pieces every sampler's set-up shares.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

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

// The diagonal of a configured matrix that is diagonal with positive finite entries (the identity
// default included), for which factorising and inverting reduce to O(n) work with the same bits;
// empty otherwise.
inline ColVec_t positive_diagonal_or_empty(const Mat_t& mat, const Eigen::Index n_vals)
{
    if (mat.size() != n_vals * n_vals) {
        return ColVec_t::Ones(n_vals);
    }
    const Eigen::Map<const Mat_t> square(mat.data(), n_vals, n_vals);
    for (Eigen::Index c = 0; c < n_vals; ++c) {
        for (Eigen::Index r = 0; r < n_vals; ++r) {
            const fp_t v = square(r, c);
            if (r == c ? !(std::isfinite(v) && v > 0.0) : v != 0.0) {
                return ColVec_t();
            }
        }
    }
    return square.diagonal();
}

// Lower-triangular Cholesky factor from the lower triangle; failure is not tested. A diagonal
// with positive entries is factorised in O(n): the factor is its element-wise square root, which
// is what the dense factorisation computes for it.
Mat_t lower_chol(const Mat_t& mat);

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

// A number for a message, with the given significant digits (17 reproduce a double exactly).
std::string format_number(fp_t v, int significant_digits);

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
