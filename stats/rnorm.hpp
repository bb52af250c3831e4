// Normal variates by the polar method, each pair's partner value discarded: the five samplers' stream.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "runif.hpp"

namespace pelk {
namespace stats {
namespace internal {

// Draws normals by rejection: std_normal_polar turns uniform pairs into one standard value, and
// rnorm_compute scales and shifts it. Both the scalar rnorm and the vector fill go through
// rnorm_compute, so each value uses an even, varying number of engine outputs.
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
        // Points outside the unit circle are redrawn, as is the origin, where log(r2) / r2 has no
        // finite value.
        r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    // With x = y = 0.5, r2 is 0.5 and the result is about 0.833.
    return y * std::sqrt(-2.0 * std::log(r2) / r2);
}

template <typename T, typename EngineT>
T rnorm_compute(const T mu_par, const T sigma_par, EngineT& engine)
{
    // A NaN argument or negative sigma returns before the engine is touched; sigma 0 still draws,
    // then gives mu_par.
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

}  // namespace stats
}  // namespace pelk
