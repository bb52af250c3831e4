// Eigen's dense decompositions for the tests' reference values, compiled in one source only.
#pragma once

#include "mcmc/mcmc.hpp"

namespace orvik_test {

// Each one instantiated in a test source would cost that source seconds of compile time.
mcmc::Mat_t inverse(const mcmc::Mat_t& a);
mcmc::fp_t determinant(const mcmc::Mat_t& a);
// lower factor of Eigen's LLT of the lower triangle
mcmc::Mat_t cholesky_lower(const mcmc::Mat_t& a);
// eigenvalues of a symmetric matrix, ascending
mcmc::ColVec_t symmetric_eigenvalues(const mcmc::Mat_t& a);
// the Q of a Householder QR of a square a (orthonormal columns)
mcmc::Mat_t orthonormal_q(const mcmc::Mat_t& a);

}  // namespace orvik_test
