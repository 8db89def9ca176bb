// A viewer signed in to a scripted host through the loopback relay, for the session tests: the
// viewer's two halves come from connect_viewer, the host's from the real host-side sign-in.
#pragma once

#include <memory>
#include <string>

#include "peer/connect.hpp"
#include "runtime/runtime.hpp"
#include "session/code.hpp"
#include "session/handshake.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace peer_test {

struct SignedInPair {
    std::unique_ptr<velto_test::ScriptedHost> host;  // keeps the host registered
    velto_test::HostLink link;                       // the host's side of the session
    session::Halves viewer;                          // the viewer's side of the session
};

// Registers a host at `relay`, connects a viewer to it and signs it in with the host's code.
// Throws (failing the test) when any step fails.
inline SignedInPair sign_in(const velto_test::TestRelay& relay) {
    const std::string address = relay.address();
    const session::code::Code code = session::code::Code::generate();
    auto registered =
        velto_test::run_blocking(velto_test::ScriptedHost::register_at(address, code));
    if (!registered) throw std::runtime_error(registered.error());
    auto host = std::make_unique<velto_test::ScriptedHost>(std::move(*registered));
    auto accepting = runtime::spawn_task(host->accept());
    const session::secret::Secret secret = code;
    auto viewer =
        velto_test::run_blocking(peer::service::connect_viewer(address, host->id(), secret));
    if (!viewer) throw std::runtime_error("connect_viewer: " + viewer.error().message());
    auto accepted = velto_test::run_blocking(accepting.join());
    if (!accepted || !*accepted) {
        throw std::runtime_error("accept: " + (accepted ? accepted->error() : "aborted"));
    }
    return SignedInPair{std::move(host), std::move(**accepted), std::move(*viewer)};
}

}  // namespace peer_test
