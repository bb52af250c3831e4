// One pass over chains' draws: the per-half sums, squares and batch sums, and each chain's range, that the convergence screen reads.
#pragma once

#include <cstddef>

#include <Eigen/Dense>

namespace mcmc {

using RowMat_t = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Each chain is split into two halves (one when it has fewer than four draws; with an odd count the
// middle draw is in neither half). Sums are taken about each half's first draw, so that values far
// from zero keep their precision without a pass for the means.
struct draw_moments_t
{
    std::size_t halves_per_chain = 0;
    std::size_t half_length = 0;  // draws per half
    std::size_t batch_size = 0;   // floor(sqrt(half_length))
    std::size_t batches = 0;      // whole batches per half
    RowMat_t shifts;              // (half, p): each half's first draw
    RowMat_t sums;                // (half, p): of draws less the shift
    RowMat_t squares;             // (half, p): of draws less the shift, squared
    RowMat_t batch_sums;          // (half * batches, p): of draws less the shift
    RowMat_t low, high;           // (chain, p): over all its draws; NaN where a draw is NaN
};

// draws: chains x draws_per_chain x p, a draw's p values contiguous; chain c's draw i starts at
// draws + c * chain_stride + i * draw_stride (the kept rows of a longer buffer need no copy)
draw_moments_t draw_moments(const double* draws, std::size_t chains, std::size_t draws_per_chain, std::size_t p,
                            std::size_t chain_stride, std::size_t draw_stride);

}  // namespace mcmc
