// The permanent password's key as the application shares it: `velto_remote::Unattended`.
//
// The set-up step loads the key from the secret store ("unattended-password") and registers one
// Unattended for the life of the process; it owns the sending end of a watched value. The
// password commands on the main thread write it (only after the secret store took the change),
// and every sharing subscribes to it, so the host service uses the current key for each
// password sign-in and treats every write, even one that keeps the value, as the signal to
// lift a password lock-out. Writes and reads are safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include "runtime/watch.hpp"
#include "session/secret.hpp"

namespace velto_remote {

class Unattended {
  public:
    // The key of the permanent password, when one is set.
    using Slot = std::optional<session::secret::PasswordKey>;

    explicit Unattended(Slot initial);

    // A receiver that has seen the current value (start_sharing hands one to the host service).
    runtime::WatchReceiver<Slot> subscribe() const;

    // Whether a key is set.
    bool is_set() const;
    // The current key, if any.
    Slot current() const;

    // Replaces the key; a change even when nobody watches and even when the value is equal.
    void replace(Slot key);
    // A change that keeps the value.
    void mark_changed();

  private:
    runtime::WatchSender<Slot> sender_;
};

// The Unattended of a starting process: the key stored in the secret store, or none when there
// is none or its text is not a key (silently), or when the store fails (then with a warning
// carrying the store's error text, target "velto_remote").
std::shared_ptr<Unattended> load_unattended();

}  // namespace velto_remote
