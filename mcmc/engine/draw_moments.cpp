// One pass over chains' draws for the convergence screen.
#include "draw_moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mcmc {

// Accumulates everything in one sweep, row by row. The mean of a half can be recovered as shift +
// sum / n and its squared deviations as squares - sum^2 / n. Draws 1000001, 1000002, 1000003 have
// differences 0, 1, 2, so sum 3 and squares 5 give mean 1000002 and deviations 5 - 3 = 2.
draw_moments_t draw_moments(const double* draws, std::size_t chains, std::size_t draws_per_chain, std::size_t p,
                            std::size_t chain_stride, std::size_t draw_stride)
{
    draw_moments_t out;
    const std::size_t half = draws_per_chain / 2;
    // Four draws give two halves of 2; three draws would give halves of 1, so they stay one piece
    // of 3.
    out.halves_per_chain = half >= 2 ? 2 : 1;
    out.half_length = half >= 2 ? half : draws_per_chain;
    // For 1000 draws the half is 500, the batch size 22 and the batches 22, leaving 16 draws per
    // half outside them. The floor of 1 prevents a division by zero when there are no draws.
    out.batch_size = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(out.half_length))));
    out.batches = out.half_length / out.batch_size;
    const std::size_t halves = chains * out.halves_per_chain;
    out.shifts.setZero(halves, p);
    out.sums.setZero(halves, p);
    out.squares.setZero(halves, p);
    out.batch_sums.setZero(halves * out.batches, p);
    // Starting from the opposite infinities lets the first ordinary value set both ends.
    out.low.setConstant(chains, p, std::numeric_limits<double>::infinity());
    out.high.setConstant(chains, p, -std::numeric_limits<double>::infinity());
    // Without draws there is no first row to read as a shift.
    if (draws_per_chain == 0 || p == 0) {
        return out;
    }
    // rows outside the whole batches add into a scratch row: one loop for every row
    Eigen::RowVectorXd scratch(static_cast<Eigen::Index>(p));
    Eigen::Array<double, Eigen::Dynamic, 1> nan(static_cast<Eigen::Index>(p));
    for (std::size_t c = 0; c < chains; ++c) {
        const double* chain = draws + c * chain_stride;
        // RowMat_t is row-major, so a row is p contiguous values; the raw pointers in the loop
        // rely on that.
        double* __restrict low = out.low.row(c).data();
        double* __restrict high = out.high.row(c).data();
        double* __restrict nans = nan.data();
        nan.setZero();
        // NaN never wins a comparison: it is counted apart, so that the loop stays branch-free
        auto add = [&](const double* __restrict row, const double* __restrict shift, double* __restrict sums,
                       double* __restrict squares, double* __restrict batch) {
            for (std::size_t j = 0; j < p; ++j) {
                const double v = row[j];
                const double d = v - shift[j];
                sums[j] += d;
                squares[j] += d * d;
                batch[j] += d;
                low[j] = v < low[j] ? v : low[j];
                high[j] = v > high[j] ? v : high[j];
                nans[j] += v != v ? 1.0 : 0.0;
            }
        };
        for (std::size_t s = 0; s < out.halves_per_chain; ++s) {
            // The second half is counted back from the end: with 7 draws the halves hold draws 0-2
            // and 4-6, and draw 3 is left for the range update below.
            const std::size_t first = s == 0 ? 0 : draws_per_chain - out.half_length;
            const std::size_t h = c * out.halves_per_chain + s;
            const double* shift = chain + first * draw_stride;
            out.shifts.row(h) = Eigen::Map<const Eigen::RowVectorXd>(shift, static_cast<Eigen::Index>(p));
            for (std::size_t i = 0; i < out.half_length; ++i) {
                const std::size_t b = i / out.batch_size;
                double* batch = b < out.batches ? out.batch_sums.row(h * out.batches + b).data() : scratch.data();
                add(chain + (first + i) * draw_stride, out.shifts.row(h).data(), out.sums.row(h).data(),
                    out.squares.row(h).data(), batch);
            }
        }
        if (out.halves_per_chain == 2 && 2 * out.half_length < draws_per_chain) {
            // the middle draw of an odd count: only its range counts
            const double* row = chain + out.half_length * draw_stride;
            for (std::size_t j = 0; j < p; ++j) {
                low[j] = row[j] < low[j] ? row[j] : low[j];
                high[j] = row[j] > high[j] ? row[j] : high[j];
                nans[j] += row[j] != row[j] ? 1.0 : 0.0;
            }
        }
        for (std::size_t j = 0; j < p; ++j) {
            // The comparisons passed over NaN, so the count is what marks the range. It is applied
            // after all the chain's draws, as a NaN put in earlier would stop low and high from
            // updating.
            if (nans[j] > 0.0) {
                low[j] = high[j] = std::numeric_limits<double>::quiet_NaN();
            }
        }
    }
    return out;
}

}  // namespace mcmc
