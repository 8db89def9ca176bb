// A host service under test: the service started as the sharing command starts it, with fake
// devices, the application's control handles kept by the test, and blocking helpers that read its
// events and play viewers against it through the relay.
//
// Every helper blocks the calling (test) thread while the work runs as tasks on the runtime, and
// gives up after GUARD of real time so that a missing event fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "peer/connect.hpp"
#include "peer/host.hpp"
#include "peer/service.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "session/handshake.hpp"
#include "tests/support/fake_screen.hpp"
#include "tests/support/recording_input.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace peer_test {

using peer::service::AccountLink;
using peer::service::HostEvent;
using peer::service::PasswordSlot;

// How long, in real time, a helper waits for what it expects.
inline constexpr std::chrono::seconds GUARD{20};

// `real` of real time on the runtime's scaled clock.
inline runtime::Duration scaled(std::chrono::milliseconds real) {
    return std::chrono::duration_cast<runtime::Duration>(real * runtime::time_scale());
}

// One word per event, with its data where a test compares it: "Online", "Account(Bound)",
// "Offline(<text>)", "Code", "WrongCode", "Ask", "Started(password)", "Ended(<reason>)", ...
inline std::string describe(const HostEvent& event) {
    using proto::messages::AccountState;
    struct Describe {
        std::string operator()(const HostEvent::Online&) const { return "Online"; }
        std::string operator()(const HostEvent::Account& e) const {
            switch (e.state) {
                case AccountState::Bound:
                    return "Account(Bound)";
                case AccountState::Unbound:
                    return "Account(Unbound)";
                case AccountState::Disabled:
                    return "Account(Disabled)";
                case AccountState::Rejected:
                    return "Account(Rejected)";
            }
            return "Account(?)";
        }
        std::string operator()(const HostEvent::Offline& e) const {
            return "Offline(" + e.text + ")";
        }
        std::string operator()(const HostEvent::Code&) const { return "Code"; }
        std::string operator()(const HostEvent::WrongCode&) const { return "WrongCode"; }
        std::string operator()(const HostEvent::WrongPassword&) const { return "WrongPassword"; }
        std::string operator()(const HostEvent::LockedOut&) const { return "LockedOut"; }
        std::string operator()(const HostEvent::PasswordLockedOut&) const {
            return "PasswordLockedOut";
        }
        std::string operator()(const HostEvent::Ask&) const { return "Ask"; }
        std::string operator()(const HostEvent::AskPermission&) const { return "AskPermission"; }
        std::string operator()(const HostEvent::Started& e) const {
            return e.password ? "Started(password)" : "Started(code)";
        }
        std::string operator()(const HostEvent::Ended& e) const {
            return "Ended(" + e.reason + ")";
        }
    };
    return std::visit(Describe{}, static_cast<const HostEvent::variant&>(event));
}

inline std::vector<std::string> describe(const std::vector<HostEvent>& events) {
    std::vector<std::string> words;
    for (const auto& event : events) words.push_back(describe(event));
    return words;
}

struct HostOptions {
    std::string relay;
    AccountLink link = AccountLink::Unlinked{};
    PasswordSlot password;
    bool ask_approval = true;
    std::uint32_t fps = 20;
    // When set, the device factory fails with it.
    std::optional<capture::CaptureError> device_failure;
    // The device factory opens no input sink, as on a desktop that cannot take input.
    bool no_input = false;
    // When set, the device factory's input sink comes from it instead of the recording one.
    std::function<std::unique_ptr<input::InputSink>()> make_input;
    // The device key; a fresh one when not set.
    std::optional<relay::DeviceKey> key;
};

// The service with the handles the application would keep.
class TestHost {
  public:
    explicit TestHost(HostOptions options)
        : key_(options.key ? *options.key : relay::DeviceKey::generate()),
          screen(std::make_shared<velto_test::FakeScreenScript>()),
          input(std::make_shared<velto_test::InputRecord>()) {
        auto [stop_tx, stop_rx] = runtime::watch(false);
        auto [password_tx, password_rx] = runtime::watch(options.password);
        auto [link_tx, link_rx] = runtime::watch(options.link);
        auto [event_tx, event_rx] = runtime::channel<HostEvent>(peer::service::EVENT_CAPACITY);
        stop.emplace(std::move(stop_tx));
        password.emplace(std::move(password_tx));
        link.emplace(std::move(link_tx));
        events_.emplace(std::move(event_rx));

        peer::service::HostServiceConfig config{
            .relay = options.relay,
            .device_key = key_,
            .device_name = "Test host",
            .fps = options.fps,
            .view_only = false,
            .ask_approval = options.ask_approval,
        };
        auto factory = std::make_shared<
            const peer::service::OpenDevices>([screen = screen, input = input,
                                               failure = options.device_failure,
                                               no_input = options.no_input,
                                               make_input = options.make_input]()
                                                  -> std::expected<peer::service::Devices,
                                                                   peer::PeerError> {
            if (failure) return std::unexpected(peer::PeerError(*failure));
            std::unique_ptr<input::InputSink> sink;
            if (make_input) {
                sink = make_input();
            } else if (!no_input) {
                sink = velto_test::make_recording_input(input);
            }
            return peer::service::Devices{velto_test::make_fake_screen(screen), std::move(sink)};
        });
        peer::service::HostControl control{std::move(stop_rx), end, std::move(password_rx),
                                           std::move(link_rx)};
        service_.emplace(runtime::spawn_task(peer::service::run_host_service(
            std::move(config), std::move(factory), std::move(event_tx), std::move(control))));
    }

    ~TestHost() {
        if (stop) stop->send(true);
        if (service_) (void)join();
    }

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // The ID the relay gave the host, as the last Online event announced it (0 before one).
    std::uint32_t id() const { return id_; }
    const relay::DeviceKey& key() const { return key_; }
    // The last code the events announced.
    const std::string& code() const { return code_; }
    session::code::Code code_value() const { return *session::code::Code::parse(code_); }

    // The next event; nothing when the channel closed or nothing came within the guard.
    std::optional<HostEvent> next() {
        auto event = velto_test::run_blocking(runtime::timeout(scaled(GUARD), events_->recv()));
        if (!event || !*event) return std::nullopt;
        if (const auto* code = std::get_if<HostEvent::Code>(&**event)) code_ = code->text;
        if (const auto* online = std::get_if<HostEvent::Online>(&**event)) id_ = online->id;
        return std::move(**event);
    }

    // The next `count` events (fewer when the channel closed or the guard ran out).
    std::vector<HostEvent> take(std::size_t count) {
        std::vector<HostEvent> taken;
        while (taken.size() < count) {
            auto event = next();
            if (!event) break;
            taken.push_back(std::move(*event));
        }
        return taken;
    }

    // The descriptions of the next `count` events.
    std::vector<std::string> take_words(std::size_t count) { return describe(take(count)); }

    // The descriptions of the next `count` events with the scaled time each was received at,
    // taken by one task that waits on the channel throughout, so the times are close to when
    // the service sent them.
    std::vector<std::pair<runtime::Instant, std::string>> take_timed(std::size_t count) {
        return velto_test::run_blocking(
            [](runtime::Receiver<HostEvent>& events, std::size_t wanted)
                -> runtime::awaitable<std::vector<std::pair<runtime::Instant, std::string>>> {
                std::vector<std::pair<runtime::Instant, std::string>> timed;
                while (timed.size() < wanted) {
                    auto event = co_await runtime::timeout(scaled(GUARD), events.recv());
                    if (!event || !*event) break;
                    timed.emplace_back(runtime::now(), describe(**event));
                }
                co_return timed;
            }(*events_, count));
    }

    // True once the event channel has closed (every sender gone) within the guard.
    bool closed() {
        auto event = velto_test::run_blocking(runtime::timeout(scaled(GUARD), events_->recv()));
        return event && !*event;
    }

    // The service's result; Worker when it did not end within the guard.
    std::expected<void, peer::PeerError> join() {
        auto task = std::move(*service_);
        service_.reset();
        auto result = velto_test::run_blocking(runtime::timeout(scaled(GUARD), task.join()));
        if (!result || !*result) return std::unexpected(peer::PeerError::Worker{});
        return std::move(**result);
    }

    // The application's handles.
    std::optional<runtime::WatchSender<bool>> stop;
    std::optional<runtime::WatchSender<PasswordSlot>> password;
    std::optional<runtime::WatchSender<AccountLink>> link;
    std::shared_ptr<runtime::Notify> end = runtime::Notify::create();

  private:
    relay::DeviceKey key_;

  public:
    std::shared_ptr<velto_test::FakeScreenScript> screen;
    std::shared_ptr<velto_test::InputRecord> input;

  private:
    std::string code_;
    std::uint32_t id_ = 0;
    std::optional<runtime::Receiver<HostEvent>> events_;
    std::optional<runtime::Task<std::expected<void, peer::PeerError>>> service_;
};

// A viewer signed in through the relay with `secret`, or the error that stopped it. An attempt
// that the host ignores or turns away (it was still busy with the last session) is made again;
// after the last one its refusal, if any, is the answer.
inline std::expected<session::Halves, peer::PeerError> connect_viewer(
    const std::string& relay, std::uint32_t id, const session::secret::Secret& secret) {
    const peer::PeerError refused(session::SessionError(session::SessionError::Refused{}));
    std::expected<session::Halves, peer::PeerError> last(std::unexpect, peer::PeerError::Worker{});
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto connected = velto_test::run_blocking(runtime::timeout(
            scaled(std::chrono::seconds(1)), peer::service::connect_viewer(relay, id, secret)));
        if (!connected) continue;
        if (*connected || connected->error() != refused) return std::move(*connected);
        last = std::move(*connected);
    }
    return last;
}

// The next session message the host sent; nothing at the end of the stream, on an error or
// after the guard.
inline std::optional<proto::messages::SessionMsg> next_message(session::Halves& viewer) {
    auto received =
        velto_test::run_blocking(runtime::timeout(scaled(GUARD), viewer.receiver.recv()));
    if (!received || !*received || !**received) return std::nullopt;
    return std::move(***received);
}

// Reads the host's messages until its `Bye`: its text, or nothing when none came.
inline std::optional<std::string> bye_of(session::Halves& viewer) {
    while (auto message = next_message(viewer)) {
        if (const auto* bye = std::get_if<proto::messages::SessionMsg::Bye>(&*message)) {
            return bye->reason;
        }
    }
    return std::nullopt;
}

// Sends one message from the viewer; true when it went out.
inline bool send_message(session::Halves& viewer, proto::messages::SessionMsg message) {
    return velto_test::run_blocking(
        [](session::Halves& v, proto::messages::SessionMsg m) -> runtime::awaitable<bool> {
            co_return (co_await v.sender.send(m)).has_value();
        }(viewer, std::move(message)));
}

}  // namespace peer_test
