// Normal variates by the polar method. The five samplers' stream discards each pair's partner value;
// the several-chain engine keeps it (half the draws), so its stream has a form of its own here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "runif.hpp"

namespace pelk {
namespace stats {
namespace internal {

template <typename T>
constexpr bool norm_sanity_check(const T mu_par, const T sigma_par) noexcept
{
    return !any_nan(mu_par, sigma_par) && !(sigma_par < T(0));
}

template <typename EngineT>
double std_normal_polar(EngineT& engine)
{
    double y, r2;
    do {
        const double x = 2.0 * canonical(engine) - 1.0;
        y = 2.0 * canonical(engine) - 1.0;
        r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    return y * std::sqrt(-2.0 * std::log(r2) / r2);
}

template <typename T, typename EngineT>
T rnorm_compute(const T mu_par, const T sigma_par, EngineT& engine)
{
    if (!norm_sanity_check(mu_par, sigma_par)) {
        return std::numeric_limits<T>::quiet_NaN();
    }
    const T z = static_cast<T>(std_normal_polar(engine));
    return z * sigma_par + mu_par;
}

template <typename T1, typename T2, typename TC = common_fp_t<T1, T2>>
TC rnorm_type_check(const T1 mu_par, const T2 sigma_par, mcmc::rand_engine_t& engine)
{
    return rnorm_compute(static_cast<TC>(mu_par), static_cast<TC>(sigma_par), engine);
}

template <typename VecT>
void rnorm_vec_inplace(const std::size_t n_vals, mcmc::rand_engine_t& engine, VecT& vec_out)
{
    for (std::size_t i = 0; i < n_vals; ++i) {
        vec_out(static_cast<Eigen::Index>(i)) = rnorm_compute(0.0, 1.0, engine);
    }
}

}  // namespace internal

template <typename T1, typename T2>
common_fp_t<T1, T2> rnorm(const T1 mu_par, const T2 sigma_par, mcmc::rand_engine_t& engine)
{
    return internal::rnorm_type_check(mu_par, sigma_par, engine);
}

// Standard normals into out, both values of each accepted pair used (the engine's momentum draw):
// a pair (x, y) of uniforms on (-1, 1) inside the unit circle gives y * f and then x * f, with
// f = sqrt(-2 log(r2) / r2). The attempts are drawn in batches of as many as pairs are missing, so
// no batch draws past the attempt that completes out (each attempt yields at most one pair) and the
// stream is that of drawing one attempt at a time; the kept pairs are then transformed in a loop
// without the rejection's unpredictable branch.
template <typename VecT>
void rnorm_pairs_inplace(mcmc::rand_engine_t& engine, VecT& out)
{
    constexpr Eigen::Index batch_capacity = 128;
    double xs[batch_capacity], ys[batch_capacity], r2s[batch_capacity];
    const Eigen::Index n = out.size();
    Eigen::Index i = 0;
    while (i < n) {
        const Eigen::Index batch = std::min(batch_capacity, (n - i + 1) / 2);
        Eigen::Index kept = 0;
        for (Eigen::Index k = 0; k < batch; ++k) {
            const double x = 2.0 * runif(engine) - 1.0;
            const double y = 2.0 * runif(engine) - 1.0;
            const double r2 = x * x + y * y;
            xs[kept] = x;
            ys[kept] = y;
            r2s[kept] = r2;
            kept += (r2 <= 1.0 && r2 != 0.0) ? 1 : 0;
        }
        for (Eigen::Index k = 0; k < kept; ++k) {
            const double factor = std::sqrt(-2.0 * std::log(r2s[k]) / r2s[k]);
            out(i++) = ys[k] * factor;
            if (i < n) {
                out(i++) = xs[k] * factor;
            }
        }
    }
}

}  // namespace stats
}  // namespace pelk
