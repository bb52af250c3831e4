// The tests' reference decompositions.
#include "reference_algebra.hpp"

namespace orvik_test {

mcmc::Mat_t inverse(const mcmc::Mat_t& a)
{
    return a.inverse();
}

mcmc::fp_t determinant(const mcmc::Mat_t& a)
{
    return a.determinant();
}

mcmc::Mat_t cholesky_lower(const mcmc::Mat_t& a)
{
    // matrixL() is only a view into the temporary solver, so the conversion to a dense Mat_t has
    // to happen within this statement, before the solver is destroyed.
    return Eigen::LLT<mcmc::Mat_t, Eigen::Lower>(a).matrixL();
}

mcmc::ColVec_t symmetric_eigenvalues(const mcmc::Mat_t& a)
{
    return Eigen::SelfAdjointEigenSolver<mcmc::Mat_t>(a, Eigen::EigenvaluesOnly).eigenvalues();
}

mcmc::Mat_t orthonormal_q(const mcmc::Mat_t& a)
{
    // householderQ() is a sequence of reflections; returning it as Mat_t multiplies them out.
    return Eigen::HouseholderQR<mcmc::Mat_t>(a).householderQ();
}

}  // namespace orvik_test
