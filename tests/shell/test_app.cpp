// A window-layer program for the window tests: it opens the test page from
// tests/shell/page with a test dispatcher and runs one scenario, named by its
// only argument. The page reports what it observed through the "report"
// command; each report becomes one line "REPORT {json}" on standard output,
// which the test program reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/policy.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"
#include "tests/shell/directory_pages.hpp"

namespace {

using nlohmann::json;

// Runs a window whose page calls back into this process, with main wiring one static State into
// the setup, commands and permissions hooks. The commands hook passes each call to dispatch, which
// picks a branch by name and answers through call.answer, either at once or from a detached thread
// that takes the call along. Work that waits for the page must leave the dispatching thread free,
// since the page's acknowledgements come back as further calls. State is static because those
// threads still refer to it after dispatch has returned. output_mutex keeps report lines whole
// when several threads print.
std::mutex output_mutex;

void print_report(const std::string& name, const json& detail) {
    const std::lock_guard lock(output_mutex);
    // std::endl flushes after the line, so a reader at the other end of a pipe gets the report at
    // once and not when a buffer fills.
    std::cout << "REPORT " << json{{"name", name}, {"detail", detail}}.dump() << std::endl;
}

// The bytes of the `nth` message of `size` bytes that send_binary sends: messages of one size
// differ, so that a page shown an earlier message's bytes notices.
std::vector<std::uint8_t> patterned(std::size_t size, std::size_t nth = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // For size 5 the first byte is 5 in message 0 and 36 in message 1. Since 31 is odd, the
        // pattern for one size comes round again only after 256 messages.
        bytes[i] = static_cast<std::uint8_t>((i * 7 + size + nth * 31) & 0xff);
    }
    return bytes;
}

// A TCP listener on a free loopback port that only counts connections.
class CountingListener {
  public:
    // The zeroed address asks for port 0, so the kernel picks a free one, which getsockname reads
    // back in network byte order. The accept thread is detached and uses this object, so the
    // listener must stay alive while connections can arrive. A connection counts once accepted,
    // before a byte is read, and is closed at once; a failing accept ends the counting.
    CountingListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) {
                    return;
                }
                ++hits_;
                close(client);
            }
        }).detach();
    }
    int port() const { return port_; }
    int hits() const { return hits_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> hits_{0};
};

// Registered with value 1 before the run and with 2 during setup, so the value that state_value
// reports tells which registration won.
struct Marker {
    int value = 0;
};

// Must be constructed on the main thread, because main_thread takes the id of whichever thread
// builds it. acks is a plain int guarded by ack_mutex, since ack_cv waits on it.
struct State {
    std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<bool> setup_ran{false};
    std::atomic<int> bodies{0};
    std::atomic<int> loads{0};
    // The permission hook writes this and the two names below when on_main is requested, and the
    // on_main branch reads them back.
    std::optional<shell::CallOrigin> last_origin;
    std::string last_window;
    std::string last_webview;
    // Keeps a sender after the hold call is over, so that send_held can try the channel later.
    std::optional<shell::PageChannel> held;
    std::unique_ptr<CountingListener> listener;
    std::mutex ack_mutex;
    std::condition_variable ack_cv;
    int acks = 0;
};

// Sends `count` messages of `size` bytes, each after the page acknowledged the
// previous one, and reports the median time from send to acknowledgement.
void run_bench(State& state, shell::PageChannel channel, std::size_t size, int count) {
    const std::vector<std::uint8_t> message = patterned(size);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        // Copied before the clock starts, because send takes the bytes over and the copying would
        // otherwise be measured.
        std::vector<std::uint8_t> copy = message;
        int before = 0;
        {
            // Read before sending, since the acknowledgement can arrive before the wait below
            // begins. The wait then finds acks already above this value and returns at once.
            const std::lock_guard lock(state.ack_mutex);
            before = state.acks;
        }
        const auto start = std::chrono::steady_clock::now();
        // A failed send ends the run early, and the median covers the samples gathered so far.
        if (!channel.send(std::move(copy))) {
            break;
        }
        std::unique_lock lock(state.ack_mutex);
        // There is no time limit, so the page must acknowledge each message, and this thread must
        // not be the one that dispatches ack.
        state.ack_cv.wait(lock, [&] { return state.acks > before; });
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // With 4 sorted samples, index 2 picks the third, the upper of the middle two; with none, the
    // median is reported as 0.
    std::sort(micros.begin(), micros.end());
    print_report("bench", {{"size", size},
                           {"samples", micros.size()},
                           {"median_us", micros.empty() ? 0.0 : micros[micros.size() / 2]}});
}

// Returns true when the name is known, even if the answer is still to come from a thread, and
// false otherwise. name refers into call, so a branch must not read it after moving the call away.
bool dispatch(State& state, shell::Call& call) {
    const std::string& name = call.name;
    if (name == "report") {
        print_report(call.arg<std::string>("name").value_or("?"),
                     call.arg<json>("detail").value_or(nullptr));
        call.answer.resolve(nullptr);
        return true;
    }
    // Returns before the counter below, as report does, so asking for the count does not change
    // it.
    if (name == "bodies") {
        call.answer.resolve(state.bodies.load());
        return true;
    }
    // Raised before the branches run, so a command that throws is counted too; an unknown name
    // takes it back at the end.
    ++state.bodies;
    if (name == "echo") {
        auto value = call.arg<json>("value");
        if (value) {
            call.answer.resolve(*value);
        } else {
            call.answer.reject(value.error());
        }
    } else if (name == "fail") {
        call.answer.reject(call.arg<std::string>("text").value_or(""));
    } else if (name == "on_main") {
        call.answer.resolve({{"main", std::this_thread::get_id() == state.main_thread},
                             {"after_setup", state.setup_ran.load()},
                             {"local", state.last_origin && state.last_origin->local},
                             {"url", state.last_origin ? state.last_origin->url : ""},
                             {"window", state.last_window},
                             {"webview", state.last_webview}});
    } else if (name == "later") {
        // Moving the call takes the pending answer along, so the answer outlives dispatch. The new
        // thread's id differs from main_thread, which makes answered_on_main false.
        std::thread([&state, call = std::move(call)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const bool main = std::this_thread::get_id() == state.main_thread;
            call.answer.resolve(
                {{"value", call.arg<json>("value").value_or(nullptr)}, {"answered_on_main", main}});
        }).detach();
    } else if (name == "state_value") {
        auto marker = call.state<Marker>();
        // No int is registered in this program, so this lookup yields the error text for missing
        // state.
        auto missing = call.state<int>();
        call.answer.resolve({{"marker", marker ? (*marker)->value : -1},
                             {"missing", missing ? "" : missing.error()}});
    } else if (name == "emit_threads") {
        const int threads = static_cast<int>(call.arg<std::uint32_t>("threads").value_or(0));
        const int count = static_cast<int>(call.arg<std::uint32_t>("count").value_or(0));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // Each worker holds its own copy of the shell handle. n rises within one thread, so
            // the page can check the order per thread however the threads interleave.
            workers.emplace_back([shell = call.shell, t, count] {
                for (int n = 0; n < count; ++n) {
                    shell.emit("seq", {{"thread", t}, {"n", n}});
                }
            });
        }
        // Joined before answering, so the emit calls have returned by the time the command
        // resolves.
        for (auto& worker : workers) {
            worker.join();
        }
        call.answer.resolve(nullptr);
    } else if (name == "emit_marker") {
        call.shell.emit("marker", "end");
        call.answer.resolve(nullptr);
    } else if (name == "loaded") {
        // The count lives in this process, so it goes on rising when the page is loaded again; the
        // first call answers 1.
        call.answer.resolve(++state.loads);
    } else if (name == "send_binary") {
        auto channel = call.channel("frames");
        auto sizes = call.arg<json>("sizes");
        if (!channel || !sizes) {
            call.answer.reject(!channel ? channel.error() : sizes.error());
            return true;
        }
        // send waits while the channel's queue is full, so the loop gets a thread of its own. nth
        // is the position in sizes, which makes messages of equal size differ. The first failed
        // send rejects the call and skips the rest.
        std::thread([call = std::move(call), channel = *channel, sizes = *sizes]() mutable {
            for (std::size_t nth = 0; nth < sizes.size(); ++nth) {
                if (!channel.send(patterned(sizes[nth].get<std::size_t>(), nth))) {
                    call.answer.reject("send failed");
                    return;
                }
            }
            call.answer.resolve(nullptr);
        }).detach();
    } else if (name == "bench") {
        auto channel = call.channel("frames");
        if (!channel) {
            call.answer.reject(channel.error());
            return true;
        }
        std::thread([&state, call = std::move(call), channel = *channel]() mutable {
            run_bench(state, channel, call.arg<std::uint64_t>("size").value_or(0),
                      static_cast<int>(call.arg<std::uint32_t>("count").value_or(0)));
            call.answer.resolve(nullptr);
        }).detach();
    } else if (name == "ack") {
        {
            // Raised under the lock, so run_bench cannot miss the change between testing its
            // condition and going to sleep.
            const std::lock_guard lock(state.ack_mutex);
            ++state.acks;
        }
        state.ack_cv.notify_all();
        call.answer.resolve(nullptr);
    } else if (name == "hold") {
        auto channel = call.channel("frames");
        if (channel) {
            state.held = *channel;
        }
        call.answer.resolve(channel.has_value());
    } else if (name == "send_held") {
        // With nothing held, the command answers as it would for a closed channel.
        auto sent = state.held ? state.held->send({1, 2, 3})
                               : std::expected<void, shell::ShellError>(
                                     std::unexpected(shell::ShellError::ChannelClosed));
        call.answer.resolve(
            {{"sent", sent.has_value()},
             {"error", sent ? std::string() : std::string(shell::message(sent.error()))}});
    } else if (name == "channel_memory") {
        // The channels' shared memory: memfds of this process named for them.
        int count = 0;
        // Linux shows a memfd's link as /memfd: and its name, followed by a suffix, hence the
        // prefix test. The error_code overload keeps a descriptor that vanishes during the walk
        // from throwing; it is just not counted.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(entry.path(), error);
            count += !error && target.string().starts_with("/memfd:velto-channel") ? 1 : 0;
        }
        call.answer.resolve(count);
    } else if (name == "throws") {
        throw std::runtime_error("boom");
    } else if (name == "forbidden") {
        // The permission hook refuses this name, so an answer of ran would show that the hook was
        // passed over.
        call.answer.resolve("ran");
    } else if (name == "listener_port") {
        // The listener exists only in the security scenario, so this command and the next one need
        // that scenario.
        call.answer.resolve(state.listener->port());
    } else if (name == "listener_hits") {
        call.answer.resolve(state.listener->hits());
    } else {
        --state.bodies;
        return false;
    }
    return true;
}

std::vector<std::uint8_t> icon_pixels() {
    std::vector<std::uint8_t> rgba(32 * 32 * 4);
    for (std::size_t i = 0; i < 32 * 32; ++i) {
        rgba[i * 4 + 0] = 0x10;
        rgba[i * 4 + 1] = 0x80;
        // Blue climbs from 0 to 255 and starts over every 256 pixels, which is 8 rows of 32.
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(i & 0xff);
        rgba[i * 4 + 3] = 0xff;
    }
    return rgba;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "window";
    static State state;
    static const std::vector<std::uint8_t> icon = icon_pixels();
    // Created before the run, so the port is known when the page asks for it.
    if (scenario == "security") {
        state.listener = std::make_unique<CountingListener>();
    }

    shell::Builder builder;
    builder.manage(std::make_shared<Marker>(Marker{1}));
    builder.setup(
        [&scenario](const shell::ShellHandle& handle) -> std::expected<void, std::string> {
            // Returns before the second Marker and the flag, so a failed setup leaves setup_ran
            // false.
            if (scenario == "setup") {
                return std::unexpected("set-up failed: no data directory");
            }
            handle.manage(std::make_shared<Marker>(Marker{2}));
            state.setup_ran = true;
            return {};
        });
    builder.commands([](shell::Call& call) { return dispatch(state, call); });

    shell::Context context;
    context.identifier = "com.dorvik.velto.shelltest";
    context.window.title = "velto shell test";
    // The page learns its scenario from the URL fragment, for example index.html#security.
    context.window.url = "index.html#" + scenario;
    context.window.width = 1040;
    context.window.height = 680;
    context.window.min_width = 820;
    context.window.min_height = 540;
    context.csp =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
        "connect-src ipc: velto://localhost";
    context.pages = std::make_shared<velto_test::DirectoryPages>(
        VELTO_TEST_PAGE_DIR,
        std::initializer_list{"index.html", "app.js", "account.js", "style.css"});
    context.icon = shell::Icon{icon, 32, 32};
    context.page_scripts = {shell::page_api_script()};
    // An empty optional lets the command through, and a text refuses it with that message.
    context.permissions = [](std::string_view command, std::string_view window,
                             std::string_view webview,
                             const shell::CallOrigin& origin) -> std::optional<std::string> {
        if (command == "on_main") {
            state.last_origin = origin;
            state.last_window = std::string(window);
            state.last_webview = std::string(webview);
        }
        if (command == "forbidden") {
            return "Command forbidden not allowed by ACL";
        }
        return std::nullopt;
    };
    // run returns an error and has no success value, so coming back from it at all counts as a
    // failed start, with exit status 101.
    const shell::ShellError error = builder.run(std::move(context));
    std::cerr << "velto shell test failed to start: " << shell::message(error) << '\n';
    return 101;
}
