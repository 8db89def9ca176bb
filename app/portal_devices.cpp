/*
 * Builds a host session's devices from two portal sessions opened one after the other. The screen
 * comes first and is required: its failure fails the whole call. Control comes second and is
 * optional: its failure only leaves the input sink null. Each portal session is moved into the
 * device built on it.
 */
#include "app/portal_devices.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/os_error.hpp"
#include "app/screen_grant.hpp"
#include "capture/platform.hpp"
#include "capture/portal_session.hpp"
#include "capture/system.hpp"
#include "input/portal_input.hpp"
#include "logging/log.hpp"

namespace velto_remote {

namespace {

constexpr const char* TARGET = "app::portal";

namespace portal = capture::portal;

peer::PeerError screen_failure(std::string_view text) {
    return peer::PeerError(capture::CaptureError::system(std::string(text)));
}

// The control session, or nothing when the person did not grant control.
std::unique_ptr<input::InputSink> open_control() {
    portal::Options options;
    options.kind = portal::Kind::RemoteDesktop;
    options.answer_limit = CONTROL_DIALOG_LIMIT;
    auto session = portal::Session::open(options);
    if (!session) {
        // Logged as information, not as an error: the caller takes the null sink as a valid
        // result.
        VLOG_INFO(TARGET, "no control, the session is view-only: {}", session.error().text);
        return nullptr;
    }
    auto sink = input::system::PortalInput::create(std::move(*session));
    if (!sink) {
        VLOG_INFO(TARGET, "no control, the session is view-only: {}", sink.error().message());
        return nullptr;
    }
    return std::make_unique<input::system::PortalInput>(std::move(*sink));
}

}  // namespace

std::expected<peer::service::Devices, peer::PeerError> open_portal_devices(
    const std::optional<std::filesystem::path>& data_dir) {
    portal::Options options;
    options.kind = portal::Kind::ScreenCast;
    options.answer_limit = SCREEN_DIALOG_LIMIT;
    if (data_dir) options.restore_token = load_screen_grant(*data_dir);
    auto session = portal::Session::open(options);
    if (!session) return std::unexpected(screen_failure(session.error().text));
    // The portal hands out a new token with every session; the old one may no longer count.
    const auto& token = (*session)->restore_token();
    // Writes only when the token changed: with "a" loaded, "b" is saved and "a" is not. With no
    // grant loaded, any token counts as changed.
    if (data_dir && token && token != options.restore_token) {
        // A failed save costs only the remembered grant, so the session goes on with a warning.
        if (auto saved = save_screen_grant(*data_dir, *token); !saved) {
            VLOG_WARN(TARGET, "the screen grant could not be kept: {}",
                      os_error_text(saved.error()));
        }
    }
    // The session is moved away here, and token may refer into it, so the grant has to be saved
    // before this line.
    auto screen = capture::system::SystemScreen::create(
        capture::system::portal_platform(std::move(*session)));
    if (!screen) return std::unexpected(peer::PeerError(std::move(screen.error())));
    // Control is asked for only once the screen works; the two dialogs together can wait up to 60
    // + 30 = 90 seconds.
    return peer::service::Devices{
        std::make_unique<capture::system::SystemScreen>(std::move(*screen)), open_control()};
}

}  // namespace velto_remote
