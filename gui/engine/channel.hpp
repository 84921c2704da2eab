#pragma once
// A bounded channel between two threads. Either side learns when the other has gone: a receive
// on a channel without senders ends, a send on one without receivers fails and drops the value.
// Ends are move-only; a receiving end can be cloned (the GUI keeps one to take back a waiting
// task), and the channel counts its ends of each side.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvik::gui {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Called after each item a sender puts in, on the sender's thread.
  std::function<void()> on_sent;
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits while the channel is full; false (the value dropped) once no receiver is left.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [&] { return state_->receivers == 0 || state_->items.size() < state_->capacity; });
    if (state_->receivers == 0) return false;
    state_->items.push_back(std::move(value));
    state_->changed.notify_all();
    const std::function<void()> on_sent = state_->on_sent;
    lock.unlock();
    if (on_sent) on_sent();
    return true;
  }

  // True once every receiving end is gone.
  bool disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  Receiver clone() const { return state_ ? Receiver(state_) : Receiver(); }

  // Waits for a value; none once the channel is empty and no sender is left.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // The waiting value, if any, without blocking.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // True while a value waits to be taken (without taking it), and once no sender is left: a
  // long task gives way when this turns true.
  bool waiting() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // True once every sending end is gone and nothing is left to take.
  bool disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Has every later send call `hook` on the sender's thread once its value is in (a window
  // that waits for events wakes up to take it).
  void on_sent(std::function<void()> hook) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_sent = std::move(hook);
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) state_->items.clear();  // nobody will take them
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->changed.notify_all();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 1) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelvik::gui
