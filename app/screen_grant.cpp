#include "app/screen_grant.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/descriptor.hpp"

namespace velto_remote {

namespace {

// A portal token is a short printable text (a UUID on GNOME); anything else is not one.
constexpr std::size_t TOKEN_LIMIT = 1024;

bool usable(const std::string& token) {
    return !token.empty() && token.size() <= TOKEN_LIMIT &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::optional<std::string> load_screen_grant(const std::filesystem::path& data_dir) {
    const Descriptor fd(
        ::open((data_dir / SCREEN_GRANT_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string token(TOKEN_LIMIT + 1, '\0');
    std::size_t filled = 0;
    while (filled < token.size()) {
        const ssize_t got = ::read(fd.get(), token.data() + filled, token.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    token.resize(filled);
    if (!usable(token)) return std::nullopt;
    return token;
}

std::expected<void, int> save_screen_grant(const std::filesystem::path& data_dir,
                                           const std::string& token) {
    if (!usable(token)) return std::unexpected(EINVAL);
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.value());
    const auto file = data_dir / SCREEN_GRANT_FILE;
    auto temporary = file;
    temporary += ".tmp";
    // A leftover temporary file, or a link planted at its name, is removed rather than written
    // through: the new one is always created fresh, private from its first byte.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno);
    if (const int error = write_all(fd.get(), token); error != 0) return std::unexpected(error);
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) return std::unexpected(errno);
    if (const int error = fd.close(); error != 0) return std::unexpected(error);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(errno);
    const Descriptor dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

}  // namespace velto_remote
