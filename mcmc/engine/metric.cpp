// The NUTS engine's metric: construction, momentum draws, velocities and kinetic energy.
#include "metric.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <stdexcept>

#include "../../misc/cholesky.hpp"

namespace mcmc {

const char* metric_kind_name(const metric_kind_t kind)
{
    switch (kind) {
    case metric_kind_t::identity:
        return "identity";
    case metric_kind_t::diag:
        return "diag";
    case metric_kind_t::dense:
        return "dense";
    case metric_kind_t::low_rank:
        return "low_rank";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

namespace {

void require_positive_finite(const ColVec_t& d, const char* what)
{
    if (d.size() == 0) {
        throw std::invalid_argument(std::string(what) + ": the metric is empty");
    }
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        // The negated comparison catches NaN along with zero and negative entries; the second test
        // catches infinity.
        if (!(d(i) > 0.0) || !std::isfinite(d(i))) {
            throw std::invalid_argument(std::string(what) + ": entries must be positive and finite");
        }
    }
}

}  // namespace

metric_t metric_t::identity(const Eigen::Index n)
{
    if (n <= 0) {
        throw std::invalid_argument("identity metric: the size must be positive");
    }
    metric_t m;
    m.kind_ = metric_kind_t::identity;
    m.n_ = n;
    return m;
}

// d is the diagonal of the inverse mass, in the role of variances: velocity multiplies by it and
// momentum divides by its square root.
metric_t metric_t::diagonal(const ColVec_t& d)
{
    require_positive_finite(d, "diagonal metric");
    metric_t m;
    m.kind_ = metric_kind_t::diag;
    m.n_ = d.size();
    m.d_ = d;
    return m;
}

// Malformed input throws, but a matrix that Cholesky cannot factor returns an empty optional, so
// that a caller can try another route, as dense does. The metric keeps both the matrix, for
// velocity, and its lower factor, for momentum.
std::optional<metric_t> metric_t::dense_by_cholesky(const Mat_t& inv_mass)
{
    if (inv_mass.rows() == 0 || inv_mass.rows() != inv_mass.cols() || !inv_mass.allFinite()) {
        throw std::invalid_argument("dense metric: the matrix must be square, non-empty and finite");
    }
    const fp_t scale = inv_mass.cwiseAbs().maxCoeff();
    // The tolerance is relative: with a largest entry of 4, mirrored entries may differ by 4e-10.
    if (!((inv_mass - inv_mass.transpose()).cwiseAbs().maxCoeff() <= 1e-10 * scale)) {
        throw std::invalid_argument("dense metric: the matrix must be symmetric");
    }
    const cholesky_t llt(inv_mass);
    if (!llt.ok()) {
        return std::nullopt;
    }
    metric_t m;
    m.kind_ = metric_kind_t::dense;
    m.n_ = inv_mass.rows();
    m.dense_ = inv_mass;
    m.chol_ = llt.lower();
    return m;
}

metric_t metric_t::dense(const Mat_t& inv_mass)
{
    if (std::optional<metric_t> m = dense_by_cholesky(inv_mass)) {
        return std::move(*m);
    }
    // rounding can defeat Cholesky on a matrix whose eigenvalues span many orders of magnitude
    const Mat_t sym = (inv_mass + inv_mass.transpose()) / 2.0;
    // The matrix passed the symmetry check only up to a tolerance, hence the averaged copy.
    const Eigen::SelfAdjointEigenSolver<Mat_t> es(sym);
    // eigenvalues below rounding next to the largest can come out of it slightly negative:
    // those stand for the smallest it resolves; clearly negative ones are refused
    const fp_t top = es.eigenvalues().maxCoeff();
    // With a largest eigenvalue of 1e6, one of -1e-7 is accepted and raised to 1e-8 below, while
    // -1e-5 is refused.
    if (es.info() != Eigen::Success || !(top > 0.0) || !(es.eigenvalues().minCoeff() > -1e-12 * top)) {
        throw std::invalid_argument("dense metric: the matrix must be positive definite");
    }
    // The floor makes each value positive, which dense_factored demands. With d all ones the
    // scaling drops out and the inverse mass is V diag(values) V'.
    return dense_factored(ColVec_t::Ones(inv_mass.rows()), es.eigenvectors(), es.eigenvalues().cwiseMax(1e-14 * top));
}

// Builds the inverse mass S V diag(values) V' S, with S the diagonal of sqrt(d). The factors are
// kept beside the full matrix, so that momentum and velocity can work from them.
metric_t metric_t::dense_factored(const ColVec_t& d, const Mat_t& vectors, const ColVec_t& values)
{
    require_positive_finite(d, "dense metric");
    require_positive_finite(values, "dense metric values");
    const Eigen::Index n = d.size();
    if (vectors.rows() != n || vectors.cols() != n || values.size() != n || !vectors.allFinite()) {
        throw std::invalid_argument("dense metric: the vectors must be n x n for n values");
    }
    const Mat_t gram = vectors.transpose() * vectors;
    // momentum and velocity invert V by transposing it, which holds only for orthonormal columns;
    // otherwise the momentum's covariance would not match the inverse mass that velocity applies.
    if (!((gram - Mat_t::Identity(n, n)).cwiseAbs().maxCoeff() < 1e-6)) {
        throw std::invalid_argument("dense metric: the vectors must be orthonormal");
    }
    metric_t m;
    m.kind_ = metric_kind_t::dense;
    m.n_ = n;
    m.d_ = d;
    m.sqrt_d_ = d.cwiseSqrt();
    m.vectors_ = vectors;
    m.values_ = values;
    // Element by element 1 / sqrt(value): a value of 4 gives 0.5, the momentum's scale along that
    // direction.
    m.root_values_ = values.array().rsqrt();
    const Mat_t sv = m.sqrt_d_.asDiagonal() * vectors;
    m.dense_ = sv * values.asDiagonal() * sv.transpose();
    m.dense_ = (m.dense_ + m.dense_.transpose()) / 2.0;
    m.work_.resize(n);
    return m;
}

// The inverse mass is S (I + U diag(values - 1) U') S, with S the diagonal of sqrt(d): each
// direction in U has its value as variance on the scaled coordinates, and what is orthogonal to
// them keeps 1.
metric_t metric_t::low_rank(const ColVec_t& d, const Mat_t& vectors, const ColVec_t& values)
{
    require_positive_finite(d, "low-rank metric");
    if (vectors.rows() != d.size() || vectors.cols() != values.size()) {
        throw std::invalid_argument("low-rank metric: the vectors must be n x k for k values");
    }
    // No directions at all is allowed and leaves a plain diagonal metric; the check for positive
    // entries would throw on the empty vector.
    if (values.size() > 0) {
        require_positive_finite(values, "low-rank metric values");
        const Mat_t gram = vectors.transpose() * vectors;
        if (!((gram - Mat_t::Identity(values.size(), values.size())).cwiseAbs().maxCoeff() < 1e-6)) {
            throw std::invalid_argument("low-rank metric: the vectors must be orthonormal");
        }
    }
    metric_t m;
    m.kind_ = metric_kind_t::low_rank;
    m.n_ = d.size();
    m.d_ = d;
    m.sqrt_d_ = d.cwiseSqrt();
    m.vectors_ = vectors;
    m.values_ = values;
    // The identity already contributes 1 along each direction, so only the excess is stored: a
    // value of 4 gives 3 here, and 1 / 2 - 1 = -0.5 for the momentum.
    m.values_m1_ = values.array() - 1.0;
    m.momentum_c_ = values.array().rsqrt() - 1.0;
    m.work_.resize(m.n_);
    m.work_k_.resize(values.size());
    return m;
}

// Turns a z of independent standard normals into a momentum with covariance M, the inverse of the
// matrix velocity applies. The low-rank and factored branches write to the metric's own scratch
// vectors although the method is const, so one metric must not serve two threads at once.
void metric_t::momentum(const ColVec_t& z, ColVec_t& p) const
{
    switch (kind_) {
    case metric_kind_t::identity:
        p = z;
        return;
    case metric_kind_t::diag:
        // M is diag(1 / d), so an entry of 4 halves z.
        p = z.cwiseQuotient(d_.cwiseSqrt());
        return;
    case metric_kind_t::dense:
        if (factored()) {
            // M = S^-1 V diag(1/lambda) V' S^-1, whose square root is S^-1 V diag(lambda^-1/2)
            work_ = root_values_.cwiseProduct(z);
            p.noalias() = vectors_ * work_;
            p.array() /= sqrt_d_.array();
            return;
        }
        // M = C^-T C^-1, so C^-T z has covariance M
        p = chol_.transpose().triangularView<Eigen::Upper>().solve(z);
        return;
    case metric_kind_t::low_rank:
        // M = S^-1 (I + U diag(1/lambda - 1) U') S^-1, whose square root is S^-1 (I + U diag(lambda^-1/2 - 1) U')
        work_k_.noalias() = vectors_.transpose() * z;
        work_k_.array() *= momentum_c_.array();
        p = z;
        p.noalias() += vectors_ * work_k_;
        p.array() /= sqrt_d_.array();
        return;
    }
}

// Computes v = M^-1 p. It shares the scratch vectors with momentum, so the same rule about threads
// holds.
void metric_t::velocity(const ColVec_t& p, ColVec_t& v) const
{
    switch (kind_) {
    case metric_kind_t::identity:
        v = p;
        return;
    case metric_kind_t::diag:
        v = d_.cwiseProduct(p);
        return;
    case metric_kind_t::dense:
        if (factored()) {
            // through the factors, so that the narrowest directions are not lost to rounding in M^-1
            work_ = sqrt_d_.cwiseProduct(p);
            // v serves as scratch for the coordinates along the eigenvectors before it takes the
            // result.
            v.noalias() = vectors_.transpose() * work_;
            v.array() *= values_.array();
            work_.noalias() = vectors_ * v;
            v = sqrt_d_.cwiseProduct(work_);
            return;
        }
        // noalias writes straight into v, so v must not be the same vector as p.
        v.noalias() = dense_ * p;
        return;
    case metric_kind_t::low_rank:
        work_ = sqrt_d_.cwiseProduct(p);
        work_k_.noalias() = vectors_.transpose() * work_;
        // With d all ones, one direction along the first axis and value 4, p = (1, 1) gives 1 * 3
        // = 3 here, and v = (1 + 3, 1) = (4, 1).
        work_k_.array() *= values_m1_.array();
        work_.noalias() += vectors_ * work_k_;
        v = sqrt_d_.cwiseProduct(work_);
        return;
    }
}

// Half of p . v with v = M^-1 p: for a diagonal entry of 4 and p = 3, v = 12 and the energy is 18.
// The velocity goes to a member buffer, reused between calls.
fp_t metric_t::kinetic(const ColVec_t& p) const
{
    if (kind_ == metric_kind_t::identity) {
        return p.squaredNorm() / 2.0;
    }
    velocity(p, kinetic_v_);
    return p.dot(kinetic_v_) / 2.0;
}

// Returns a full n x n matrix whatever the kind, so for the identity, diagonal and low-rank
// metrics it takes far more memory than the metric itself.
Mat_t metric_t::inverse_mass() const
{
    switch (kind_) {
    case metric_kind_t::identity:
        return Mat_t::Identity(n_, n_);
    case metric_kind_t::diag:
        return d_.asDiagonal();
    case metric_kind_t::dense:
        return dense_;
    case metric_kind_t::low_rank: {
        Mat_t inner = Mat_t::Identity(n_, n_);
        inner.noalias() += vectors_ * values_m1_.asDiagonal() * vectors_.transpose();
        return sqrt_d_.asDiagonal() * inner * sqrt_d_.asDiagonal();
    }
    }
    return Mat_t();
}

ColVec_t metric_t::inverse_mass_diagonal() const
{
    switch (kind_) {
    case metric_kind_t::identity:
        return ColVec_t::Ones(n_);
    case metric_kind_t::diag:
        return d_;
    case metric_kind_t::dense:
        if (factored()) {
            // Entry i is d(i) times the sum over j of V(i, j)^2 * value(j), taken from the
            // factors.
            return (vectors_.array().square().matrix() * values_).cwiseProduct(d_);
        }
        return dense_.diagonal();
    case metric_kind_t::low_rank:
        // The same sum without forming the matrix: with d(i) = 2 and one direction whose entry is
        // 0.6 and value 5, it is (1 + 0.36 * 4) * 2 = 4.88.
        return (ColVec_t::Ones(n_) + vectors_.array().square().matrix() * values_m1_).cwiseProduct(d_);
    }
    return ColVec_t();
}

}  // namespace mcmc
