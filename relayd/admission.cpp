#include "relayd/admission.hpp"

#include <algorithm>
#include <cmath>

namespace relayd {

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      address_(std::move(other.address_)),
      counted_(other.counted_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        address_ = std::move(other.address_);
        counted_ = other.counted_;
    }
    return *this;
}

Admission::Ticket::~Ticket() {
    release();
}

void Admission::Ticket::release() {
    if (owner_ != nullptr) {
        owner_->release(address_, counted_);
        owner_ = nullptr;
    }
}

void Admission::refill(Record& record, Clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - record.refilled;
    record.tokens = std::min(limits_.request_burst,
                             record.tokens + elapsed.count() * limits_.requests_per_second);
    record.refilled = now;
}

std::pair<Admission::Verdict, Admission::Ticket> Admission::admit(const std::string& address) {
    const std::lock_guard lock(mutex_);
    // Refusals are answered, and so hold a descriptor for a moment; past this margin they are
    // not, so a flood cannot run the process out of descriptors.
    const std::size_t hard_cap = limits_.max_connections + limits_.max_connections / 8 + 64;
    if (open_ >= hard_cap) {
        return {Verdict::Flooded, Ticket()};
    }
    ++open_;
    if (open_ > limits_.max_connections) {
        return {Verdict::Full, Ticket(this, address, false)};
    }
    auto [it, fresh] = records_.try_emplace(address);
    if (fresh) {
        it->second.tokens = limits_.request_burst;
        it->second.refilled = Clock::now();
    }
    if (it->second.open >= limits_.max_per_address) {
        return {Verdict::AddressFull, Ticket(this, address, false)};
    }
    ++it->second.open;
    return {Verdict::Admitted, Ticket(this, address, true)};
}

void Admission::release(const std::string& address, bool counted) {
    const std::lock_guard lock(mutex_);
    --open_;
    if (counted) {
        if (const auto it = records_.find(address); it != records_.end()) {
            --it->second.open;
        }
    }
}

bool Admission::take_request(const std::string& address) {
    if (std::isinf(limits_.requests_per_second)) {
        return true;  // no rate limit at all
    }
    const std::lock_guard lock(mutex_);
    auto [it, fresh] = records_.try_emplace(address);
    const auto now = Clock::now();
    if (fresh) {
        it->second.tokens = limits_.request_burst;
        it->second.refilled = now;
    }
    refill(it->second, now);
    if (it->second.tokens < 1) {
        return false;
    }
    it->second.tokens -= 1;
    return true;
}

void Admission::sweep() {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = records_.begin(); it != records_.end();) {
        refill(it->second, now);
        if (it->second.open == 0 && it->second.tokens >= limits_.request_burst) {
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t Admission::open() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Admission::addresses() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace relayd
