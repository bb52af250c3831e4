// The multivariate normal log density.
#include "dmvnorm.hpp"

#include <cmath>
#include <limits>

#include "../misc/cholesky.hpp"

namespace mcmc {
namespace stats_mcmc {

namespace {

// Computes a log determinant from a Cholesky factor and a quadratic form from a QR solve, then
// joins them in dmvnorm_from_parts. One dmvnorm overload factorises on each call; the other reads
// a dmvnorm_factors_t, which holds the determinant and builds its QR on demand. The QR arrives as
// a callable, so the scaled-identity route can skip it.
fp_t chol_log_det(const Mat_t& Sigma_par)
{
    // from the lower triangle; a positive diagonal takes the O(n) route
    const Mat_t L = internal::lower_chol(Sigma_par);
    fp_t log_det = 0.0;
    for (Eigen::Index i = 0; i < L.rows(); ++i) {
        log_det += 2.0 * std::log(L(i, i));
    }
    return log_det;
}

template <class QrSource>
fp_t dmvnorm_from_parts(const ColVec_t& X, const ColVec_t& mu_par, const QrSource& qr, const fp_t log_det,
                        const bool log_form, const fp_t* identity_scale = nullptr)
{
    const fp_t K = static_cast<fp_t>(X.size());
    const fp_t cons_term = (-0.5 * K) * 1.8378770664093456;

    const ColVec_t X_cent = X - mu_par;
    ColVec_t solved;
    if (identity_scale && X_cent.allFinite()) {
        solved = X_cent / *identity_scale;
    } else {
        solved = qr().solve(X_cent);
    }
    const fp_t quad_term = X_cent.dot(solved);

    fp_t ret = cons_term - 0.5 * (log_det + quad_term);

    if (!log_form) {
        ret = std::exp(ret);
        // A narrow covariance can push the density past the largest fp_t; the cap keeps it finite.
        // NaN passes through unchanged.
        if (std::isinf(ret)) {
            ret = std::numeric_limits<fp_t>::max();
        }
    }

    return ret;
}

}  // namespace

const Eigen::ColPivHouseholderQR<Mat_t>& dmvnorm_factors_t::qr() const
{
    // Later calls, and copies taken after this point, share the one decomposition, so Sigma must
    // not change after construction.
    if (!qr_) {
        qr_ = std::make_shared<const Eigen::ColPivHouseholderQR<Mat_t>>(Sigma);
    }
    return *qr_;
}

dmvnorm_factors_t::dmvnorm_factors_t(const Mat_t& Sigma_par)
    : Sigma(Sigma_par), log_det(chol_log_det(Sigma_par)), scaled_identity(false), scale(0.0)
{
    if (Sigma_par.rows() > 0 && Sigma_par.rows() == Sigma_par.cols()) {
        const fp_t c = Sigma_par(0, 0);
        // The match is exact: one tiny off-diagonal entry selects the QR route. scale is stored
        // either way but read only when this flag is set.
        scaled_identity = std::isfinite(c) && c > 0.0 && Sigma_par == c * Mat_t::Identity(Sigma_par.rows(), Sigma_par.cols());
        scale = c;
    }
}

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, const bool log_form)
{
    const Eigen::ColPivHouseholderQR<Mat_t> qr(Sigma_par);
    const auto qr_ref = [&qr]() -> const Eigen::ColPivHouseholderQR<Mat_t>& { return qr; };
    return dmvnorm_from_parts(X, mu_par, qr_ref, chol_log_det(Sigma_par), log_form);
}

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const dmvnorm_factors_t& factors, const bool log_form)
{
    const auto qr_ref = [&factors]() -> const Eigen::ColPivHouseholderQR<Mat_t>& { return factors.qr(); };
    return dmvnorm_from_parts(X, mu_par, qr_ref, factors.log_det, log_form,
                              factors.scaled_identity ? &factors.scale : nullptr);
}

}  // namespace stats_mcmc
}  // namespace mcmc
