// A one-connection TCP gate for tests: listens on a free loopback port, and when a client
// connects it first runs the test's hook (which may change the world the client is about to
// meet) and only then opens the target connection and forwards bytes both ways until both sides
// are done. Plain blocking sockets on threads of its own; it stops when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace app_test {

class Gate {
  public:
    Gate(std::uint16_t target_port, std::function<void()> hook) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0) {
            throw std::runtime_error("gate cannot listen");
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, target_port, hook = std::move(hook)] {
            client_ = accept(listener_, nullptr, nullptr);
            if (client_ < 0) return;
            hook();
            target_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(target_port);
            if (connect(target_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
            std::thread back([this] { pipe(target_, client_); });
            pipe(client_, target_);
            back.join();
        });
    }
    ~Gate() {
        shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        if (target_ >= 0) shutdown(target_, SHUT_RDWR);
        thread_.join();
        for (int fd : {listener_, client_.load(), target_.load()}) {
            if (fd >= 0) close(fd);
        }
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    static void pipe(int from, int to) {
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = read(from, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent),
                                       MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
        shutdown(to, SHUT_WR);
    }

    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<int> target_{-1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace app_test
