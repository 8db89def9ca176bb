// Helpers for portal tests on the GNOME test desktop (tests/support/gnome_desktop.hpp): portal
// options on its bus, its portal stopped the way a crash stops it, and a bus of the test's own
// with no portal on it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/portal_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gnome_desktop.hpp"

namespace capture::testing {

// Options for a portal session of `kind` on the desktop's bus.
capture::portal::Options portal_options(const velto_test::GnomeDesktop& desktop,
                                        capture::portal::Kind kind);

// Stops the portal process at once (the bus may start another for later sessions); true once
// it is gone.
bool stop_portal(const velto_test::GnomeDesktop& desktop);

// A session bus of the test's own, which starts no services; stopped when dropped.
class PrivateBus {
  public:
    static std::expected<PrivateBus, std::string> start();
    PrivateBus(PrivateBus&&) noexcept = default;
    PrivateBus& operator=(PrivateBus&&) = delete;
    ~PrivateBus();
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  private:
    PrivateBus(std::unique_ptr<velto_test::ChildProcess> daemon, std::filesystem::path dir)
        : daemon_(std::move(daemon)), dir_(std::move(dir)) {}
    std::unique_ptr<velto_test::ChildProcess> daemon_;
    std::filesystem::path dir_;
};

}  // namespace capture::testing
