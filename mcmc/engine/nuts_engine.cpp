// The several-chain NUTS engine's chain loop: a transition, its row, a report, a warm-up update.
#include "nuts_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nuts_transition.hpp"
#include "warmup.hpp"

namespace mcmc {

namespace {

using internal::proposal_t;
using internal::transition_t;

// The schedule a run follows, refused when it cannot be followed.
warmup_schedule_t checked_schedule(const nuts_engine_settings_t& settings, const nuts_chain_state_t& state)
{
    const Eigen::Index n_vals = state.position.size();
    if (n_vals == 0) {
        throw std::invalid_argument("run_nuts_chain: the starting point is empty");
    }
    // A metric of size 0, as default-constructed, passes as not yet set.
    if (state.metric.size() != 0 && state.metric.size() != n_vals) {
        throw std::invalid_argument("run_nuts_chain: the metric's size differs from the starting point's");
    }
    // Written as a negated comparison so that NaN is refused too.
    if (!(state.step_size > 0.0) || !std::isfinite(state.step_size)) {
        throw std::invalid_argument("run_nuts_chain: the step size must be positive and finite");
    }
    warmup_schedule_t schedule =
        settings.custom_schedule ? settings.schedule : warmup_schedule_t::standard(settings.n_tune);
    schedule.check();
    // The chain loop takes the end of warm-up from settings.n_tune, so a custom schedule of
    // another length would adapt out of step with it.
    if (schedule.n_tune != settings.n_tune) {
        throw std::invalid_argument("run_nuts_chain: the warm-up schedule is for another number of warm-up iterations");
    }
    return schedule;
}

// Row r of the caller's buffers: the draw and its statistics.
void write_row(const nuts_chain_buffers_t& out, const std::ptrdiff_t row, const proposal_t& current,
               const transition_t& tr, const fp_t step_size)
{
    const Eigen::Index n_vals = current.q.size();
    // Rows are contiguous: with 3 parameters, row 2 starts at element 6.
    std::copy(current.q.data(), current.q.data() + n_vals, out.positions + row * n_vals);
    out.lp[row] = current.logp;
    out.acceptance_rate[row] = tr.acceptance_rate;
    out.step_size[row] = step_size;
    out.energy[row] = tr.energy;
    // This one pointer decides for both error columns, so a caller that sets it must set
    // max_energy_error as well.
    if (out.energy_error != nullptr) {
        out.energy_error[row] = tr.energy_error;
        out.max_energy_error[row] = tr.max_energy_error;
    }
    out.tree_depth[row] = static_cast<std::int64_t>(tr.tree_depth);
    out.n_steps[row] = static_cast<std::int64_t>(tr.n_steps);
    out.diverging[row] = tr.diverging ? 1 : 0;
}

// The progress reports: at most one per interval, and one at the end.
class progress_reporter_t
{
public:
    // The callback is held by reference and must outlive the reporter. An empty one turns
    // reporting off.
    progress_reporter_t(const nuts_progress_fn_t& progress, const double interval, const std::size_t n_total)
        : progress_(progress), interval_(interval), n_total_(n_total), last_report_(clock::now())
    {
    }

    void count(const transition_t& tr)
    {
        report_.divergences += tr.diverging ? 1 : 0;
        steps_ += tr.n_steps;
        ++iterations_;
    }
    // divergences are counted per phase
    void end_warmup() { report_.divergences = 0; }

    void maybe_report(const std::size_t finished, const bool tuning, const fp_t step_size,
                      const std::chrono::steady_clock::time_point now)
    {
        // The last iteration reports whatever the interval.
        if (!progress_ || (finished != n_total_ && std::chrono::duration<double>(now - last_report_).count() < interval_)) {
            return;
        }
        last_report_ = now;
        report_.finished = finished;
        report_.tuning = tuning;
        report_.step_size = step_size;
        // The mean covers only the iterations since the previous report, as both counters restart
        // below; the divergences keep adding up until end_warmup().
        report_.mean_steps = static_cast<fp_t>(steps_) / static_cast<fp_t>(std::max<std::size_t>(iterations_, 1));
        steps_ = 0;
        iterations_ = 0;
        progress_(report_);
    }

private:
    using clock = std::chrono::steady_clock;
    const nuts_progress_fn_t& progress_;
    double interval_;
    std::size_t n_total_;
    clock::time_point last_report_;
    nuts_progress_t report_;
    std::size_t steps_ = 0, iterations_ = 0;
};

}  // namespace

// Runs warm-up and sampling in one loop: each iteration takes its limits, step size and metric
// from the warm-up object, makes a transition that advances current, writes the row and hands the
// result back for adaptation. An exception leaves through this function with completed telling how
// many iterations finished.
void run_nuts_chain(const fused_target_fn_t& target, void* target_data, const nuts_engine_settings_t& settings,
                    nuts_chain_state_t& state, const nuts_chain_buffers_t& out, std::size_t& completed,
                    const nuts_progress_fn_t& progress, const double progress_interval)
{
    const warmup_schedule_t schedule = checked_schedule(settings, state);
    const Eigen::Index n_vals = state.position.size();
    completed = 0;
    rand_engine_t rand_engine = state.rand_engine;  // the caller's state changes only on success
    const internal::fused_leapfrog_t leapfrog(target, target_data, n_vals);

    proposal_t current{state.position, ColVec_t::Zero(n_vals)};
    // Fills the gradient as well as the log density; the step size search and the first transition
    // start from this point.
    current.logp = target(current.q, current.grad, target_data);
    if (!std::isfinite(current.logp) || !current.grad.allFinite()) {
        throw std::invalid_argument("the log density and its gradient must be finite at the starting point");
    }
    internal::chain_workspace_t workspace(n_vals, settings.max_tree_depth);
    // Captures current and rand_engine by reference, so a later search starts from the chain's
    // position at that time and shares the random stream of the transitions.
    const internal::step_search_fn_t search = [&](const metric_t& metric, const fp_t step_size) {
        return internal::find_initial_step_size(current, leapfrog, metric, rand_engine, step_size, workspace.rand_vec);
    };
    internal::warmup_t warmup(settings, schedule, current, state);
    warmup.begin(search);

    using clock = std::chrono::steady_clock;
    const std::size_t n_total = settings.n_tune + settings.n_draws;
    progress_reporter_t reporter(progress, progress_interval, n_total);
    auto last_tick = clock::now();  // the end of the previous iteration
    auto last_flush = last_tick;
    std::size_t flushed = 0;  // rows handed over so far
    std::size_t macro_steps = 0, refined_steps = 0;
    const bool timed = progress || out.seconds != nullptr || out.flush_seconds > 0.0;
    for (std::size_t i = 0; i < n_total; ++i) {
        const internal::transition_limits_t limits = warmup.before(i);
        // Copied before the transition, because after() may adapt it and the row must record the
        // step size that was used.
        const fp_t step_size = warmup.step_size();
        const transition_t tr =
            internal::nuts_transition(current, leapfrog, warmup.metric(), rand_engine, step_size, limits, workspace);
        // Subtracting the minimum keeps the unsigned index from wrapping: with first_row 100,
        // iteration 50 gives 0 and is not written, iteration 103 gives row 3.
        const std::size_t row = i - std::min(i, out.first_row);
        // With block_rows the buffers are reused as one block: for blocks of 64, row 70 goes to
        // slot 6.
        const std::size_t slot = out.block_rows > 0 ? row % out.block_rows : row;
        if (i >= out.first_row) {
            write_row(out, static_cast<std::ptrdiff_t>(slot), current, tr, step_size);
        }
        reporter.count(tr);
        if (i >= settings.n_tune) {
            macro_steps += tr.macro_steps;
            refined_steps += tr.refined;
        }
        warmup.after(i, tr, current, search);
        // Comes after the last warm-up transition is counted, so the sampling phase starts from
        // zero divergences.
        if (i + 1 == settings.n_tune) {
            reporter.end_warmup();
        }
        // one clock read per iteration serves both the seconds statistic and the progress reports
        const auto now = timed ? clock::now() : clock::time_point();
        // Runs from the end of the previous iteration, so it includes adaptation. The tick is
        // taken before flushing and reporting, whose time therefore falls into the next row.
        if (out.seconds != nullptr && i >= out.first_row) {
            out.seconds[slot] = std::chrono::duration<double>(now - last_tick).count();
        }
        last_tick = now;
        // the row is whole before it is counted (a reader may be another process)
        std::atomic_signal_fence(std::memory_order_release);
        completed = i + 1;
        // A full block must be handed over before the next row overwrites slot 0. Ten rows in
        // blocks of 4 flush as (0, 4), (4, 4), (8, 2); a timed flush in between only shortens the
        // next one, so no flush crosses a block's end.
        if (out.block_rows > 0 && i >= out.first_row &&
            (slot + 1 == out.block_rows || i + 1 == n_total ||
             (out.flush_seconds > 0.0 && std::chrono::duration<double>(now - last_flush).count() >= out.flush_seconds))) {
            out.flush(flushed, row + 1 - flushed);
            flushed = row + 1;
            last_flush = now;
        }
        reporter.maybe_report(i + 1, i + 1 < settings.n_tune, warmup.step_size(), now);
    }

    // Reached only when nothing above threw. Generator, position, step size and metric are written
    // back together, so that a further run can continue from a consistent state.
    state.rand_engine = rand_engine;
    state.position = current.q;
    state.step_size = warmup.step_size();
    state.metric = warmup.metric();
    state.metric_reason = warmup.state().metric_reason;
    state.step_size_restarts = warmup.state().step_size_restarts;
    state.integrator = warmup.state().integrator;
    state.integrator_reason = warmup.state().integrator_reason;
    state.macro_steps = macro_steps;
    state.refined_steps = refined_steps;
}

}  // namespace mcmc
