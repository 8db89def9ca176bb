// The device key: this installation's long-term Ed25519 identity towards the relay and the
// account server.
//
// It lives in the file "device.key" in the per-user data directory as exactly 32 raw bytes,
// the key's seed; the public half is derived on every load. device_key() reads the file on
// every call and keeps no copy. Only a missing file makes a new key: it is written to a fresh
// temporary file that nobody but the owner can read from its first byte (mode 0600), synced,
// and moved into place without replacing a key file that appeared meanwhile, so a key once
// handed out always matches the file. Creation is serialised within the process, so threads
// that ask at the same moment all get the one key. Any other failure to read the file, and a
// file of any length but 32 bytes, is an error that leaves the file as it is.
//
// Callers: start_sharing on the main thread, the account assertion on a task's worker thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "relay/device_key.hpp"
#include "shell/error.hpp"
#include "shell/handle.hpp"

namespace velto_remote {

// The key file's name in the data directory.
inline constexpr const char* DEVICE_KEY_FILE = "device.key";

namespace device_key_error {
// The per-user data directory cannot be resolved.
struct NoDataDir {
    shell::ShellError error;
    bool operator==(const NoDataDir&) const = default;
};
// The file was read but does not hold exactly 32 bytes.
struct Corrupt {
    bool operator==(const Corrupt&) const = default;
};
// Reading the file (other than finding it missing), creating the directory, or writing the
// new key failed with this errno value.
struct Io {
    int code = 0;
    bool operator==(const Io&) const = default;
};
}  // namespace device_key_error

using DeviceKeyError =
    std::variant<device_key_error::NoDataDir, device_key_error::Corrupt, device_key_error::Io>;

// The text for the page: the shell's text, "Cihaz anahtarı bozuk.", or the system's description
// of the I/O error with "(os error N)".
std::string message(const DeviceKeyError& error);

// The key of this installation, from the data directory the shell resolves.
std::expected<relay::DeviceKey, DeviceKeyError> device_key(const shell::ShellHandle& shell);

// The key kept in `data_dir`; the directory and its parents are created (mode 0777 before the
// process's file-creation mask) when a new key is written.
std::expected<relay::DeviceKey, DeviceKeyError> device_key_in(
    const std::filesystem::path& data_dir);

}  // namespace velto_remote
