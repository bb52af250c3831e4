// The shared Cholesky factorisation.
#include "cholesky.hpp"

namespace mcmc {

// Copies of the object share this one immutable factorisation. A failed one does not throw; it
// shows only in ok(), so test that before using lower() or solve().
cholesky_t::cholesky_t(const Mat_t& a) : llt_(std::make_shared<const Eigen::LLT<Mat_t, Eigen::Lower>>(a)) {}

bool cholesky_t::ok() const
{
    return llt_->info() == Eigen::Success;
}

Mat_t cholesky_t::lower() const
{
    return llt_->matrixL();
}

ColVec_t cholesky_t::solve(const ColVec_t& b) const
{
    return llt_->solve(b);
}

namespace internal {

Mat_t lower_chol(const Mat_t& mat)
{
    // The helper answers a size mismatch with ones, so only square input may reach it. diag(4, 9)
    // gives diag(2, 3) here without a dense factorisation.
    if (mat.rows() == mat.cols()) {
        const ColVec_t diag = positive_diagonal_or_empty(mat, mat.rows());
        if (diag.size() > 0) {
            return diag.cwiseSqrt().asDiagonal();
        }
    }
    return cholesky_t(mat).lower();
}

}  // namespace internal

}  // namespace mcmc
