// A viewer of the computer under test, run by the real viewer session code of the test's process
// over the halves of a sign-in (peer::service::connect_viewer), without the application around
// it: the tests of sharing drive it with commands and read its events to see what the host side
// did.
//
// It owns the session's task and both ends of its queues. Every wait gives up after GUARD of
// real time (scaled by the runtime's time scale, which some tests speed up), so that a missing
// event fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "peer/viewer.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "session/handshake.hpp"
#include "tests/support/run_blocking.hpp"

namespace app_test {

class ViewerSession {
  public:
    using Command = peer::viewer::ViewerCommand;
    using Event = peer::viewer::ViewerEvent;
    using End = peer::viewer::ViewerEnd;

    static constexpr std::chrono::seconds GUARD{20};

    explicit ViewerSession(session::Halves halves) {
        auto [command_tx, command_rx] = runtime::channel<Command>(peer::viewer::COMMAND_CAPACITY);
        auto [event_tx, event_rx] = runtime::channel<Event>(peer::viewer::EVENT_CAPACITY);
        commands_.emplace(std::move(command_tx));
        events_.emplace(std::move(event_rx));
        session_.emplace(runtime::spawn_task(
            peer::viewer::run_viewer(std::move(halves.sender), std::move(halves.receiver),
                                     std::make_shared<peer::viewer::DecoderLock>(),
                                     std::move(command_rx), std::move(event_tx))));
    }

    // Queues `command` for the session; a full or closed queue fails the test.
    void send(Command command) {
        ASSERT_EQ(commands_->try_send(std::move(command)), runtime::TrySend::Ok);
    }
    void disconnect() { send(Command::Disconnect{}); }

    // The next event, skipping frames unless `frames`; nothing once the session has ended.
    std::optional<Event> next(bool frames = false) {
        for (;;) {
            auto event = velto_test::run_blocking(runtime::timeout(guard(), events_->recv()));
            if (!event || !*event) return std::nullopt;
            if (!frames && std::holds_alternative<Event::Frame>(**event)) continue;
            return std::move(**event);
        }
    }

    // The next event of type E, skipping the others; nothing once the session has ended.
    template <class E>
    std::optional<E> next_of() {
        while (auto event = next(true)) {
            if (auto* wanted = std::get_if<E>(&*event)) return std::move(*wanted);
        }
        return std::nullopt;
    }

    // How the session ended, once it has (after the host left, or after disconnect()); its
    // remaining events are read and dropped. Nothing when the session failed.
    std::optional<End> end() {
        while (next(true)) {
        }
        auto ended = velto_test::run_blocking(session_->join());
        if (!ended || !*ended) return std::nullopt;
        return std::move(**ended);
    }

  private:
    static runtime::Duration guard() {
        return std::chrono::duration_cast<runtime::Duration>(GUARD * runtime::time_scale());
    }

    std::optional<runtime::Sender<Command>> commands_;
    std::optional<runtime::Receiver<Event>> events_;
    std::optional<runtime::Task<std::expected<End, peer::PeerError>>> session_;
};

// How a viewer session ended, as the tests compare it: the host's parting text,
// "<disconnected>" when the viewer left, "<failed>" when the session failed.
inline std::string left(const std::optional<ViewerSession::End>& end) {
    if (!end) return "<failed>";
    if (const auto* host_left = std::get_if<ViewerSession::End::HostLeft>(&*end)) {
        return host_left->reason;
    }
    return "<disconnected>";
}

}  // namespace app_test
