// The Cholesky factorisation every part of the library shares, compiled in one source only.
#pragma once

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

}  // namespace mcmc
