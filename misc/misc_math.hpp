// The NaN test the random variates use.
#pragma once

#include <cmath>

namespace pelk {

template <typename T1, typename T2>
constexpr bool any_nan(const T1 x, const T2 y) noexcept
{
    return std::isnan(x) || std::isnan(y);
}

}  // namespace pelk
