// The application's mutex: a value behind a plain blocking mutex that remembers
// when a holder left its guarded section by an exception ("poisoned"), and the
// lock helper through which commands take it.
//
// Every mutex of the application's shared states (the slots of AppState, the
// computer list, the account state's fields) is a Mutex<T>. Holders keep the
// guard for a short synchronous section only, never across a wait. A guard
// destroyed while an exception is unwinding marks the mutex as poisoned; the
// mark is never cleared and the value stays as the failed holder left it.
//
//   if (auto slot = velto_remote::lock(state.sharing); !slot) {
//       return std::unexpected(slot.error());          // "iç hata"
//   } else {
//       (*slot)->reset();                             // *slot is a guard, -> reaches T
//   }
//
// Code that must go on without telling anyone (the host-event forwarder, the
// viewer pump, AppState::is_sharing) uses acquire(), which gives nothing for a
// poisoned mutex.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto_remote {

// The error text of a command whose mutex is poisoned.
inline constexpr std::string_view kInternalError = "iç hata";

template <class T>
class Mutex {
  public:
    // Exclusive access to the value while it lives; releases the mutex when destroyed.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              unwinding_(other.unwinding_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // More exceptions in flight than when the section began: this one left it.
            if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Mutex;
        Guard(Mutex& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}

        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Takes the mutex, waiting while another thread holds it; nothing (and the
    // mutex released again at once) when it is poisoned.
    std::optional<Guard> acquire() {
        std::unique_lock lock(mutex_);
        if (poisoned()) {
            return std::nullopt;
        }
        return Guard(*this, std::move(lock));
    }

    // True once a holder left its section by an exception.
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// Takes `mutex` for a command: its guard, or kInternalError when it is poisoned.
template <class T>
std::expected<typename Mutex<T>::Guard, std::string> lock(Mutex<T>& mutex) {
    if (auto guard = mutex.acquire()) {
        return std::move(*guard);
    }
    return std::unexpected(std::string(kInternalError));
}

}  // namespace velto_remote
