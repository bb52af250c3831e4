// Warm-up trajectories held to half the length a chain needs, measured by occasional full-length probes.
#pragma once

#include <array>
#include <cstddef>

namespace mcmc {

// In the middle of warm-up the draws only feed the metric and step-size estimates, and a
// trajectory half as long (one tree doubling less) serves them almost as well at half the cost.
// Every probe_every-th iteration (and the first) runs to full length; the others stop one doubling
// below the median depth of the last five probes. A chain that turns out rough (the engine decides)
// is released to full length for good.
class trajectory_limit_t
{
public:
    // probe_every 0: never limited
    trajectory_limit_t(std::size_t probe_every, std::size_t max_depth);

    bool is_probe(std::size_t iteration) const;
    // the depth at which the trajectory of this iteration stops
    std::size_t depth_limit(std::size_t iteration) const;
    // the depth a transition of this iteration reached
    void record(std::size_t iteration, std::size_t depth);
    void release() { released_ = true; }
    bool released() const { return released_; }

private:
    static constexpr std::size_t probes_considered = 5;

    std::size_t probe_every_;
    std::size_t max_depth_;
    std::array<std::size_t, probes_considered> recent_{};  // the last probes' depths, as a ring
    std::size_t n_probes_ = 0;
    bool released_ = false;
};

}  // namespace mcmc
