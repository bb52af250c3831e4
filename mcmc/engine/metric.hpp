// The NUTS engine's metric: the inverse mass matrix in one convention, and every operation on momenta.
#pragma once

#include <optional>
#include <string>

#include "../../misc/mcmc_structs.hpp"

namespace mcmc {

enum class metric_kind_t {
    identity,
    diag,      // a positive diagonal
    dense,     // a symmetric positive definite matrix
    low_rank,  // S (I + U diag(lambda - 1) U') S with S = diag(sqrt(d)) and U orthonormal (n x k)
};

const char* metric_kind_name(metric_kind_t kind);

// The inverse mass matrix M^-1 of a run: the momentum draw p ~ N(0, M), the velocity M^-1 p and the
// kinetic energy p' M^-1 p / 2. Nothing else knows how it is stored.
class metric_t
{
public:
    metric_t() = default;

    static metric_t identity(Eigen::Index n);
    // d: the positive finite diagonal of M^-1
    static metric_t diagonal(const ColVec_t& d);
    // inv_mass: symmetric positive definite M^-1 (factored by Cholesky, or by its eigenvectors when
    // rounding defeats Cholesky on an ill-conditioned but positive definite matrix)
    static metric_t dense(const Mat_t& inv_mass);
    // the same when Cholesky factors inv_mass, else nothing (no fallback): for a caller that has a
    // better-conditioned form of the matrix to fall back to
    static std::optional<metric_t> dense_by_cholesky(const Mat_t& inv_mass);
    // M^-1 = S V diag(values) V' S with S = diag(sqrt(d)) and V orthonormal (n x n): a dense metric
    // kept in factors, so that eigenvalues spanning many orders of magnitude keep their precision
    static metric_t dense_factored(const ColVec_t& d, const Mat_t& vectors, const ColVec_t& values);
    // d as above; vectors: n x k with orthonormal columns; values: k positive eigenvalues of the
    // scaled M^-1 along them (1 elsewhere)
    static metric_t low_rank(const ColVec_t& d, const Mat_t& vectors, const ColVec_t& values);

    metric_kind_t kind() const { return kind_; }
    Eigen::Index size() const { return n_; }
    Eigen::Index rank() const { return static_cast<Eigen::Index>(values_.size()); }

    // p = M^(1/2) z for standard normals z
    void momentum(const ColVec_t& z, ColVec_t& p) const;
    // v = M^-1 p
    void velocity(const ColVec_t& p, ColVec_t& v) const;
    // p' M^-1 p / 2
    fp_t kinetic(const ColVec_t& p) const;

    // a dense metric kept in factors (dense_factored): its d, vectors and values are the parts
    bool factored() const { return kind_ == metric_kind_t::dense && vectors_.size() > 0; }

    // the parts as stored (for continuing a run); empty where the kind has none
    const ColVec_t& diagonal_part() const { return d_; }
    const Mat_t& dense_part() const { return dense_; }
    const Mat_t& vectors() const { return vectors_; }
    const ColVec_t& values() const { return values_; }

    // M^-1 as a matrix: for tests and reports, O(n^2) memory
    Mat_t inverse_mass() const;
    // its diagonal (the variances of the velocity per coordinate), without forming the matrix
    ColVec_t inverse_mass_diagonal() const;

private:
    metric_kind_t kind_ = metric_kind_t::identity;
    Eigen::Index n_ = 0;
    ColVec_t d_;           // diag, low-rank and factored dense: the diagonal
    ColVec_t sqrt_d_;      // its square root (low-rank, factored dense: S)
    Mat_t dense_;          // dense: M^-1
    Mat_t chol_;           // dense, unfactored: lower Cholesky factor C of M^-1 (M^(1/2) z = C^-T z)
    Mat_t vectors_;        // low-rank: U; factored dense: V
    ColVec_t values_;      // low-rank, factored dense: lambda
    ColVec_t root_values_; // factored dense: lambda^(-1/2)
    ColVec_t values_m1_;   // lambda - 1
    ColVec_t momentum_c_;  // lambda^(-1/2) - 1
    mutable ColVec_t work_, work_k_, kinetic_v_;
};

}  // namespace mcmc
