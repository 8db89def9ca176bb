#include "app/device_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "app/os_error.hpp"
#include "session/wipe.hpp"

namespace velto_remote {

namespace {

constexpr std::size_t kSeedBytes = 32;

using device_key_error::Corrupt;
using device_key_error::Io;

// Serialises every read-or-create of the key within the process.
std::mutex& key_mutex() {
    static std::mutex mutex;
    return mutex;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the result: a write can fail as late as the close.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// The key in `file`; none when the file does not exist.
std::expected<std::optional<relay::DeviceKey>, DeviceKeyError> read_key(
    const std::filesystem::path& file) {
    // Non-blocking, so that a FIFO in the key's place cannot hang the caller.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(Io{errno});
    }
    // One byte more than a key, to tell a longer file from a key.
    session::SecretBytes<kSeedBytes + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Io{errno});
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != kSeedBytes) {
        return std::unexpected(Corrupt{});
    }
    return relay::DeviceKey::from_seed(
        std::span<const std::uint8_t, kSeedBytes>(buffer.data(), kSeedBytes));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves `from` to `to` unless `to` exists; false with errno EEXIST when it does.
bool move_unless_present(const std::string& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // File systems without that rename (NFS among them) still refuse to link over a name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

void sync_directory(const std::filesystem::path& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// Makes a new key and stores it as `file`. When another process stored one meanwhile, that one
// is read and returned instead; the new one is forgotten.
std::expected<relay::DeviceKey, DeviceKeyError> create_key(const std::filesystem::path& dir,
                                                           const std::filesystem::path& file) {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        return std::unexpected(Io{made.value()});
    }
    session::sodium_ready();
    session::SecretBytes<kSeedBytes> seed{};
    randombytes_buf(seed.data(), seed.size());

    // mkostemp creates the file exclusively with mode 0600 (less what the mask takes), so no
    // other user can ever open it; fchmod then makes it exactly 0600.
    std::string temp = (dir / (std::string(DEVICE_KEY_FILE) + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(Io{errno});
    }
    const auto fail = [&](int code) {
        ::unlink(temp.c_str());
        return std::unexpected(Io{code});
    };
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(fd.get(), seed) ||
        ::fsync(fd.get()) != 0) {
        return fail(errno);
    }
    if (fd.close() != 0) {
        return fail(errno);
    }
    if (!move_unless_present(temp, file)) {
        const int code = errno;
        ::unlink(temp.c_str());
        if (code != EEXIST) {
            return std::unexpected(Io{code});
        }
        auto theirs = read_key(file);
        if (!theirs) {
            return std::unexpected(std::move(theirs.error()));
        }
        if (!*theirs) {
            // Created and removed again between the two calls: nothing to agree with.
            return std::unexpected(Io{ENOENT});
        }
        return std::move(**theirs);
    }
    sync_directory(dir);
    return relay::DeviceKey::from_seed(seed);
}

}  // namespace

std::string message(const DeviceKeyError& error) {
    struct Text {
        std::string operator()(const device_key_error::NoDataDir& e) const {
            return std::string(shell::message(e.error));
        }
        std::string operator()(const Corrupt&) const { return "Cihaz anahtarı bozuk."; }
        std::string operator()(const Io& e) const { return os_error_text(e.code); }
    };
    return std::visit(Text{}, error);
}

std::expected<relay::DeviceKey, DeviceKeyError> device_key(const shell::ShellHandle& shell) {
    const auto dir = shell.data_dir();
    if (!dir) {
        return std::unexpected(device_key_error::NoDataDir{dir.error()});
    }
    return device_key_in(*dir);
}

std::expected<relay::DeviceKey, DeviceKeyError> device_key_in(
    const std::filesystem::path& data_dir) {
    const std::lock_guard lock(key_mutex());
    const auto file = data_dir / DEVICE_KEY_FILE;
    auto existing = read_key(file);
    if (!existing) {
        return std::unexpected(std::move(existing.error()));
    }
    if (*existing) {
        return std::move(**existing);
    }
    return create_key(data_dir, file);
}

}  // namespace velto_remote
