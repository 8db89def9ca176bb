/*
 * Answers key lookups from two maps in memory and passes database work to a pool of one thread. A
 * coroutine call keeps its job in its own frame; run() asks admit_call(), posts the job and
 * resumes the caller with the result. finish_call() must follow each admitted call, or its place
 * in the queue stays taken. Jobs change the registry first and the maps after. Once start() has
 * filled the maps only the database thread changes them, and mutex_ covers readers elsewhere; it
 * is not held during a registry call.
 */
#include "relayd/store.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string_view>

namespace relayd {

namespace asio = boost::asio;

std::string_view message(StoreError error) {
    switch (error) {
        case StoreError::Busy:
            return "the device registry is busy";
        case StoreError::Failed:
            return "the device registry refused a change";
    }
    return "unknown store error";
}

namespace {

// The queue a registration may wait in: with statements of a few milliseconds each, well under
// a second; beyond it callers are shed.
constexpr std::size_t kMaxQueued = 32;
// After the database was found busy, calls are shed for this long without trying.
constexpr auto kBusyPause = std::chrono::seconds(1);

std::int64_t ticks_now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

StoreError store_error(RegistryError error) {
    return error == RegistryError::Busy ? StoreError::Busy : StoreError::Failed;
}

}  // namespace

std::size_t Store::KeyHash::operator()(const DeviceKeyBytes& key) const noexcept {
    // Keys are public keys, uniformly random: their first bytes are hash enough.
    std::size_t hash = 0;
    std::memcpy(&hash, key.data(), sizeof hash);
    return hash;
}

Store::Store(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

Store::~Store() {
    // join() lets jobs already posted run to their end; the pool's own destructor would stop it
    // and drop those still queued.
    thread_.join();
}

std::expected<std::unique_ptr<Store>, RegistryError> Store::start(
    std::shared_ptr<Registry> registry) {
    auto keys = registry->all_keys();
    if (!keys) return std::unexpected(keys.error());
    auto bindings = registry->all_bindings();
    if (!bindings) return std::unexpected(bindings.error());
    // Both loads have succeeded by now, so a failed start creates no database thread. Nobody else
    // has the store yet, so the maps are filled without the lock.
    std::unique_ptr<Store> store(new Store(std::move(registry)));
    store->keys_.reserve(keys->size());
    for (const auto& row : *keys) store->keys_[row.key] = Known{row.id, row.kept};
    for (auto& row : *bindings) {
        store->bindings_[row.id] = Binding{std::move(row.account), std::move(row.name)};
    }
    return store;
}

bool Store::admit_call() {
    if (busy_until_.load(std::memory_order_relaxed) > ticks_now()) {
        shed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // fetch_add() returns the count before the addition: at 31 the call is admitted as the 32nd,
    // at 32 the addition is undone and the call shed. Counting first keeps two racing callers from
    // both taking the last place. The running job counts too.
    if (queued_.fetch_add(1, std::memory_order_relaxed) >= kMaxQueued) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        shed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void Store::finish_call(bool busy) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (busy) {
        // Counted from the end of the job: with nanosecond ticks, now plus 1,000,000,000. Only
        // admit_call() reads it, so jobs already queued still run.
        busy_until_.store(
            (std::chrono::steady_clock::now() + kBusyPause).time_since_epoch().count(),
            std::memory_order_relaxed);
    }
}

// g++ 12 may destroy a temporary inside a co_await expression twice: every object with a
// destructor here lives in a named variable of the awaiting frame, and the job is taken by
// reference to the caller's own, which outlives the wait.
template <class R, class Job>
asio::awaitable<std::expected<R, StoreError>> Store::run(Job& job) {
    if (!admit_call()) co_return std::unexpected(StoreError::Busy);
    using Result = std::expected<R, StoreError>;
    auto initiation = [this, &job](auto handler) {
        asio::post(thread_, [this, &job, handler = std::move(handler)]() mutable {
            Result out = job();
            // The place is freed before the caller resumes, so a coroutine that calls again at
            // once does not find its last call still counted.
            finish_call(!out && out.error() == StoreError::Busy);
            // Read before the handler is moved into the lambda below; as arguments of one call
            // they could be evaluated in either order.
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(executor,
                           [handler = std::move(handler), out = std::move(out)]() mutable {
                               std::move(handler)(std::move(out));
                           });
        });
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

std::optional<Store::Known> Store::known(const DeviceKeyBytes& key) const {
    const std::lock_guard lock(mutex_);
    // Returned as a copy, because forget_unused() may erase the entry once the lock is released.
    if (const auto it = keys_.find(key); it != keys_.end()) return it->second;
    return std::nullopt;
}

asio::awaitable<std::expected<std::uint32_t, StoreError>> Store::add(DeviceKeyBytes key) {
    auto job = [this, &key]() -> std::expected<std::uint32_t, StoreError> {
        const auto id = registry_->id_for(key);
        if (!id) return std::unexpected(store_error(id.error()));
        const std::lock_guard lock(mutex_);
        // An entry already there stays as it is, so a second add() of the same key cannot turn
        // kept back to false.
        keys_.try_emplace(key, Known{*id, false});
        return *id;
    };
    co_return co_await run<std::uint32_t>(job);
}

void Store::keep(const DeviceKeyBytes& key) {
    if (!admit_call()) return;
    asio::post(thread_, [this, key] {
        std::optional<std::uint32_t> id;
        {
            const std::lock_guard lock(mutex_);
            // Looked up when the job runs, as an earlier job may have kept or forgotten the key
            // since this one was queued.
            if (const auto it = keys_.find(key); it != keys_.end() && !it->second.kept) {
                id = it->second.id;
            }
        }
        // With no ID to mark, an empty success skips the map update and lets finish_call() free
        // the place without a pause.
        const auto kept = id ? registry_->keep(*id) : std::expected<void, RegistryError>{};
        if (kept && id) {
            const std::lock_guard lock(mutex_);
            if (const auto it = keys_.find(key); it != keys_.end()) it->second.kept = true;
        }
        finish_call(!kept && kept.error() == RegistryError::Busy);
    });
}

asio::awaitable<std::expected<void, StoreError>> Store::bind(
    std::uint32_t id, std::optional<std::pair<std::string, std::string>> binding) {
    {
        const std::lock_guard lock(mutex_);
        const auto it = bindings_.find(id);
        // A request for what memory already holds, be it the same pair or no binding at all,
        // succeeds here even while the database is busy.
        const bool same =
            binding ? it != bindings_.end() && it->second == *binding : it == bindings_.end();
        if (same) co_return std::expected<void, StoreError>{};
    }
    auto job = [this, id, &binding]() -> std::expected<void, StoreError> {
        const auto stored =
            binding ? registry_->bind(id, binding->first, binding->second) : registry_->unbind(id);
        if (!stored) return std::unexpected(store_error(stored.error()));
        const std::lock_guard lock(mutex_);
        if (binding) {
            bindings_[id] = *binding;
        } else {
            bindings_.erase(id);
        }
        return {};
    };
    co_return co_await run<void>(job);
}

asio::awaitable<std::expected<std::vector<BoundDevice>, StoreError>> Store::devices(
    std::string account) {
    auto job = [this, &account]() -> std::expected<std::vector<BoundDevice>, StoreError> {
        auto listed = registry_->devices(account);
        if (!listed) return std::unexpected(store_error(listed.error()));
        return std::move(*listed);
    };
    co_return co_await run<std::vector<BoundDevice>>(job);
}

asio::awaitable<std::expected<std::size_t, StoreError>> Store::forget_unused(
    std::chrono::seconds unused_for, std::vector<std::uint32_t> online) {
    // Marking and deleting share one job, so no other job runs between them. Online keys must be
    // marked before the registry picks what to delete: with unkept IDs 4 and 7 and only 7 online,
    // 7 is marked and 4 is left to the age test.
    auto job = [this, unused_for, &online]() -> std::expected<std::size_t, StoreError> {
        // Online keys are in use whatever their age: kept for good.
        std::vector<std::pair<DeviceKeyBytes, std::uint32_t>> unkept_online;
        {
            const std::lock_guard lock(mutex_);
            const std::unordered_set<std::uint32_t> ids(online.begin(), online.end());
            for (const auto& [key, known] : keys_) {
                if (!known.kept && ids.contains(known.id))
                    unkept_online.emplace_back(key, known.id);
            }
        }
        for (const auto& [key, id] : unkept_online) {
            if (const auto kept = registry_->keep(id); !kept) {
                return std::unexpected(store_error(kept.error()));
            }
            const std::lock_guard lock(mutex_);
            // The entry is still there, since only jobs on this thread erase; otherwise [] would
            // insert one with ID 0.
            keys_[key].kept = true;
        }
        const auto forgotten = registry_->forget_unused(unused_for);
        if (!forgotten) return std::unexpected(store_error(forgotten.error()));
        const std::lock_guard lock(mutex_);
        // Known holds no age, so memory relies on the registry's list of deleted keys.
        for (const auto& key : *forgotten) keys_.erase(key);
        return forgotten->size();
    };
    co_return co_await run<std::size_t>(job);
}

std::size_t Store::device_count() const {
    const std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace relayd
