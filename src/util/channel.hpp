#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "util/clock.hpp"

namespace quillmere::util {

// An unbounded queue between threads: any number of senders, one receiver. The receiver can wait
// up to a deadline, take without waiting, and tell an empty channel from one whose senders are
// all gone. A sender learns from `send` when the receiver is gone. Order is kept per sender.
template <class T>
class Channel {
 public:
    class Sender;
    class Receiver;

    // A fresh channel with one sender and its receiver.
    static std::pair<Sender, Receiver> make() {
        auto shared = std::make_shared<State>();
        shared->senders = 1;
        return {Sender(shared), Receiver(shared)};
    }

    // How a wait for the next item ended.
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    using Taken = std::variant<T, Timeout, Closed>;

 private:
    // Everything below is guarded by `mutex`; `ready` is signalled on a push and when the last
    // sender leaves.
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

 public:
    class Sender {
     public:
        Sender(const Sender& other) : state_(other.state_) { join(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender& other) {
            if (this != &other) {
                leave();
                state_ = other.state_;
                join();
            }
            return *this;
        }
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { leave(); }

        // Queues `item`; false (and the item dropped) when the receiver is gone.
        bool send(T item) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(item));
            }
            state_->ready.notify_one();
            return true;
        }

     private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void join() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void leave() {
            if (!state_) return;
            bool last = false;
            {
                std::lock_guard lock(state_->mutex);
                last = --state_->senders == 0;
            }
            if (last) state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
     public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { leave(); }

        // Blocks until an item arrives, every sender is gone with nothing queued, or `deadline`
        // passes. Queued items are handed out before Closed.
        Taken recv_until(Instant deadline) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_until(
                lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
            return take_locked();
        }

        // Takes a queued item without waiting: Timeout when nothing is queued yet.
        Taken try_recv() {
            std::lock_guard lock(state_->mutex);
            return take_locked();
        }

        // Number of queued items (a snapshot).
        std::size_t size() const {
            std::lock_guard lock(state_->mutex);
            return state_->queue.size();
        }

     private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Taken take_locked() {
            if (!state_->queue.empty()) {
                T item = std::move(state_->queue.front());
                state_->queue.pop_front();
                return Taken(std::in_place_index<0>, std::move(item));
            }
            if (state_->senders == 0) return Taken(std::in_place_index<2>);
            return Taken(std::in_place_index<1>);
        }
        void leave() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                dropped.swap(state_->queue);
            }
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };
};

}  // namespace quillmere::util
