// A TCP tap for tests and benchmarks: a loopback listener that forwards every connection it
// accepts to a target address and keeps a copy of the bytes that flow each way.
//
// Clients dial the tap's address in place of the target's; each accepted connection gets its own
// upstream connection and its own record, in the order they were accepted. The tap serves on a
// strand of the given executor from construction until it is destroyed, which closes every
// connection it forwards. It can stand in for a slow link towards its clients: with a downstream
// rate set, it passes what the target sends on at that many bytes a second, holding the rest in
// the connections' buffers as a slow link's sender would.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto_test {

class TcpTap {
  public:
    // What passed through one connection so far.
    struct Record {
        // Bytes the client sent (towards the target).
        std::vector<std::uint8_t> upstream;
        // Bytes the target sent back (towards the client).
        std::size_t downstream_bytes = 0;
    };

    // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:`target_port`.
    // Throws when it cannot listen.
    TcpTap(boost::asio::any_io_executor executor, std::uint16_t target_port);
    ~TcpTap();
    TcpTap(const TcpTap&) = delete;
    TcpTap& operator=(const TcpTap&) = delete;

    // "127.0.0.1:<port>" of the listener.
    std::string address() const;

    // A copy of the records of every connection accepted so far, oldest first.
    std::vector<Record> records() const;

    // Bytes a second the target's bytes are passed on at, on every connection, from now on; 0
    // (the start) is as fast as they come.
    void set_downstream_rate(std::size_t bytes_per_second);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace velto_test
