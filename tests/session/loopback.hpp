// Loopback TCP pairs and coroutine runners for the session tests.
#pragma once

#include <boost/asio.hpp>
#include <exception>
#include <utility>

namespace session_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two connected ends of one loopback TCP connection on a free port.
inline std::pair<tcp::socket, tcp::socket> loopback_pair(asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// Starts a coroutine (a callable returning awaitable<void>); an exception it
// throws escapes from io.run().
template <class Body>
void spawn(asio::io_context& io, Body&& body) {
    asio::co_spawn(io, std::forward<Body>(body), [](std::exception_ptr error) {
        if (error) {
            std::rethrow_exception(error);
        }
    });
}

}  // namespace session_test
