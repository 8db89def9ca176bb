#include "app/connect.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "app/explain.hpp"
#include "app/library.hpp"
#include "app/password.hpp"
#include "app/pump.hpp"
#include "app/state.hpp"
#include "app/vault.hpp"
#include "peer/connect.hpp"
#include "peer/viewer.hpp"
#include "proto/id.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "session/code.hpp"
#include "session/secret.hpp"
#include "session/wipe.hpp"

namespace velto_remote {

namespace {

using session::secret::Password;
using session::secret::Secret;
using Answer = std::expected<void, std::string>;

constexpr const char* BAD_ID = "ID 9 haneli olmalı.";
constexpr const char* BAD_MODE = "Bilinmeyen giriş türü.";
constexpr const char* BAD_CODE = "Kod 8 karakter olmalı, örneğin ABCD-2345.";
constexpr const char* NO_SAVED_PASSWORD = "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın.";
constexpr const char* SAVED_PASSWORD_DELETED =
    "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.";
constexpr const char* SAVED_PASSWORD_NOT_DELETED = "Kayıtlı parola artık geçerli değil. ";
constexpr const char* WRONG_PASSWORD = "Parola yanlış.";
constexpr const char* HOST_BUSY = "Bu bilgisayar şu an başka bir bağlantıyla meşgul.";

// What the page typed, checked: the secret to sign in with and where a password came from.
struct SignIn {
    std::uint32_t id = 0;
    Secret secret;
    bool saved = false;
    std::optional<Password> remember;
};

// The checks before anything is opened, in the order the page's texts name them.
std::expected<SignIn, std::string> check(const std::string& id_text, const std::string& mode,
                                         const std::string& typed, bool remember) {
    const auto id = proto::id::parse_id(id_text);
    if (!id) return std::unexpected(BAD_ID);
    if (mode == "code") {
        auto code = session::code::Code::parse(typed);
        if (!code) return std::unexpected(BAD_CODE);
        return SignIn{*id, Secret(std::move(*code)), false, std::nullopt};
    }
    if (mode != "password") return std::unexpected(BAD_MODE);
    if (!typed.empty()) {
        auto password = Password::create(typed);
        if (!password) return std::unexpected(explain_password(password.error()));
        std::optional<Password> kept;
        if (remember) kept = *password;
        return SignIn{*id, Secret(std::move(*password)), false, std::move(kept)};
    }
    auto saved = vault::load_typed(vault::viewer_entry(*id));
    if (!saved) return std::unexpected(vault::message(saved.error()));
    if (!*saved) return std::unexpected(NO_SAVED_PASSWORD);
    return SignIn{*id, Secret(std::move(**saved)), true, std::nullopt};
}

// A host that refused the saved password: forget it, unless the secret store cannot.
std::string forget_refused_password(const shell::ShellHandle& shell, library::Computers& computers,
                                    std::uint32_t id) {
    if (auto deleted = vault::remove(vault::viewer_entry(id)); !deleted) {
        // The password is still stored: the list keeps its mark and the page is told why.
        return SAVED_PASSWORD_NOT_DELETED + vault::message(deleted.error());
    }
    // A list that cannot be changed, or has no entry for the ID, leaves only the mark behind:
    // the password itself is gone either way.
    if (auto list = computers.list.acquire()) (void)(*list)->set_saved_password(id, false);
    try {
        shell.emit("computers-changed", nullptr);
    } catch (const std::exception&) {
    }
    return SAVED_PASSWORD_DELETED;
}

std::string sign_in_failure(const peer::PeerError& error, const SignIn& sign_in,
                            const shell::ShellHandle& shell, library::Computers& computers) {
    const auto* session = std::get_if<peer::PeerError::Session>(&error);
    const bool wrong_secret =
        session && std::holds_alternative<session::SessionError::WrongSecret>(session->error);
    const bool password = std::holds_alternative<Password>(sign_in.secret);
    if (wrong_secret && sign_in.saved) return forget_refused_password(shell, computers, sign_in.id);
    if (wrong_secret && password) return WRONG_PASSWORD;
    // A host always holds its access code, so it hangs up on a code sign-in unanswered only when
    // another session runs; a password sign-in may also be refused for want of a password.
    const bool refused =
        session && std::holds_alternative<session::SessionError::Refused>(session->error);
    if (refused && !password) return HOST_BUSY;
    return explain(error);
}

// True when the viewer slot holds a sender; the lock's own text when it is poisoned.
std::expected<bool, std::string> slot_taken(AppState& state) {
    auto slot = lock(state.viewer);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return (*slot)->has_value();
}

}  // namespace

boost::asio::awaitable<Answer> connect(shell::ShellHandle shell, std::shared_ptr<AppState> state,
                                       std::shared_ptr<library::Computers> computers,
                                       std::string relay, std::string id, std::string mode,
                                       std::string secret, bool remember,
                                       shell::PageChannel frames) {
    auto checked = check(id, mode, secret, remember);
    session::wipe(secret);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    SignIn sign_in = std::move(*checked);

    auto taken = slot_taken(*state);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) co_return std::unexpected(ALREADY_CONNECTED);

    auto halves = co_await peer::service::connect_viewer(relay, sign_in.id, sign_in.secret);
    if (!halves) {
        co_return std::unexpected(sign_in_failure(halves.error(), sign_in, shell, *computers));
    }

    auto decoder = std::make_shared<peer::viewer::DecoderLock>();
    auto [command_tx, command_rx] =
        runtime::channel<peer::viewer::ViewerCommand>(peer::viewer::COMMAND_CAPACITY);
    auto [event_tx, event_rx] =
        runtime::channel<peer::viewer::ViewerEvent>(peer::viewer::EVENT_CAPACITY);
    auto hang_up = runtime::Notify::create();

    {
        auto slot = lock(state->viewer);
        // Returning drops the halves, which closes the new connection.
        if (!slot) co_return std::unexpected(std::move(slot.error()));
        // A connection opened meanwhile by another call goes on; this one is given up.
        if ((*slot)->has_value()) co_return std::unexpected(ALREADY_CONNECTED);
        **slot = Viewing{.commands = std::move(command_tx), .hang_up = hang_up};
    }

    auto session = runtime::spawn_task(
        peer::viewer::run_viewer(std::move(halves->sender), std::move(halves->receiver), decoder,
                                 std::move(command_rx), std::move(event_tx), std::move(hang_up)));
    runtime::spawn(run_pump(PumpInputs{
        .shell = shell,
        .events = std::move(event_rx),
        .id = sign_in.id,
        .remember = std::move(sign_in.remember),
        .decoder = std::move(decoder),
        .frames = std::move(frames),
        .session = std::move(session),
    }));
    co_return Answer{};
}

}  // namespace velto_remote
