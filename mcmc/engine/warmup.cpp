// The engine's warm-up: step size, metric and trajectory limit learnt iteration by iteration.
#include "warmup.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "../../misc/format_number.hpp"

namespace mcmc {
namespace internal {

namespace {

// The first metric of a warm-up that adapts one: the diagonal 1/|gradient| at the start (the right
// order of scale where the start is a typical point), else the identity.
metric_t starting_metric(const nuts_engine_settings_t& settings, const proposal_t& start)
{
    const Eigen::Index n = start.q.size();
    if (settings.metric == nuts_metric_t::identity || settings.metric == nuts_metric_t::diag) {
        return metric_t::identity(n);
    }
    ColVec_t d(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t a = std::abs(start.grad(i));
        d(i) = a > 0.0 && std::isfinite(a) ? std::min(std::max(1.0 / a, 1e-10), 1e10) : 1.0;
    }
    return metric_t::diagonal(d);
}

// How many recent pairs the covariance estimators keep: enough to span the space several times
// at moderate dimension, few enough that an estimate (O(n m^2)) stays cheap.
std::size_t window_capacity(const nuts_engine_settings_t& settings, const Eigen::Index n, const Eigen::Index spectral_every_update_up_to)
{
    const bool spectral = settings.metric == nuts_metric_t::low_rank || settings.metric == nuts_metric_t::dense ||
                          settings.metric == nuts_metric_t::automatic;
    if (!spectral) {
        return 0;
    }
    return n <= spectral_every_update_up_to ? static_cast<std::size_t>(std::max<Eigen::Index>(256, 4 * n)) : 64;
}

// Spearman's rank correlation of two series of one length (0 when either is constant); ties
// keep their order, as continuous statistics have none.
fp_t rank_correlation(const std::vector<fp_t>& a, const std::vector<fp_t>& b)
{
    const std::size_t n = a.size();
    const auto ranks = [n](const std::vector<fp_t>& v) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&v](const std::size_t i, const std::size_t j) { return v[i] < v[j]; });
        std::vector<fp_t> r(n);
        for (std::size_t k = 0; k < n; ++k) {
            r[order[k]] = static_cast<fp_t>(k);
        }
        return r;
    };
    const std::vector<fp_t> ra = ranks(a), rb = ranks(b);
    const fp_t mean = 0.5 * static_cast<fp_t>(n - 1);
    fp_t sab = 0.0, saa = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sab += (ra[i] - mean) * (rb[i] - mean);
        saa += (ra[i] - mean) * (ra[i] - mean);
    }
    // both rankings are permutations of 0..n-1, with one spread; a constant series ranks in order
    // of appearance and says nothing
    const auto constant = [](const std::vector<fp_t>& v) {
        return std::all_of(v.begin(), v.end(), [&v](const fp_t x) { return x == v.front(); });
    };
    if (!(saa > 0.0) || constant(a) || constant(b)) {
        return 0.0;
    }
    return sab / saa;
}

// The rank correlation of a and b given c (0 where c explains either whole).
fp_t partial_rank_correlation(const std::vector<fp_t>& a, const std::vector<fp_t>& b, const std::vector<fp_t>& c)
{
    const fp_t ab = rank_correlation(a, b), ac = rank_correlation(a, c), bc = rank_correlation(b, c);
    const fp_t rest = (1.0 - ac * ac) * (1.0 - bc * bc);
    return rest > 1e-12 ? (ab - ac * bc) / std::sqrt(rest) : 0.0;
}

}  // namespace

warmup_t::warmup_t(const nuts_engine_settings_t& settings, const warmup_schedule_t& schedule, const proposal_t& start,
                   const nuts_chain_state_t& state, const warmup_options_t& options)
    : settings_(settings),
      schedule_(schedule),
      options_(options),
      adapt_metric_(settings.n_tune > 0 && settings.metric != nuts_metric_t::identity && !schedule.updates.empty()),
      spectral_(false),
      n_vals_(start.q.size()),
      adapter_(state.step_size, settings.target_accept, options.gamma, options.t0, options.kappa),
      settler_(settings.target_accept, settings.n_tune - std::min(schedule.settle_from, settings.n_tune)),
      trajectory_limit_(schedule.probe_every, settings.max_tree_depth),
      window_(n_vals_, 0),
      newer_(n_vals_, 0)
{
    state_.step_size = state.step_size;
    state_.metric = state.metric.size() == 0 ? metric_t::identity(n_vals_) : state.metric;
    state_.metric_reason = state.metric_reason;
    if (adapt_metric_ && state.metric.size() == 0) {
        state_.metric = starting_metric(settings, start);
    }
    const std::size_t capacity =
        adapt_metric_ ? window_capacity(settings, n_vals_, options.spectral_every_update_up_to) : 0;
    spectral_ = capacity > 0;
    spanned_ = !spectral_ || n_vals_ > options.spectral_every_update_up_to;
    window_ = draw_window_t(n_vals_, capacity);
    newer_ = draw_window_t(n_vals_, capacity);

    if (settings.integrator != nuts_integrator_t::automatic) {
        state_.integrator = settings.integrator;
        if (settings.integrator == nuts_integrator_t::adaptive) {
            adaptive_from_ = std::min(static_cast<std::size_t>(options.decide_windows[0] * static_cast<fp_t>(settings.n_tune)),
                                      schedule.settle_from);
        }
        state_.integrator_reason =
            std::string(settings.integrator == nuts_integrator_t::adaptive ? "adaptive" : "leapfrog") + ": asked for";
    } else if (state.integrator != nuts_integrator_t::automatic) {
        // a continued chain keeps what its first warm-up decided
        state_.integrator = state.integrator;
        state_.integrator_reason = state.integrator_reason;
    } else {
        const auto at = [&](const fp_t share) {
            return std::min(static_cast<std::size_t>(share * static_cast<fp_t>(settings.n_tune)), schedule.settle_from);
        };
        window_from_ = at(options.decide_windows[0]);
        window_ends_[0] = at(options.decide_windows[1]);
        window_ends_[1] = at(options.decide_windows[2]);
        deciding_ = window_ends_[0] >= window_from_ + options.min_decide_transitions;
        state_.integrator = nuts_integrator_t::leapfrog;
        if (!deciding_) {
            state_.integrator_reason = "leapfrog: the warm-up is too short to judge whether the posterior's scale varies";
        }
    }
}

void warmup_t::choose_integrator(const std::size_t done)
{
    const fp_t rho = partial_rank_correlation(seen_accept_, seen_logp_, seen_step_);
    const std::string over = " (rank correlation " + format_number(rho, 2) + " given the step size, warm-up iterations " +
                             std::to_string(window_from_) + "-" + std::to_string(done - 1) + ")";
    seen_accept_.clear();
    seen_logp_.clear();
    seen_step_.clear();
    window_from_ = done;
    // a second window judges a chain the first found smooth, unless it is too short
    deciding_ = done == window_ends_[0] && window_ends_[1] >= done + options_.min_decide_transitions;
    if (rho < options_.neck_correlation) {
        deciding_ = false;
        state_.integrator = nuts_integrator_t::adaptive;
        state_.integrator_reason = "adaptive: the acceptance fell where the log density is high" + over +
                                   ", as where a narrow, dense region (a funnel's neck) needs a smaller step than "
                                   "the rest of the posterior";
        // the refined orbit keeps its acceptance in the narrow region: the step size is learnt
        // afresh, and may grow to suit the rest
        if (done < schedule_.settle_from) {
            adapter_.restart(state_.step_size);
            state_.adapt_iteration = 0;
        }
    } else {
        state_.integrator_reason = "leapfrog: the acceptance did not fall where the log density is high" + over;
    }
    if (!deciding_) {
        std::vector<fp_t>().swap(seen_accept_);
        std::vector<fp_t>().swap(seen_logp_);
        std::vector<fp_t>().swap(seen_step_);
    }
}

void warmup_t::begin(const step_search_fn_t& search)
{
    if (settings_.n_tune > 0) {
        state_.step_size = search(state_.metric, state_.step_size);
        adapter_.restart(state_.step_size);
    }
}

transition_limits_t warmup_t::before(const std::size_t iteration)
{
    if (iteration == schedule_.settle_from && iteration < settings_.n_tune) {
        start_settling();
    }
    transition_limits_t limits{settings_.max_tree_depth, settings_.max_energy_error,
                               state_.integrator == nuts_integrator_t::adaptive && iteration >= adaptive_from_,
                               settings_.refinement};
    // Until the first update, and (spectral metrics at moderate dimension) until an update whose
    // window spans every direction, the metric is often far off and its long trajectories would
    // cost more than all later warm-up; the window's draws and gradients inform the estimate
    // whatever the trajectories' length. Past the last update (a warm-up too short to span) the
    // step size is tuned on the trajectories the draws will have.
    const bool early = adapt_metric_ && (iteration < schedule_.updates.front() ||
                                         (!spanned_ && iteration < schedule_.metric_end));
    // in the middle of warm-up, trajectories one doubling shorter than the chain's probes show
    limited_ = adapt_metric_ && !early && iteration < schedule_.settle_from;
    if (early) {
        limits.max_tree_depth = std::min(settings_.max_tree_depth, schedule_.early_max_depth);
    } else if (limited_) {
        limits.max_tree_depth = trajectory_limit_.depth_limit(iteration);
    }
    return limits;
}

void warmup_t::start_settling()
{
    // settling starts from the averaged step (or, with no iterate yet since the averaging started,
    // from the step in use)
    if (state_.adapt_iteration > 0) {
        state_.step_size = adapter_.finish();
    }
    const bool rough = static_cast<fp_t>(state_.late_poor) > options_.rough_share * static_cast<fp_t>(state_.late_iterations);
    const fp_t margin =
        state_.late_divergences > 0
            ? std::min(options_.cautious_settle_margin, options_.cautious_step * static_cast<fp_t>(state_.late_divergences))
            : (rough ? options_.rough_settle_margin : 0.0);
    const fp_t target = std::min(settings_.target_accept + margin * (1.0 - settings_.target_accept), 0.999);
    settler_ = step_size_settler_t(target, settings_.n_tune - std::min(schedule_.settle_from, settings_.n_tune));
    settler_.start(state_.step_size, state_.diverged_since_metric);
}

void warmup_t::after(const std::size_t iteration, const transition_t& tr, const proposal_t& current,
                     const step_search_fn_t& search)
{
    if (limited_) {
        trajectory_limit_.record(iteration, tr.tree_depth);
    }
    if (iteration >= settings_.n_tune) {
        return;
    }
    const std::size_t done = iteration + 1;
    if (deciding_ && iteration >= window_from_) {
        seen_accept_.push_back(tr.acceptance_rate);
        seen_logp_.push_back(current.logp);
        seen_step_.push_back(state_.step_size);  // the transition's own step, before it is learnt from
    }
    learn_step_size(iteration, tr);
    if (deciding_ && (done == window_ends_[0] || done == window_ends_[1])) {
        choose_integrator(done);
    }
    if (adapt_metric_ && iteration >= schedule_.collect_from && done <= schedule_.metric_end) {
        window_.add(current.q, current.grad);
        newer_.add(current.q, current.grad);
    }
    if (adapt_metric_ && estimate_now(done) && window_.size() >= 3) {
        update_metric(done, search);
    }
    if (adapt_metric_ && schedule_.is_switch(done)) {
        // a window that does not yet span every direction keeps growing instead
        if (spanned_) {
            std::swap(window_, newer_);
        }
        newer_.clear();
    }
    if (done == settings_.n_tune && schedule_.settle_from >= settings_.n_tune) {
        state_.step_size = adapter_.finish();
    }
    rescue_step_size(iteration, current, search);
}

void warmup_t::rescue_step_size(const std::size_t iteration, const proposal_t& current, const step_search_fn_t& search)
{
    // A chain stuck where no step is accepted (or whose energy is all rounding) drives the averaged
    // step towards zero; once it moves no coordinate by its typical velocity, the draws would be one
    // point for the rest of the run. Searched afresh from a finite step instead (and counted, so
    // that the result names the chain).
    if (velocity_sd_.size() != n_vals_) {
        velocity_sd_ = state_.metric.inverse_mass_diagonal().cwiseSqrt();
    }
    const fp_t step = state_.step_size;
    bool moves = std::isfinite(step) && step > 0.0;
    if (moves) {
        moves = false;
        for (Eigen::Index i = 0; i < n_vals_ && !moves; ++i) {
            moves = current.q(i) + step * velocity_sd_(i) != current.q(i);
        }
    }
    if (moves) {
        return;
    }
    // past the last search, the step it found serves again (no search, no variates drawn)
    fp_t searched = rescued_step_;
    if (state_.step_size_restarts < options_.max_step_restarts) {
        ++state_.step_size_restarts;
        try {
            searched = search(state_.metric, options_.rescue_step);
        } catch (const std::runtime_error&) {
            searched = options_.rescue_step;  // the search found no scale: try the finite step itself
        }
        rescued_step_ = searched;
    }
    state_.step_size = searched;
    if (iteration + 1 < settings_.n_tune) {
        if (iteration < schedule_.settle_from) {
            adapter_.restart(searched);
            state_.adapt_iteration = 0;
        } else {
            settler_.start(searched, state_.diverged_since_metric);
        }
    }
}

void warmup_t::learn_step_size(const std::size_t iteration, const transition_t& tr)
{
    const std::size_t done = iteration + 1;
    const std::size_t n_tune = settings_.n_tune;
    // Under the adaptive leapfrog a refined step keeps its acceptance at any step size, so the
    // acceptance alone would let the macro step grow until every step is refined (each at the cost
    // of several gradients): a refined step counts as a failed one, and the macro step settles
    // where the bulk of the posterior needs no refinement, the narrow regions refined.
    const fp_t unrefined = tr.macro_steps > 0 && tr.refined > 0
                               ? 1.0 - static_cast<fp_t>(tr.refined) / static_cast<fp_t>(tr.macro_steps)
                               : 1.0;
    const fp_t accept = tr.acceptance_rate * unrefined;
    if (iteration < schedule_.settle_from) {
        ++state_.adapt_iteration;
        state_.step_size = adapter_.learn(state_.adapt_iteration, accept);
    } else {
        state_.step_size = settler_.learn(accept, tr.diverging);
    }
    if (iteration >= schedule_.metric_end && tr.diverging) {
        state_.diverged_since_metric = true;
    }
    if (2 * done > n_tune && iteration < schedule_.settle_from) {
        state_.late_divergences += tr.diverging ? 1 : 0;
        ++state_.late_iterations;
        state_.late_poor += tr.acceptance_rate < options_.poor_acceptance ? 1 : 0;
    }
    // a chain that diverges after the first fifth of warm-up (before, while step and metric are
    // first found, smooth chains diverge too) or accepts poorly late in it explores at full
    // length: short trajectories would miss the regions (a funnel's neck) its step must suit
    if ((tr.diverging && 5 * done > n_tune) ||
        (state_.late_iterations >= options_.rough_after &&
         static_cast<fp_t>(state_.late_poor) > options_.rough_share * static_cast<fp_t>(state_.late_iterations))) {
        trajectory_limit_.release();
    }
}

bool warmup_t::estimate_now(const std::size_t done) const
{
    if (!schedule_.is_update(done)) {
        return false;
    }
    const Eigen::Index every_up_to = options_.spectral_every_update_up_to;
    return !spectral_ || (n_vals_ <= every_up_to && window_.stored() <= static_cast<std::size_t>(every_up_to)) ||
           schedule_.is_switch(done) || done == schedule_.metric_end || done == schedule_.updates.front();
}

void warmup_t::update_metric(const std::size_t done, const step_search_fn_t& search)
{
    // an estimate that cannot be used (a window far from the typical set, rounding) keeps the
    // metric in use: it must never end the run
    metric_choice_t choice;
    try {
        choice = estimate_metric(settings_, window_);
    } catch (const std::exception& err) {
        choice = {state_.metric, std::string(metric_kind_name(state_.metric.kind())) +
                                     ": kept the metric in use; the estimate at warm-up iteration " +
                                     std::to_string(done) + " failed (" + err.what() + ")"};
    }
    // The first metric moves the right step size far, and the last one decides the step to sample
    // with: search and restart the averaging, so that its result rests on iterations under that
    // metric alone. A new kind or rank of metric moves it by a factor: search, and shift the
    // averaging by that factor. Otherwise (renewed windows) the averaging carries on: restarting it
    // kept its gain high, and its scattered iterates cost long trajectories through much of warm-up.
    const bool restart = done == schedule_.updates.front() || done == schedule_.metric_end;
    const bool new_kind = choice.metric.kind() != state_.metric.kind() || choice.metric.rank() != state_.metric.rank();
    if (2 * window_.stored() >= static_cast<std::size_t>(n_vals_)) {
        spanned_ = true;
    }
    state_.metric = std::move(choice.metric);
    state_.metric_reason = std::move(choice.reason);
    velocity_sd_.resize(0);  // recomputed for the new metric when next needed
    if (restart || new_kind) {
        const fp_t searched = search(state_.metric, state_.step_size);
        if (restart) {
            adapter_.restart_near(searched);
            state_.adapt_iteration = 0;
        } else {
            adapter_.rescale(searched / state_.step_size);
        }
        state_.step_size = searched;
    }
}

}  // namespace internal
}  // namespace mcmc
