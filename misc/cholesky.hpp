// The Cholesky factorisation every part of the library shares, compiled in one source only.
#pragma once

#include <cmath>
#include <memory>

#include "mcmc_structs.hpp"

namespace mcmc {

// A = L L' from the lower triangle of a symmetric A. The factorisation is Eigen's, made in one
// place: instantiating it is a large part of the build time of every source that does.
class cholesky_t
{
public:
    explicit cholesky_t(const Mat_t& a);

    // false when A is not positive definite
    bool ok() const;
    // L, with zeros above the diagonal
    Mat_t lower() const;
    // x with A x = b
    ColVec_t solve(const ColVec_t& b) const;

private:
    std::shared_ptr<const Eigen::LLT<Mat_t, Eigen::Lower>> llt_;
};

namespace internal {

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

}  // namespace internal

}  // namespace mcmc
