// The window layer's parts that need no display: the policy header, content
// types, the data directory rule, shared state, answers, argument readers and
// the page-channel queue with its back-pressure.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "logging/log.hpp"
#include "shell/call.hpp"
#include "shell/channel_async.hpp"
#include "shell/channel_wire.hpp"
#include "shell/core.hpp"
#include "shell/data_move.hpp"
#include "shell/glib_log.hpp"
#include "shell/message_memory.hpp"
#include "shell/paths.hpp"
#include "shell/policy.hpp"
#include "shell/scripts.hpp"

namespace {

using nlohmann::json;
using shell::PolicyHash;
using shell::detail::ChannelQueue;
using namespace std::chrono_literals;

// Calls the window layer's parts directly and plays the page's side itself: it pops channel queues
// where the page would take messages and stores the replies an Answer sends. Small helpers build
// the calls, byte vectors and message buffers the later tests share. Queue limits are worked out
// from payload plus kMessageOverhead, so a test knows exactly which send has to wait. Blocking is
// shown by a short pause followed by a pop or a close that lets the sender go on. The path and
// data tests work on the real environment and on temporary directories.
const std::string kBase =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src ipc: velto://localhost";

// A hash goes to the end of the directive of its kind, script-src or style-src, and the other
// directives keep their text and order.
TEST(Policy, HashSourcesJoinTheirDirectives) {
    const PolicyHash a{PolicyHash::Kind::Script, "'sha256-A'"};
    const PolicyHash b{PolicyHash::Kind::Script, "'sha256-B'"};
    const PolicyHash s{PolicyHash::Kind::Style, "'sha256-S'"};
    struct Case {
        std::string policy;
        std::vector<PolicyHash> hashes;
        std::string expected;
    };
    // A missing directive is made from the sources of default-src, because a browser that finds
    // script-src no longer looks at default-src for scripts: with "default-src 'self' data:" the
    // new script-src starts with 'self' data: and then gets the hash. Without a default-src it
    // holds the hash alone. The same hash given twice appears once, and extra spaces and empty
    // directives are dropped.
    const std::vector<Case> cases = {
        {kBase,
         {a, b},
         "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' "
         "'sha256-A' 'sha256-B'; connect-src ipc: velto://localhost"},
        {kBase, {}, kBase},
        {kBase,
         {a, a},
         "default-src 'self'; img-src 'self' data:; style-src 'self'; "
         "script-src 'self' 'sha256-A'; connect-src ipc: velto://localhost"},
        {"default-src 'self' data:",
         {a, s},
         "default-src 'self' data:; script-src 'self' data: 'sha256-A'; "
         "style-src 'self' data: 'sha256-S'"},
        {"img-src data:", {a}, "img-src data:; script-src 'sha256-A'"},
        {"  script-src   'self' ;; ", {a}, "script-src 'self' 'sha256-A'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::policy_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
    }
}

TEST(Policy, HashSourceIsSha256InBase64) {
    // The single quotes belong to the source expression in a policy, so they are part of the
    // returned text.
    EXPECT_EQ(shell::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(shell::hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // A SHA-256 digest is 32 bytes, or 44 base64 characters; the opening quote with sha256- adds 8
    // and the closing quote 1, which makes 53.
    EXPECT_EQ(shell::bridge_script_hash().size(), 53u);
    // The hash must be taken from exactly the text the page runs, since a single changed byte
    // gives another digest and the browser would then block the script.
    EXPECT_EQ(shell::page_api_script_hash(), shell::hash_source(shell::page_api_script()));
    EXPECT_NE(shell::bridge_script_hash(), shell::page_api_script_hash());
}

// These names are constants in C++ but plain text inside the scripts, so the compiler cannot
// notice a rename on one side only. Searching the script text does.
TEST(Policy, ScriptsUseTheSharedNames) {
    EXPECT_NE(shell::page_api_script().find(shell::kDragRegionAttribute), std::string_view::npos);
    for (std::string_view name : {shell::detail::kBridgeReceive, shell::detail::kBridgeEnd}) {
        // Looks for the whole definition, "const name = ", so a mere mention of the name elsewhere
        // in the script does not pass.
        EXPECT_NE(shell::bridge_script().find(std::string("const ") + std::string(name) + " = "),
                  std::string_view::npos)
            << name;
    }
    EXPECT_NE(shell::bridge_script().find(std::string("const port = window.") +
                                          std::string(shell::kBridgePort) + ";"),
              std::string_view::npos);
    for (std::string_view name : {shell::kListenCommand, shell::kUnlistenCommand}) {
        EXPECT_NE(shell::bridge_script().find(name), std::string_view::npos) << name;
    }
    for (std::string_view name : {shell::kSetFullscreenCommand, shell::kIsFullscreenCommand,
                                  shell::kStartDraggingCommand}) {
        EXPECT_NE(shell::page_api_script().find(name), std::string_view::npos) << name;
    }
}

TEST(Policy, ContentTypesFollowTheExtension) {
    // The extension is matched without regard to case, as .CSS shows, and only in the last path
    // component: the dot in "/dir.d/file" does not count. Without a known extension the type falls
    // back to application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.CSS", "text/css; charset=utf-8"},
        {"/icons/logo.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/data.json", "application/json"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(shell::content_type(path), type) << path;
    }
    // mime_type gives the bare type, without the charset that content_type adds for text.
    EXPECT_EQ(shell::mime_type("/index.html"), "text/html");
}

TEST(Paths, DataHomeFollowsXdgThenHomeThenUserDatabase) {
    struct Case {
        // A null pointer stands for a variable that is not set, which must behave like an empty
        // one.
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> user;
        std::optional<std::string> expected;
    };
    // XDG_DATA_HOME counts only when it is an absolute path and is then used as it is. Otherwise
    // .local/share is added to HOME, or to the user database's directory when HOME is unset or
    // empty. So "relative/data" with HOME "/home/a" gives "/home/a/.local/share", not a path below
    // the working directory.
    const std::vector<Case> cases = {
        {"/data", "/home/a", "/home/u", "/data"},
        {"relative/data", "/home/a", "/home/u", "/home/a/.local/share"},
        {"", "/home/a", std::nullopt, "/home/a/.local/share"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, "", "/home/u", "/home/u/.local/share"},
        {"relative", nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto home = shell::data_home_from(c.xdg, c.home, c.user);
        if (c.expected) {
            ASSERT_TRUE(home) << (c.xdg ? c.xdg : "unset");
            EXPECT_EQ(home->string(), *c.expected);
        } else {
            // Reached when no source gives a usable directory; the result is then an error and not
            // a guessed path.
            ASSERT_FALSE(home);
            EXPECT_EQ(shell::message(home.error()), "no home directory for the application data");
        }
    }
}

TEST(Paths, DataDirJoinsTheIdentifier) {
    // The last argument makes setenv replace an existing value, and the change stays for the rest
    // of this test process.
    ASSERT_EQ(setenv("XDG_DATA_HOME", "/srv/data", 1), 0);
    EXPECT_EQ(shell::data_dir("com.dorvik.velto.remote").value(),
              std::filesystem::path("/srv/data/com.dorvik.velto.remote"));
}

// The page's data that WebKit kept under the program's name moves into the application's data
// directory once; what the new directory already has is never replaced and stays behind.
TEST(DataMove, MovesWhatTheNewDirectoryLacksAndNeverReplacesAnything) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> old_files;  // "dir/file" makes dir too
        std::vector<std::string> new_files;
        std::vector<std::string> left;  // entries of the old directory that stay
        bool old_dir_remains;
    };
    // Entries move whole at the top level and are not merged. In the last case both sides have
    // localstorage, so the old one stays behind with its file while storage moves. The old
    // directory disappears once nothing is left in it.
    const std::vector<Case> cases = {
        {"nothing old", {}, {"computers.json"}, {}, false},
        {"everything moves",
         {"localstorage/ipc_0.localstorage", "storage/salt", "hsts-storage.sqlite"},
         {"computers.json", "device.key"},
         {},
         false},
        {"the new directory does not exist yet", {"localstorage/a"}, {}, {}, false},
        {"a name both have stays",
         {"localstorage/old", "storage/salt"},
         {"localstorage/new"},
         {"localstorage"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
        // Each case gets a root of its own and starts without traces of the one before.
        std::string pattern = (fs::temp_directory_path() / "velto-data-move.XXXXXX").string();
        const fs::path root = mkdtemp(pattern.data());
        const fs::path from = root / "velto-remote";
        const fs::path to = root / "com.dorvik.velto.remote";
        const auto write = [](const fs::path& dir, const std::string& file,
                              const std::string& text) {
            fs::create_directories((dir / file).parent_path());
            FILE* out = std::fopen((dir / file).c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fputs(text.c_str(), out);
            std::fclose(out);
        };
        // Reads at most 64 bytes, which is enough because the longest text written here has 35. A
        // missing file gives a marker text, so the comparison fails with a readable message.
        const auto read = [](const fs::path& file) {
            std::string text(64, '\0');
            FILE* in = std::fopen(file.c_str(), "r");
            if (in == nullptr) return std::string("(missing)");
            text.resize(std::fread(text.data(), 1, text.size(), in));
            std::fclose(in);
            return text;
        };
        // Left uncreated when there are no files for it, so the first case covers a missing old
        // directory; the same check below covers a missing new one.
        if (!c.old_files.empty()) fs::create_directories(from);
        for (const auto& file : c.old_files) write(from, file, "old " + file);
        if (!c.new_files.empty()) fs::create_directories(to);
        for (const auto& file : c.new_files) write(to, file, "new " + file);

        const auto left = shell::move_old_data(from, to);
        std::vector<std::string> left_names;
        for (const auto& path : left) left_names.push_back(path.filename().string());
        EXPECT_EQ(left_names, c.left);
        EXPECT_EQ(fs::exists(from), c.old_dir_remains);
        for (const auto& file : c.new_files) EXPECT_EQ(read(to / file), "new " + file) << file;
        for (const auto& file : c.old_files) {
            // The first path component decides where a file must be now: for "storage/salt" that
            // is "storage", looked up among the entries that stay.
            const std::string top = fs::path(file).begin()->string();
            const bool stays = std::find(c.left.begin(), c.left.end(), top) != c.left.end();
            EXPECT_EQ(read((stays ? from : to) / file), "old " + file) << file;
        }
        // A second start finds nothing more to do and changes nothing.
        EXPECT_EQ(shell::move_old_data(from, to).size(), c.left.size());
        fs::remove_all(root);
    }
}

// Registrations are keyed by type. A second int is refused and the first value stays, while long
// has a slot of its own even where it is as wide as int. Looking up a type that was not added
// gives a null pointer.
TEST(State, FirstRegistrationWins) {
    shell::StateRegistry registry;
    EXPECT_EQ(registry.get<int>(), nullptr);
    EXPECT_TRUE(registry.add(std::make_shared<int>(1)));
    EXPECT_FALSE(registry.add(std::make_shared<int>(2)));
    EXPECT_TRUE(registry.add(std::make_shared<long>(3)));
    EXPECT_EQ(*registry.get<int>(), 1);
    EXPECT_EQ(*registry.get<long>(), 3);
}

// Collects what an Answer sends.
struct Replies {
    std::vector<std::string> sent;
    // The closure points at this object, so Replies must outlive the answers made from it,
    // including the reply an unanswered one sends when it is destroyed.
    shell::detail::ReplySender sender() {
        return [this](std::string reply) { sent.push_back(std::move(reply)); };
    }
};

TEST(Answer, AnswersOnceAndRejectsWhenDropped) {
    Replies replies;
    {
        shell::Answer answer("echo", replies.sender());
        EXPECT_TRUE(answer.resolve({{"a", 1}}));
        // The second answer reports false and sends nothing, so no "late" appears among the
        // replies.
        EXPECT_FALSE(answer.reject("late"));
        shell::Answer dropped("lost", replies.sender());
        // The duty to answer moves along with the object. The emptied one must not reply when
        // destroyed, or "lost" would be answered twice.
        shell::Answer moved = std::move(dropped);
        EXPECT_FALSE(dropped.pending());
        EXPECT_TRUE(moved.pending());
        shell::Answer failing("fail", replies.sender());
        failing.reject("bağlantı \"kesildi\"");
    }
    // The "lost" reply comes last, because it is sent only when the block ends and destroys the
    // pending answer, after "fail" has been rejected.
    EXPECT_EQ(replies.sent, (std::vector<std::string>{
                                R"({"ok":{"a":1}})",
                                R"({"err":"bağlantı \"kesildi\""})",
                                R"({"err":"command lost was not answered"})",
                            }));
}

TEST(Answer, InvalidUtf8IsReplacedNotThrown) {
    Replies replies;
    shell::Answer answer("x", replies.sender());
    // The byte 0xff cannot occur in UTF-8, and the JSON library throws on such text by default.
    // The reply carries U+FFFD in its place, the three bytes ef bf bd.
    answer.reject(std::string("bad \xff byte"));
    EXPECT_EQ(replies.sent, std::vector<std::string>{"{\"err\":\"bad \xef\xbf\xbd byte\"}"});
}

// Each call gets a new Core, so it starts with no channels and no registered state. The name "cmd"
// turns up in the error texts expected below.
shell::Call make_call(json args) {
    return shell::Call{
        "cmd", std::move(args), {}, shell::ShellHandle(std::make_shared<shell::detail::Core>())};
}

TEST(Call, ArgumentsAreReadStrictly) {
    const auto call = make_call({{"id", 7},
                                 {"neg", -1},
                                 {"frac", 1.5},
                                 {"huge", 4294967296u},
                                 {"max", 4294967295u},
                                 {"flag", true},
                                 {"text", "ş"},
                                 {"none", nullptr}});
    EXPECT_EQ(call.arg<std::uint32_t>("id").value(), 7u);
    EXPECT_EQ(call.arg<std::uint32_t>("max").value(), 4294967295u);
    EXPECT_EQ(call.arg<std::int64_t>("neg").value(), -1);
    EXPECT_EQ(call.arg<double>("frac").value(), 1.5);
    EXPECT_EQ(call.arg<std::string>("text").value(), "ş");
    EXPECT_EQ(call.arg<bool>("flag").value(), true);
    // An optional argument is empty both when it is null and when it is absent. A value of the
    // wrong type is still an error, as the check on "text" further down shows.
    EXPECT_EQ(call.arg<std::optional<std::string>>("none").value(), std::nullopt);
    EXPECT_EQ(call.arg<std::optional<std::string>>("absent").value(), std::nullopt);
    EXPECT_EQ(call.arg<std::optional<std::string>>("text").value(), "ş");

    const std::string expect_uint =
        "command cmd: invalid argument \"{}\": expected a non-negative "
        "integer";
    // Nothing is converted on the way: 1.5 is not cut to 1, true is not read as 1, and 4294967296,
    // one above the largest 32-bit value, is refused and does not wrap to 0.
    for (const char* key : {"neg", "frac", "huge", "flag", "text"}) {
        const auto value = call.arg<std::uint32_t>(key);
        ASSERT_FALSE(value) << key;
        // The pattern is a variable, so fmt::runtime is needed to turn off the format check at
        // compile time.
        EXPECT_EQ(value.error(), fmt::format(fmt::runtime(expect_uint), key));
    }
    EXPECT_EQ(call.arg<bool>("text").error(),
              "command cmd: invalid argument \"text\": expected a boolean");
    EXPECT_EQ(call.arg<bool>("absent").error(), "command cmd: missing argument \"absent\"");
    EXPECT_EQ(call.arg<std::optional<bool>>("text").error(),
              "command cmd: invalid argument \"text\": expected a boolean");
    EXPECT_EQ(make_call(json::array()).arg<bool>("a").error(),
              "command cmd: the arguments are not an object");
}

TEST(Call, ChannelArgumentsMustNameAnOpenChannel) {
    auto call = make_call({{"bad", {{"__veltoChannel", "nope"}}}, {"text", "x"}});
    // The channel has to be created in this call's own Core, since that is where call.channel
    // looks the token up. The argument can only be added afterwards because the token is random.
    const std::string token = shell::detail::channels(call.shell).create([](const std::string&) {});
    call.args["good"] = {{"__veltoChannel", token}};
    const auto good = call.channel("good");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->id(), token);
    // The two failures differ in text: an object of the right shape with an unknown token is "not
    // an open channel", while a plain string is not a channel argument at all.
    EXPECT_EQ(call.channel("bad").error(), "command cmd: argument \"bad\" is not an open channel");
    EXPECT_EQ(call.channel("text").error(),
              "command cmd: invalid argument \"text\": expected a channel");
}

TEST(Channel, TokensAreRandomAndUrlSafe) {
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        const std::string token = shell::detail::new_channel_token();
        // 43 characters are what 32 bytes take in base64 without padding. The alphabet has - and _
        // where plain base64 has + and /, so a token can stand in a URL without escaping.
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 100u);
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t value = 0) {
    return std::vector<std::uint8_t>(n, value);
}

shell::MessageBuffer buffer(std::size_t n, std::uint8_t value = 0) {
    // value() throws when the memory could not be made, which fails the calling test.
    return shell::MessageBuffer::copy_of(bytes(n, value)).value();
}

// A popped message's bytes; nothing when none was queued.
std::optional<std::vector<std::uint8_t>> contents(const std::optional<shell::MessageBuffer>& m) {
    // Keeps an empty queue apart from a queued message of zero bytes, which gives an empty vector.
    if (!m) return std::nullopt;
    return std::vector<std::uint8_t>(m->bytes().begin(), m->bytes().end());
}

TEST(ChannelQueue, SendWaitsWhileTheQueueIsFull) {
    // Exactly two messages of 1000 bytes fit, overhead included, so the third has to wait.
    const std::size_t limit = 2 * (1000 + ChannelQueue::kMessageOverhead);
    std::atomic<int> data_signals{0};
    ChannelQueue queue(limit, [&] { ++data_signals; });
    ASSERT_TRUE(queue.push(buffer(1000, 1)));
    ASSERT_TRUE(queue.push(buffer(1000, 2)));
    EXPECT_EQ(data_signals, 1) << "only the first message lands in an empty queue";

    std::atomic<bool> third_queued{false};
    // push blocks its caller when there is no room, so the third message needs a second thread;
    // this one must stay free to pop.
    std::thread sender([&] {
        EXPECT_TRUE(queue.push(buffer(1000, 3)));
        third_queued = true;
    });
    // Gives the sender time to reach the full queue. If the thread starts late, third_queued is
    // still false, so slowness cannot fail the test.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_queued) << "a full queue accepted more";
    // Taking one message frees just the room the third needs. join returns only once that push is
    // through, so the check after it needs no pause.
    EXPECT_EQ(contents(queue.pop()), bytes(1000, 1));
    sender.join();
    EXPECT_TRUE(third_queued);
    EXPECT_EQ(contents(queue.pop()), bytes(1000, 2));
    EXPECT_EQ(contents(queue.pop()), bytes(1000, 3));
    EXPECT_FALSE(queue.pop());
}

// An empty queue takes a message of whatever size. Under the plain limit of 100 this one would
// wait forever, as there would be nothing to pop that could make room.
TEST(ChannelQueue, AMessageLargerThanTheLimitStillPassesAnEmptyQueue) {
    ChannelQueue queue(100, [] {});
    ASSERT_TRUE(queue.push(buffer(8294416)));
    EXPECT_EQ(queue.pop()->size(), 8294416u);
}

// Each message costs kMessageOverhead besides its bytes, so a limit of three overheads holds three
// empty messages. Were only payload counted, messages of zero bytes could pile up without end.
TEST(ChannelQueue, EmptyMessagesAreBoundedToo) {
    ChannelQueue queue(3 * ChannelQueue::kMessageOverhead, [] {});
    shell::MessageBuffer empty;
    int queued = 0;
    // offer returns at once where push would wait. The cap of 100 ends the loop even if the queue
    // never reports itself full.
    while (queue.offer(empty, [] {}) == ChannelQueue::Offer::Queued && queued < 100) {
        ++queued;
    }
    EXPECT_EQ(queued, 3);
}

// A message the page has taken lends its memory to a later one of exactly its size, and only a
// few are kept; a closed channel keeps none.
TEST(ChannelQueue, TakenMessagesLendTheirMemoryToLaterOnesOfTheirSize) {
    ChannelQueue queue(1 << 20, [] {});
    shell::MessageBuffer first = buffer(100, 1);
    // Noted before the move empties first; meeting the same descriptor again proves that the
    // memory was reused and not made anew.
    const int first_fd = first.fd();
    queue.recycle(std::move(first));
    // Only an exact match is lent, so a request for 99 bytes does not get the buffer of 100.
    EXPECT_FALSE(queue.reuse(99));
    auto again = queue.reuse(100);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fd(), first_fd);
    EXPECT_FALSE(queue.reuse(100)) << "one buffer lent twice";

    // Offers two buffers more than may be kept, so the count below shows that the surplus was let
    // go.
    for (std::size_t i = 0; i < ChannelQueue::kKeptBuffers + 2; ++i) queue.recycle(buffer(10));
    std::size_t kept = 0;
    while (queue.reuse(10)) ++kept;
    EXPECT_EQ(kept, ChannelQueue::kKeptBuffers);

    // Closing drops the buffers already kept, and one handed back after closing is not kept
    // either.
    queue.recycle(buffer(10));
    queue.close();
    EXPECT_FALSE(queue.reuse(10));
    queue.recycle(buffer(10));
    EXPECT_FALSE(queue.reuse(10));
}

TEST(ChannelQueue, ClosingFailsWaitingAndLaterSenders) {
    ChannelQueue queue(100, [] {});
    ASSERT_TRUE(queue.push(buffer(50)));
    // Two messages of 50 bytes plus their overhead exceed 100, so this push waits on its own
    // thread until close wakes it.
    auto waiting = std::async(std::launch::async, [&] { return queue.push(buffer(50)); });
    // Lets the other thread get into its wait. Should it come later than close, push is refused
    // with the same error, so the outcome does not depend on timing.
    std::this_thread::sleep_for(20ms);
    queue.close();
    const auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), shell::ShellError::ChannelClosed);
    EXPECT_FALSE(queue.push(buffer(1)));
    EXPECT_FALSE(queue.pop()) << "a closed queue drops what it held";
    EXPECT_TRUE(queue.finished());
}

TEST(ChannelQueue, EndingLetsThePageDrainFirst) {
    ChannelQueue queue(1000, [] {});
    ASSERT_TRUE(queue.push(buffer(3, 9)));
    // Unlike close, this keeps what is queued: the queue counts as finished only once sending has
    // ended and the last message is popped.
    queue.end_sending();
    EXPECT_FALSE(queue.finished());
    EXPECT_EQ(contents(queue.pop()), bytes(3, 9));
    EXPECT_TRUE(queue.finished());
}

TEST(ChannelRegistry, ChannelsEndWithTheirPageOrTheirLastSender) {
    shell::detail::ChannelRegistry registry(1000);
    EXPECT_FALSE(registry.sender("unknown"));
    const std::string token = registry.create([](const std::string&) {});
    {
        auto first = registry.sender(token);
        // Both senders feed the same queue, and the channel lives as long as one of them does.
        // When the block ends both are gone, and sending ends with them.
        auto second = registry.sender(token);
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(first->send(bytes(1, 1)));
        ASSERT_TRUE(second->send(bytes(1, 2)));
    }
    EXPECT_FALSE(registry.sender(token)) << "a channel whose senders are gone was reopened";
    // The queue can still be looked up after its senders are gone, so the page gets the two
    // messages left in it, in the order they were sent.
    const auto queue = registry.queue(token);
    EXPECT_EQ(contents(queue->pop()), std::vector<std::uint8_t>{1});
    EXPECT_EQ(contents(queue->pop()), std::vector<std::uint8_t>{2});
    EXPECT_TRUE(queue->finished());

    const std::string other = registry.create([](const std::string&) {});
    auto sender = registry.sender(other);
    // Ends the channel from the page's side: the sender still held gets an error, and the registry
    // no longer finds the queue.
    registry.close_all();
    EXPECT_EQ(sender->send(bytes(1, 1)).error(), shell::ShellError::ChannelClosed);
    EXPECT_EQ(registry.queue(other), nullptr);
}

// The web process reads each channel message from its memfd: every message must read back
// exactly from its descriptor, keep its bytes while later messages are written, and have a size
// nobody can change under a mapping of it.
TEST(MessageBuffer, EachMessageReadsBackExactlyFromMemoryOfItsOwn) {
    // Holds every message until the second loop, so a later message written over an earlier one's
    // memory would show up there.
    std::vector<shell::MessageBuffer> sent;
    std::vector<std::vector<std::uint8_t>> expected;
    for (const std::size_t size :
         {std::size_t{8294416}, std::size_t{48}, std::size_t{691200}, std::size_t{8294416}}) {
        auto made = shell::MessageBuffer::create(size);
        ASSERT_TRUE(made) << size;
        std::vector<std::uint8_t> pattern(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The size goes into the pattern, so messages of different sizes start differently;
            // that of 48 bytes begins 48, 61, 74.
            pattern[i] = static_cast<std::uint8_t>(i * 13 + size);
        }
        std::copy(pattern.begin(), pattern.end(), made->bytes().begin());
        EXPECT_EQ(fcntl(made->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
            << "leaks into child processes";
        // The descriptor must refuse to shrink, because touching a mapped page beyond the end of a
        // file kills the process with SIGBUS.
        EXPECT_EQ(ftruncate(made->fd(), 0), -1) << "a mapped message could shrink";
        sent.push_back(std::move(*made));
        expected.push_back(std::move(pattern));
    }
    for (std::size_t m = 0; m < sent.size(); ++m) {
        const std::size_t size = expected[m].size();
        std::vector<std::uint8_t> back(size);
        // Reads through the descriptor and not through the mapping the bytes were written to,
        // which is how another process holding only the descriptor would get them.
        ASSERT_EQ(pread(sent[m].fd(), back.data(), size, 0), static_cast<ssize_t>(size));
        EXPECT_EQ(back, expected[m]) << "message " << m << " changed by a later one";
    }
    // A size of zero succeeds without a memfd: the descriptor is -1, and callers must not take
    // that for a failure.
    const auto empty = shell::MessageBuffer::create(0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->fd(), -1);
    EXPECT_TRUE(empty->bytes().empty());
}

TEST(ChannelAsync, AsyncSendSuspendsUntilThePageMakesRoom) {
    // Room for two messages of 10 bytes, so the third and later sends depend on a pop.
    shell::detail::ChannelRegistry registry(2 * (10 + ChannelQueue::kMessageOverhead));
    const std::string token = registry.create([](const std::string&) {});
    auto channel = *registry.sender(token);
    const auto queue = registry.queue(token);

    boost::asio::io_context io;
    std::vector<std::string> results;
    // The coroutine uses the locals by reference, so they must live until it has finished, which
    // the last run_for below sees to.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                auto sent =
                    co_await shell::async_send(channel, bytes(10, static_cast<std::uint8_t>(i)));
                results.push_back(sent ? "sent" : std::string(shell::message(sent.error())));
            }
            auto late = co_await shell::async_send(channel, bytes(10));
            results.push_back(late ? "sent" : std::string(shell::message(late.error())));
        },
        boost::asio::detached);
    // Returns after 50 ms although the coroutine is still suspended in its third send, so two
    // results are in by then.
    io.run_for(50ms);
    EXPECT_EQ(results.size(), 2u) << "the third send did not wait";
    // Clears the stopped state that an io_context is left in when it runs out of work; without it
    // the next run_for could return at once.
    io.restart();
    // One pop lets the third send through and fills the queue again, so the fourth send suspends
    // in its turn.
    EXPECT_EQ(contents(queue->pop()), bytes(10, 0));
    io.run_for(50ms);
    ASSERT_EQ(results.size(), 3u);
    io.restart();
    // Closing resumes the suspended fourth send with an error, so the coroutine ends instead of
    // waiting for room.
    queue->close();
    io.run_for(50ms);
    EXPECT_EQ(results,
              (std::vector<std::string>{"sent", "sent", "sent", "the page channel is closed"}));
}

TEST(GlibLog, MessagesPassTheApplicationFilter) {
    shell::route_glib_log();
    // The filter lets warnings and above through for every target, and debug for glib::Gtk alone.
    // A GLib log domain becomes a target with glib:: in front.
    const logging::Capture capture(*logging::Filter::parse("warn,glib::Gtk=debug"));
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "size %d", 5);
    g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "signal failed");
    // Info lies below the warn level that applies to this domain, so only the two messages before
    // it are captured, in the order they were logged.
    g_log("GLib-GObject", G_LOG_LEVEL_INFO, "filtered out");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("glib::Gtk"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("size 5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("glib::GLib-GObject"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("signal failed"), std::string::npos) << lines[1];
}

}  // namespace
