// dmvnorm and gaussian_log_density: the normal log densities of the samplers.
#pragma once

#include <memory>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {
namespace stats_mcmc {

// Multivariate normal density of X with mean mu_par and covariance Sigma_par (log when log_form).
fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, bool log_form = false);

// The same density with the covariance's factorisations made once by the caller, for a covariance
// that does not change between calls.
struct dmvnorm_factors_t {
    explicit dmvnorm_factors_t(const Mat_t& Sigma_par);

    // the QR decomposition, made at the first call that needs it
    const Eigen::ColPivHouseholderQR<Mat_t>& qr() const;

    Mat_t Sigma;
    fp_t log_det;
    // c * I (MALA's default h^2 P with P the identity): the QR solve reduces to a division with
    // the same result for finite vectors, so a run on finite values never decomposes
    bool scaled_identity;
    fp_t scale;

private:
    mutable std::shared_ptr<const Eigen::ColPivHouseholderQR<Mat_t>> qr_;
};

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const dmvnorm_factors_t& factors, bool log_form = false);

}  // namespace stats_mcmc
}  // namespace mcmc
