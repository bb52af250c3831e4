// Warm-up trajectories held to half the length a chain needs, measured by occasional full-length probes.
#include "trajectory_limit.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace mcmc {

// Caps tree depth between probes: record keeps recent probe depths in a ring, and depth_limit
// turns their median into the cap.
trajectory_limit_t::trajectory_limit_t(const std::size_t probe_every, const std::size_t max_depth)
    : probe_every_(probe_every), max_depth_(max_depth)
{
}

bool trajectory_limit_t::is_probe(const std::size_t iteration) const
{
    // Testing for zero first keeps the modulo from dividing by zero.
    return probe_every_ == 0 || released_ || n_probes_ == 0 || iteration % probe_every_ == 0;
}

std::size_t trajectory_limit_t::depth_limit(const std::size_t iteration) const
{
    if (is_probe(iteration)) {
        return max_depth_;
    }
    // At least 1 here, since an empty ring makes any iteration a probe.
    const std::size_t n = std::min(probes_considered, n_probes_);
    std::array<std::size_t, probes_considered> last = recent_;
    const auto end = std::next(last.begin(), static_cast<std::ptrdiff_t>(n));
    const auto middle = std::next(last.begin(), static_cast<std::ptrdiff_t>(n / 2));
    std::nth_element(last.begin(), middle, end);
    // Depths 7, 5, 8, 6 give the upper median 7, so a cap of 6 if max_depth_ allows.
    return std::min(max_depth_, std::max<std::size_t>(1, *middle - 1));
}

void trajectory_limit_t::record(const std::size_t iteration, const std::size_t depth)
{
    if (probe_every_ > 0 && !released_ && is_probe(iteration)) {
        // The sixth probe wraps to slot 0, replacing the oldest.
        recent_[n_probes_ % probes_considered] = depth;
        ++n_probes_;
    }
}

}  // namespace mcmc
