#include "relayd/admission.hpp"

#include <algorithm>
#include <limits>

namespace relayd {

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr double kSecondsPerDay = 86'400;
// A network refused more often than this in a burst (refilled one a second) is refused curtly:
// a client that backs off is never refused that often, a flood is.
constexpr double kRefusalStrikes = 8;
// New keys come at most at eight times the rate that would spend the daily quota evenly, so a
// flood takes hours, not seconds, to use up a day's quota, and in bursts of at most this many.
constexpr double kNewKeyPace = 8;
constexpr double kNewKeyLeastBurst = 10;

double or_unlimited(double rate) {
    return rate > 0 ? rate : std::numeric_limits<double>::infinity();
}

// A burst of an eighth of the daily quota, but at least `least` (or the whole quota if smaller).
Bucket new_key_bucket(double per_day, double least, Admission::Clock::time_point now) {
    const double burst = std::clamp(per_day / kNewKeyPace, std::min(least, per_day), per_day);
    return Bucket(per_day * kNewKeyPace / kSecondsPerDay, std::max(1.0, burst), now);
}

}  // namespace

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      network_(other.network_),
      admitted_(other.admitted_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        network_ = other.network_;
        admitted_ = other.admitted_;
    }
    return *this;
}

Admission::Ticket::~Ticket() {
    release();
}

void Admission::Ticket::release() {
    if (owner_ != nullptr) {
        owner_->release(network_, admitted_);
        owner_ = nullptr;
    }
}

bool Admission::DailyQuota::available(Clock::time_point now, double quota) const {
    return idle(now) ? quota >= 1 : used + 1 <= quota;
}

bool Admission::DailyQuota::take(Clock::time_point now, double quota) {
    if (!available(now, quota)) return false;
    if (idle(now)) {
        used = 0;
        since = now;
    }
    used += 1;
    return true;
}

bool Admission::DailyQuota::idle(Clock::time_point now) const {
    return used == 0 || now - since >= kDay;
}

Admission::Admission(Limits limits)
    : limits_(limits),
      refusal_pool_(std::max<std::size_t>(64, limits.max_connections / 32)),
      new_keys_(new_key_bucket(limits.new_keys_per_day, kNewKeyLeastBurst, Clock::now())) {}

Admission::Record& Admission::record(const Network& network, Clock::time_point now) {
    auto [it, fresh] = records_.try_emplace(network);
    if (fresh) {
        auto& r = it->second;
        r.requests = Bucket(limits_.requests_per_second, limits_.request_burst, now);
        r.refusals = Bucket(1, kRefusalStrikes, now);
        r.new_keys = new_key_bucket(limits_.new_keys_per_network_per_day, kNewKeyLeastBurst, now);
        const double bytes = or_unlimited(limits_.network_bytes_per_second);
        r.bytes = Bucket(bytes, bytes, now);
    }
    return it->second;
}

Admission::Admit Admission::admit(const Network& network) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto& r = record(network, now);
    Admit result;
    // A session's two pipes take four descriptors beside its two connections.
    constexpr std::size_t kPipeDescriptors = 4;
    if (open_ >= limits_.max_connections ||
        (limits_.descriptors > 0 && open_ + kPipeDescriptors * sessions_ >= limits_.descriptors)) {
        result.verdict = Verdict::Full;
    } else if (r.open >= limits_.max_per_network) {
        result.verdict = Verdict::AddressFull;
    } else {
        ++open_;
        ++r.open;
        result.ticket = Ticket(this, network, true);
        return result;
    }
    // A refusal: answered with a moment's grace while the pool has room and the network is not
    // refused all the time; curtly otherwise. Taking the strike even from a curt refusal keeps a
    // flooding network curt until it pauses.
    const bool strikes_left = r.refusals.take(now);
    if (strikes_left && refusing_ < refusal_pool_) {
        ++refusing_;
        result.linger = true;
        result.ticket = Ticket(this, network, false);
    }
    return result;
}

void Admission::release(const Network& network, bool admitted) {
    const std::lock_guard lock(mutex_);
    if (!admitted) {
        --refusing_;
        return;
    }
    --open_;
    if (const auto it = records_.find(network); it != records_.end()) {
        --it->second.open;
    }
}

bool Admission::take_request(const Network& network) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    return record(network, now).requests.take(now);
}

Admission::NewKey Admission::take_new_key(const Network& network) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto& r = record(network, now);
    // Both are looked at before either is taken, so that neither is charged for a key the other
    // turns away.
    if (!new_keys_.available(now) || !new_keys_today_.available(now, limits_.new_keys_per_day)) {
        return NewKey::RelayOver;
    }
    if (!r.new_keys.available(now) ||
        !r.new_keys_today.available(now, limits_.new_keys_per_network_per_day)) {
        return NewKey::NetworkOver;
    }
    (void)new_keys_.take(now);
    (void)new_keys_today_.take(now, limits_.new_keys_per_day);
    (void)r.new_keys.take(now);
    (void)r.new_keys_today.take(now, limits_.new_keys_per_network_per_day);
    return NewKey::Allowed;
}

void Admission::give_back_new_key(const Network& network) {
    const std::lock_guard lock(mutex_);
    new_keys_.give_back();
    new_keys_today_.give_back();
    if (const auto it = records_.find(network); it != records_.end()) {
        it->second.new_keys.give_back();
        it->second.new_keys_today.give_back();
    }
}

bool Admission::open_session(const Network& viewer, const Network& host) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto& v = record(viewer, now);
    auto& h = record(host, now);
    if (v.sessions >= limits_.sessions_per_network || h.sessions >= limits_.sessions_per_network) {
        return false;
    }
    ++v.sessions;
    if (&h != &v) ++h.sessions;
    ++sessions_;
    return true;
}

void Admission::close_session(const Network& viewer, const Network& host) {
    const std::lock_guard lock(mutex_);
    --sessions_;
    if (const auto it = records_.find(viewer); it != records_.end()) --it->second.sessions;
    if (host == viewer) return;
    if (const auto it = records_.find(host); it != records_.end()) --it->second.sessions;
}

Admission::Clock::duration Admission::charge_bytes(const Network& network, std::size_t bytes) {
    if (limits_.network_bytes_per_second <= 0) return Clock::duration::zero();
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    return record(network, now).bytes.charge(now, static_cast<double>(bytes));
}

void Admission::sweep() {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(records_, [now](auto& entry) {
        auto& r = entry.second;
        return r.open == 0 && r.sessions == 0 && r.requests.full(now) && r.refusals.full(now) &&
               r.new_keys.full(now) && r.new_keys_today.idle(now) && r.bytes.full(now);
    });
}

std::size_t Admission::open() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Admission::refusing() const {
    const std::lock_guard lock(mutex_);
    return refusing_;
}

std::size_t Admission::networks() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace relayd
