// The device key file in a temporary data directory: created once, private from its first
// byte, read back on every call, and never replaced when it cannot be used.
#include "app/device_key.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velto_remote::device_key_in;
using velto_remote::message;

// Owns a new directory under the system's temporary directory and removes it with its contents at
// scope exit, also when a failed ASSERT returns early. Tests that loop make a new one per case or
// round, so no key file carries over.
class TempDir {
  public:
    TempDir() {
        std::string path = (fs::temp_directory_path() / "velto-key.XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, which is why it gets the buffer of a modifiable
        // string.
        if (::mkdtemp(path.data()) != nullptr) path_ = path;
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing it;
        // an exception leaving a destructor would end the process.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Returns the bytes unchanged, and an empty string if the file cannot be opened, so a missing file
// and an empty one look alike here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& path) {
    // lstat does not follow a symbolic link, so a link put in place of the file would show its own
    // mode. The mask drops the file type bits.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The iterator skips . and .. and gives no fixed order, which is enough while the tests expect a
// single name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// Derives the public key from the raw file bytes without going through device_key_in, which gives
// the tests an independent value to compare with. A short file is padded with zeros and a long one
// cut at 32 bytes, so this does not check the size.
relay::DeviceKey::PublicKey public_key_of_file(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return relay::DeviceKey::from_seed(seed).public_key();
}

TEST(DeviceKey, TheFirstCallCreatesThePrivateFileAndLaterCallsReadTheSameKey) {
    const TempDir temp;
    // Neither share nor the directory below it exists yet, so the call has to create the missing
    // parents too.
    const fs::path dir = temp.path() / "share" / "com.dorvik.velto.remote";
    const auto created = device_key_in(dir);
    ASSERT_TRUE(created.has_value()) << message(created.error());

    const fs::path file = dir / "device.key";
    EXPECT_EQ(read_file(file).size(), 32u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(public_key_of_file(file), created->public_key());
    EXPECT_THAT(names_in(dir), ::testing::ElementsAre("device.key")) << "no temporary file left";

    const auto again = device_key_in(dir);
    ASSERT_TRUE(again.has_value()) << message(again.error());
    EXPECT_EQ(again->public_key(), created->public_key());
}

// Every file that appears in the directory while keys are made is looked at as soon as it
// appears; with a file-creation mask of 0, a file created readable by others and narrowed
// afterwards would show up here.
TEST(DeviceKey, NoFileOfTheNewKeyIsEverReadableByOthers) {
    const TempDir temp;
    const fs::path dir = temp.path();
    // Non-blocking, so that the read after a poll timeout returns at once with -1 instead of
    // hanging the watcher.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch is in place before the first key is made, so no creation is missed. IN_MOVED_TO
    // catches a file renamed into its final name, and IN_CLOSE_WRITE gives a second look once the
    // writing is over.
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, mode_t>> seen;
    std::thread watcher([&] {
        // The records are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd p{watch, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            // Leaves only when a 50 ms wait brought nothing and the rounds are over, so events
            // still queued when done is set are handled first.
            if (ready == 0 && done) return;
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                struct stat st {};
                // An event without a name has len 0. A file renamed or removed before this look
                // makes fstatat fail and is skipped.
                if (event->len > 0 &&
                    ::fstatat(dir_fd, event->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    const std::lock_guard lock(mutex);
                    seen.emplace_back(event->name, st.st_mode & 07777);
                }
                // Records vary in length: a fixed header, then len bytes of name including its
                // padding. A 16-byte header with len 16 puts the next record 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });

    // The mask belongs to the whole process. With 0 it hides no permission bit, so the mode
    // requested at creation is the mode the watcher sees.
    const mode_t old_mask = ::umask(0);
    for (int round = 0; round < 30; ++round) {
        // Removing the key forces a new creation in each round; in the first there is nothing to
        // remove, which is not an error. Many rounds give the watcher more chances to catch a
        // short-lived file.
        fs::remove(dir / "device.key");
        const auto key = device_key_in(dir);
        ASSERT_TRUE(key.has_value()) << message(key.error());
    }
    ::umask(old_mask);
    done = true;
    // After the join nobody else touches `seen`, so the checks below read it without the lock.
    watcher.join();
    ::close(dir_fd);
    ::close(watch);

    // With nothing recorded, the loop below would pass without having checked a file.
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, mode] : seen) {
        // 077 covers the group and other bits: 0600 gives 0, while 0644 would give 044 and fail.
        EXPECT_EQ(mode & 077, 0u) << name << " had mode " << std::oct << mode;
    }
    EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
    EXPECT_THAT(names_in(dir), ::testing::ElementsAre("device.key"));
}

TEST(DeviceKey, AFileThatCannotBeUsedIsAnErrorAndStaysAsItWas) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: a directory named device.key
        std::string error;
    };
    // 31 and 33 lie on either side of the required 32 bytes, so neither a short nor an overlong
    // file may be padded or cut into a key.
    const std::vector<Case> cases = {
        {"empty", "", "Cihaz anahtarı bozuk."},
        {"31 bytes", std::string(31, 'k'), "Cihaz anahtarı bozuk."},
        {"33 bytes", std::string(33, 'k'), "Cihaz anahtarı bozuk."},
        {"a directory", std::nullopt, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir temp;
        const fs::path file = temp.path() / "device.key";
        if (c.content) {
            write_file(file, *c.content);
        } else {
            fs::create_directory(file);
        }
        // The second call must fail in the same way, which shows that the first did not put a
        // usable key in place.
        for (int call = 0; call < 2; ++call) {
            const auto key = device_key_in(temp.path());
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(message(key.error()), c.error);
        }
        if (c.content) {
            EXPECT_EQ(read_file(file), *c.content);
        } else {
            EXPECT_TRUE(fs::is_directory(file));
        }
        EXPECT_THAT(names_in(temp.path()), ::testing::ElementsAre("device.key"));
    }
}

TEST(DeviceKey, AKeyFileThatCannotBeReadIsNotReplaced) {
    const TempDir temp;
    // Writable by everyone, so that replacing the file would succeed if it were tried.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
    const fs::path file = temp.path() / "device.key";
    const std::string original(32, 'o');
    write_file(file, original);
    ASSERT_EQ(::chmod(file.c_str(), 0000), 0);

    // The owner of the key file may not read it either; as root, ask as another user.
    const bool as_root = ::geteuid() == 0;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Root bypasses permission bits, so the call then has to run in a child with another user id.
    // Otherwise nothing is forked, and the 0 sends this same process through the block below.
    const pid_t child = as_root ? ::fork() : 0;
    if (child == 0) {
        // The group ids change first, because a process that has given up root may no longer
        // change them. Exit code 2 reaches the parent's status check as a failure.
        if (as_root &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(2);
        }
        const auto key = device_key_in(temp.path());
        const std::string text = key ? "a key" : message(key.error());
        (void)!::write(out[1], text.data(), text.size());
        // _exit skips destructors, so the child does not delete the temporary directory that the
        // parent still has to inspect.
        if (as_root) ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // The read returns 0 only when every write end is closed, hence the parent's own close just
    // before. Without a fork the text was written earlier by this process and waits in the pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    if (as_root) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    EXPECT_EQ(text, "Permission denied (os error 13)");
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(read_file(file), original);
    EXPECT_THAT(names_in(temp.path()), ::testing::ElementsAre("device.key"));
}

TEST(DeviceKey, AnyThirtyTwoBytesAreAKeyAndTheFileModeIsLeftAlone) {
    const TempDir temp;
    const fs::path file = temp.path() / "device.key";
    write_file(file, std::string(32, '\0'));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    const auto key = device_key_in(temp.path());
    ASSERT_TRUE(key.has_value()) << message(key.error());
    EXPECT_EQ(key->public_key(),
              relay::DeviceKey::from_seed(std::array<std::uint8_t, 32>{}).public_key());
    // The file was set to 0644 above, so reading neither refuses a wider mode nor narrows it; 0600
    // is what a newly created file gets.
    EXPECT_EQ(mode_of(file), 0644u);
}

TEST(DeviceKey, AWriteThatFailsGivesItsErrorAndNoKey) {
    const TempDir temp;
    // The data directory's place is taken by a file.
    write_file(temp.path() / "data", "not a directory");
    // The regular file at this path cannot serve as the directory, and the caller gets the
    // system's error text with its number.
    const auto key = device_key_in(temp.path() / "data");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(message(key.error()), "Not a directory (os error 20)");
}

TEST(DeviceKey, ThreadsThatAskAtOnceAllGetTheOneKeyOfTheFile) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round) {
        const TempDir temp;
        // Holds the threads until all eight have arrived, so that their calls overlap while no key
        // file exists yet.
        std::barrier start(kThreads);
        // Each thread writes only its own slot, so no lock is needed; a slot left empty marks a
        // call that failed.
        std::vector<std::optional<relay::DeviceKey::PublicKey>> keys(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (const auto key = device_key_in(temp.path())) keys[i] = key->public_key();
            });
        }
        for (auto& t : threads) t.join();
        // Comparing with the file, not just between threads, catches a thread that returned a key
        // it had made itself but that did not end up on disk.
        const auto file_key = public_key_of_file(temp.path() / "device.key");
        for (const auto& key : keys) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, file_key);
        }
    }
}

}  // namespace
