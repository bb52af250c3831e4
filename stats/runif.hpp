// Uniform variate, written out so that the stream does not depend on the standard library.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "../misc/mcmc_structs.hpp"
#include "../misc/misc_math.hpp"

namespace pelk {
namespace stats {

template <typename T1, typename T2>
using common_fp_t = std::conditional_t<std::is_integral<T1>::value && std::is_integral<T2>::value, double,
                                       std::common_type_t<T1, T2>>;

namespace internal {

// One engine output mapped to [0, 1): nearest double of x / 2^64, kept below 1.
template <typename EngineT>
double canonical(EngineT& engine)
{
    const std::uint64_t x = engine();
    // the double nearest x, as a direct conversion gives it (both halves are exact, so the sum is
    // rounded once); converting an unsigned 64-bit value directly costs a branch that fails half
    // the time
    const double nearest = static_cast<double>(static_cast<std::int64_t>(x >> 32)) * 4294967296.0 +
                           static_cast<double>(static_cast<std::int64_t>(x & 0xffffffffu));
    double c = nearest / 18446744073709551616.0;
    if (c >= 1.0) {
        c = 0x1.fffffffffffffp-1;
    }
    return c;
}

template <typename T>
constexpr bool unif_sanity_check(const T a_par, const T b_par) noexcept
{
    return !any_nan(a_par, b_par) && a_par < b_par;
}

template <typename T, typename EngineT>
T runif_compute(const T a_par, const T b_par, EngineT& engine, const bool skip_sanity_check = false)
{
    if (!skip_sanity_check && !unif_sanity_check(a_par, b_par)) {
        return std::numeric_limits<T>::quiet_NaN();
    }
    // open interval: never return a_par itself
    const T a_par_adj = std::nextafter(a_par, b_par);
    const T c = static_cast<T>(canonical(engine));
    return c * (b_par - a_par_adj) + a_par_adj;
}

template <typename T1, typename T2, typename TC = common_fp_t<T1, T2>>
TC runif_type_check(const T1 a_par, const T2 b_par, mcmc::rand_engine_t& engine)
{
    return runif_compute(static_cast<TC>(a_par), static_cast<TC>(b_par), engine);
}

}  // namespace internal

template <typename T1, typename T2>
common_fp_t<T1, T2> runif(const T1 a_par, const T2 b_par, mcmc::rand_engine_t& engine)
{
    return internal::runif_type_check(a_par, b_par, engine);
}

inline double runif(mcmc::rand_engine_t& engine)
{
    // runif(0.0, 1.0, engine) with what does not change worked out once: the arguments are valid,
    // and the lower end moved inwards is nextafter(0, 1), the smallest positive double
    constexpr double a_par_adj = std::numeric_limits<double>::denorm_min();
    const double c = internal::canonical(engine);
    return c * (1.0 - a_par_adj) + a_par_adj;
}

}  // namespace stats
}  // namespace pelk
