// Chains in threads evaluating one vectorised Python target together: one call per round for all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../../misc/mcmc_structs.hpp"

namespace orvik_chains {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;

// The Python function takes a (slots, n) float64 array and returns a (slots, 1 + n) array: per row
// the log density, then its gradient. Each chain owns one slot (its row) and waits until every
// chain still running has asked for a point; the last to arrive makes the call, whose cost (for
// JAX, mostly dispatch) is then paid once per round instead of once per chain. The array always
// has every slot, rows of idle slots repeating a live one, so a row's result never depends on how
// many chains are running (a vectorised product may round differently for another row count).
// The chains write their points straight into the one array every call is given. join, leave and
// evaluate are called without the interpreter lock; the constructor with it.
class batched_target_t
{
public:
    batched_target_t(py::object fn, const std::size_t n_slots, const std::size_t n_vals)
        : fn_(std::move(fn)), n_slots_(n_slots), n_vals_(n_vals),
          points_({static_cast<py::ssize_t>(n_slots), static_cast<py::ssize_t>(n_vals)}),
          positions_(points_.mutable_data()), results_(n_slots * (n_vals + 1), 0.0), joined_(n_slots, false)
    {
        if (n_slots == 0) {
            throw std::invalid_argument("a batched target needs at least one slot");
        }
    }

    std::size_t slots() const { return n_slots_; }
    std::size_t size() const { return n_vals_; }

    void join(const std::size_t slot)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        check_slot(slot);
        changed_.wait(lock, [this] { return !calling_; });
        if (joined_[slot]) {
            throw std::invalid_argument("slot " + std::to_string(slot) + " of the batched target is already in use");
        }
        joined_[slot] = true;
        ++active_;
    }

    // The chains still waiting may now be all that is left: then this call runs their round.
    void leave(const std::size_t slot) noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !calling_; });
        if (slot >= n_slots_ || !joined_[slot]) {
            return;
        }
        joined_[slot] = false;
        --active_;
        if (waiting_ > 0 && waiting_ == active_) {
            run_round(lock);
        }
    }

    fp_t evaluate(const std::size_t slot, const ColVec_t& x, ColVec_t& grad_out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !calling_; });
        std::memcpy(&positions_[slot * n_vals_], x.data(), sizeof(double) * n_vals_);
        const std::size_t round = round_.load(std::memory_order_relaxed);
        ++waiting_;
        if (waiting_ == active_) {
            run_round(lock);
            lock.unlock();
        } else {
            lock.unlock();
            if (!spin_until_round_after(round)) {
                lock.lock();
                changed_.wait(lock, [this, round] { return round_.load(std::memory_order_relaxed) != round; });
                lock.unlock();
            }
        }
        // no new round starts before this chain asks again, so its row and the errors stay
        if (python_error_) {
            // every chain raises the user's exception object itself; a fetched Python error can
            // be restored only once, so each raises it anew
            py::gil_scoped_acquire gil;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(python_error_.ptr())), python_error_.ptr());
            throw py::error_already_set();
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        const double* row = &results_[slot * (n_vals_ + 1)];
        grad_out.resize(static_cast<Eigen::Index>(n_vals_));
        std::memcpy(grad_out.data(), row + 1, sizeof(double) * n_vals_);
        return row[0];
    }

private:
    // Waking a blocked thread costs about 100 us on a small virtual machine, more than a round of a
    // small model: a waiting chain first watches the round counter, yielding its core, for up
    // to a millisecond (a round that takes longer makes the wake-up cost small beside it).
    bool spin_until_round_after(const std::size_t round) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        for (unsigned i = 1;; ++i) {
            if (round_.load(std::memory_order_acquire) != round) {
                return true;
            }
            std::this_thread::yield();
            if ((i & 63u) == 0 && std::chrono::steady_clock::now() > until) {
                return false;
            }
        }
    }

    void check_slot(const std::size_t slot) const
    {
        if (slot >= n_slots_) {
            throw std::invalid_argument("slot " + std::to_string(slot) + " is outside the batched target's " +
                                        std::to_string(n_slots_) + " slots");
        }
    }

    // Called with the mutex held and every joined chain waiting; returns with it held again. The
    // mutex is let go during the call: a thread that holds the interpreter lock may be waiting for it.
    void run_round(std::unique_lock<std::mutex>& lock)
    {
        calling_ = true;
        std::size_t live = 0;
        while (!joined_[live]) {
            ++live;
        }
        for (std::size_t s = 0; s < n_slots_; ++s) {
            if (!joined_[s]) {
                std::memcpy(&positions_[s * n_vals_], &positions_[live * n_vals_], sizeof(double) * n_vals_);
            }
        }
        lock.unlock();
        {
            // while calling_ no other thread reads the errors; the last round's are dropped here,
            // where the interpreter lock is held
            py::gil_scoped_acquire gil;
            python_error_ = py::object();
            error_ = nullptr;
            try {
                call();
            } catch (py::error_already_set& err) {
                python_error_ = err.value();
            } catch (...) {
                error_ = std::current_exception();
            }
        }
        lock.lock();
        waiting_ = 0;
        round_.fetch_add(1, std::memory_order_release);  // publishes the results to spinning chains
        calling_ = false;
        changed_.notify_all();
    }

    void call()
    {
        const py::object out = fn_(points_);
        const auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(out);
        if (!rows || rows.ndim() != 2 || static_cast<std::size_t>(rows.shape(0)) != n_slots_ ||
            static_cast<std::size_t>(rows.shape(1)) != n_vals_ + 1) {
            if (!rows) {
                PyErr_Clear();
            }
            throw std::runtime_error("the batched target must return a float array of shape (" +
                                     std::to_string(n_slots_) + ", " + std::to_string(n_vals_ + 1) +
                                     "): per row the log density, then the gradient");
        }
        std::memcpy(results_.data(), rows.data(), sizeof(double) * results_.size());
    }

    py::object fn_;
    std::size_t n_slots_;
    std::size_t n_vals_;
    py::array_t<double> points_;  // (slots, n), C order: what every call is given
    double* positions_;           // its data
    std::vector<double> results_;
    std::vector<bool> joined_;
    std::size_t active_ = 0;
    std::size_t waiting_ = 0;
    std::atomic<std::size_t> round_{0};
    bool calling_ = false;
    py::object python_error_;  // what the last round's call raised, if Python raised it
    std::exception_ptr error_;  // else what went wrong in the call, if anything
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A chain's slot in a batched target for as long as the chain runs.
class batch_membership_t
{
public:
    batch_membership_t(batched_target_t& batch, const std::size_t slot) : batch_(batch), slot_(slot)
    {
        batch_.join(slot_);
    }
    ~batch_membership_t() { batch_.leave(slot_); }
    batch_membership_t(const batch_membership_t&) = delete;
    batch_membership_t& operator=(const batch_membership_t&) = delete;

private:
    batched_target_t& batch_;
    std::size_t slot_;
};

}  // namespace orvik_chains
