// Who may open a connection and send a request: the relay's limits per source address and in
// all.
//
// Every accepted connection asks admit() first. Within the limits it gets a Ticket that counts
// the connection as open (for its address and in all) until the ticket is dropped. Over the cap
// of its address the answer is RateLimited, over the global cap Unavailable; far over the global
// cap (a flood) the connection is dropped without an answer, so refusals never cost more than a
// bounded number of descriptors. Each request then takes one token of its address's bucket
// (refilled at a steady rate up to a burst); an empty bucket means RateLimited.
//
// An address's record lives while it has open connections or an unfilled bucket; sweep() drops
// the others. All calls may come from any thread; they share one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relayd {

struct Limits {
    // Open connections in all, refusals included.
    std::size_t max_connections = 20'000;
    // Open connections from one source address.
    std::size_t max_per_address = 256;
    // Requests one source address may send per second on average, and in a burst.
    double requests_per_second = 50;
    double request_burst = 200;
};

class Admission {
  public:
    enum class Verdict {
        // Within the limits; the ticket counts the connection.
        Admitted,
        // The address holds its share of connections: answered RateLimited.
        AddressFull,
        // The relay holds all the connections it takes: answered Unavailable.
        Full,
        // So far over the cap that the connection is closed unanswered.
        Flooded,
    };

    // Counts one open connection while it lives; movable, a moved-from ticket counts nothing.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Admission* owner, std::string address, bool counted)
            : owner_(owner), address_(std::move(address)), counted_(counted) {}
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        const std::string& address() const { return address_; }

      private:
        void release();
        Admission* owner_ = nullptr;
        std::string address_;
        // Whether the connection counts against its address (admitted ones do).
        bool counted_ = false;
    };

    explicit Admission(Limits limits) : limits_(limits) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The verdict for a new connection from `address`, and its ticket (held by refused
    // connections too, so that they count in all until they are closed).
    std::pair<Verdict, Ticket> admit(const std::string& address);

    // Takes one request token of `address`; false when its bucket is empty.
    bool take_request(const std::string& address);

    // Drops the records of addresses with no connection and a full bucket.
    void sweep();

    std::size_t open() const;
    std::size_t addresses() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Record {
        std::size_t open = 0;
        double tokens = 0;
        Clock::time_point refilled;
    };

    void refill(Record& record, Clock::time_point now) const;
    void release(const std::string& address, bool counted);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    std::size_t open_ = 0;
};

}  // namespace relayd
