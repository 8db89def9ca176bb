// Who may open a connection, send a request, register a new device key or take part in a
// session: the relay's limits per network (network.hpp: an IPv4 address, an IPv6 /64) and in
// all.
//
// Every accepted connection asks admit() first. Within the limits it gets a Ticket that counts
// it as open, for its network and in all, until the ticket is dropped. Only admitted connections
// count against the caps, so refusals never crowd out anyone else: over its network's cap a
// connection is answered RateLimited, over the global cap Unavailable. Refusals being answered
// hold a ticket of their own in a small pool of their own; past that pool (a flood), or for a
// network refused again and again, the refusal is curt: written once without waiting, and the
// connection closed at once.
//
// Each request then takes one token of its network's bucket (refilled at a steady rate up to a
// burst); an empty bucket means RateLimited. A key the registry has never seen takes a token of
// its network's and of the relay's new-key allowance, each with a daily quota. A session holds a
// place of each side's network while it runs, and may be held to a byte rate per session and
// per network.
//
// A network's record lives while it has open connections, sessions, unfilled buckets or a daily
// quota in use; sweep() drops the others. All calls may come from any thread; they share one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "relayd/bucket.hpp"
#include "relayd/network.hpp"

namespace relayd {

struct Limits {
    // Admitted connections in all.
    std::size_t max_connections = 20'000;
    // Descriptors the connections may use: one each, and four more for each session's pipes;
    // 0: not counted. Past them a connection is refused Unavailable like one over the cap.
    std::size_t descriptors = 0;
    // Admitted connections from one network.
    std::size_t max_per_network = 256;
    // The IPv6 prefix length that makes one network.
    unsigned ipv6_prefix = 64;
    // Requests one network may send per second on average, and in a burst. A registered host's
    // Pings are not counted here: each control connection has its own allowance.
    double requests_per_second = 50;
    double request_burst = 200;
    // A registered host's own allowance of Pings (it sends one every 30 s): beyond it the next
    // Ping is read only when its turn comes, which holds the host back through TCP.
    double pings_per_second = 1;
    double ping_burst = 10;
    // Sessions one network may take part in at once, as viewer or as host.
    std::size_t sessions_per_network = 64;
    // Bytes a second one session, and all of one network's sessions together, may forward in
    // each direction; 0: no limit.
    double session_bytes_per_second = 0;
    double network_bytes_per_second = 0;
    // Device keys the registry has never seen, per day: from one network, and in all. Each also
    // comes at a steady rate with a burst (see admission.cpp).
    double new_keys_per_network_per_day = 50;
    double new_keys_per_day = 100'000;
};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        // Within the limits; the ticket counts the connection.
        Admitted,
        // The network holds its share of connections: answered RateLimited.
        AddressFull,
        // The relay holds all the connections it takes: answered Unavailable.
        Full,
    };

    // Counts one connection while it lives: an admitted one, or a refusal being answered.
    // Movable; a moved-from ticket counts nothing.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Admission* owner, Network network, bool admitted)
            : owner_(owner), network_(network), admitted_(admitted) {}
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        const Network& network() const { return network_; }

      private:
        void release();
        Admission* owner_ = nullptr;
        Network network_;
        bool admitted_ = false;
    };

    struct Admit {
        Verdict verdict = Verdict::Admitted;
        // A refusal that may linger briefly for its answer to arrive; false: answer once, close.
        bool linger = false;
        Ticket ticket;
    };

    enum class NewKey {
        // The key may be registered.
        Allowed,
        // Its network registered its share of new keys: answered RateLimited.
        NetworkOver,
        // The relay registered its share of new keys: answered Unavailable.
        RelayOver,
    };

    explicit Admission(Limits limits);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    const Limits& limits() const { return limits_; }

    // The verdict for a new connection from `network`.
    Admit admit(const Network& network);

    // Takes one request token of `network`; false when its bucket is empty.
    bool take_request(const Network& network);

    // Takes one new-key token of `network` and of the relay.
    NewKey take_new_key(const Network& network);

    // Returns a new-key token of `network` and of the relay for a key that was not registered
    // after all (the registry was busy).
    void give_back_new_key(const Network& network);

    // Takes a session place of each network (once when both are the same); false when either
    // holds its share, and then takes none.
    bool open_session(const Network& viewer, const Network& host);
    void close_session(const Network& viewer, const Network& host);

    // Counts `bytes` forwarded for `network`; how long its sessions should pause to keep to the
    // network's byte rate.
    Clock::duration charge_bytes(const Network& network, std::size_t bytes);

    // Drops the records of networks that hold nothing and owe nothing.
    void sweep();

    // Admitted connections open, refusals being answered, networks on record.
    std::size_t open() const;
    std::size_t refusing() const;
    std::size_t networks() const;

  private:
    // A count that starts over a day after its first use.
    struct DailyQuota {
        double used = 0;
        Clock::time_point since{};
        bool available(Clock::time_point now, double quota) const;
        bool take(Clock::time_point now, double quota);
        void give_back() { used = used > 0 ? used - 1 : 0; }
        bool idle(Clock::time_point now) const;
    };

    struct Record {
        std::size_t open = 0;
        std::size_t sessions = 0;
        Bucket requests;
        Bucket refusals;
        Bucket new_keys;
        DailyQuota new_keys_today;
        Bucket bytes;
    };

    Record& record(const Network& network, Clock::time_point now);
    void release(const Network& network, bool admitted);

    const Limits limits_;
    // Refusals answered at once; past this many in flight they are curt.
    const std::size_t refusal_pool_;
    mutable std::mutex mutex_;
    std::unordered_map<Network, Record, NetworkHash> records_;
    std::size_t open_ = 0;
    std::size_t refusing_ = 0;
    std::size_t sessions_ = 0;
    Bucket new_keys_;
    DailyQuota new_keys_today_;
};

}  // namespace relayd
