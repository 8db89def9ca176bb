// The devices of a host session on a desktop that shares only through its portals (GNOME, KDE on
// Wayland): the screen from a ScreenCast portal session, the input from a RemoteDesktop one.
//
// The portal remembers a screen grant (the person ticks "Remember this selection" the first time)
// but never a grant of control, so the screen and the control are two portal sessions: the screen
// one starts with no dialog once remembered (its token kept with the device's other local data,
// app/screen_grant.hpp), which lets an unattended session show the screen; the control one shows
// the desktop's "Remote desktop" dialog every time. Control left unticked, declined or unanswered
// in time gives no input sink, and the session runs view-only. Both sessions belong to the host
// session's devices and close with them.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "peer/error.hpp"
#include "peer/service.hpp"

namespace velto_remote {

// How long the person at the computer has to answer each of the portal's dialogs.
inline constexpr std::chrono::seconds SCREEN_DIALOG_LIMIT{60};
inline constexpr std::chrono::seconds CONTROL_DIALOG_LIMIT{30};

// Opens the screen and, where granted, the input; `data_dir` keeps the screen grant (none: the
// portal asks every time). A screen the portal does not give fails with its text.
std::expected<peer::service::Devices, peer::PeerError> open_portal_devices(
    const std::optional<std::filesystem::path>& data_dir);

}  // namespace velto_remote
