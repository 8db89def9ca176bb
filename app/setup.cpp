// Each step below is a single call into the module that owns its state, so
// that the steps can be added and changed independently. The order matters:
// the states are registered in it and later steps may look up earlier ones.
#include "app/setup.hpp"

#include "app/library.hpp"
#include "app/signin/account.hpp"
#include "app/signin/link.hpp"
#include "app/unattended.hpp"
#include "shell/error.hpp"

namespace velto_remote {

std::expected<void, std::string> setup(const shell::ShellHandle& shell) {
    // 1. The data directory. Without it nothing can be kept, so the program stops.
    const auto data_dir = shell.data_dir();
    if (!data_dir) {
        return std::unexpected(std::string(shell::message(data_dir.error())));
    }

    // 2. The computer list from "computers.json" in the data directory (library::Computers).
    library::register_computers(shell, *data_dir);

    // 3. The permanent-password key from the secret store,
    // 4. registered as a watched value (Unattended).
    shell.manage(load_unattended());

    // 5. The account state with its stored session (signin::Account).
    shell.manage(signin::Account::load());

    // 6. The account refresher, started as a task and not waited for.
    signin::spawn_refresher(shell);

    return {};
}

}  // namespace velto_remote
