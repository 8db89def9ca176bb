// The application's start-up with the harness page in place of its own page:
// the same start-up sequence, AppState, set-up step and route table as the
// program, plus a few harness commands (named "harness_…") that the real
// route table never carries. See page_harness.hpp for the test side.
//
// Standard input: one JSON step per line, handed to the page by harness_next.
// Standard output: "SERVED name" for every call that reaches the dispatcher,
// and "HARNESS {json}" for every report of the page.
//
// Argument: "fail-logging" installs logging before the start-up does;
// "fail-context" makes building the context throw.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "app/startup.hpp"
#include "logging/log.hpp"
#include "runtime/notify.hpp"
#include "tests/shell/directory_pages.hpp"

namespace {

using nlohmann::json;

std::mutex output_mutex;

void print_line(const std::string& line) {
    const std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

// Steps from standard input, handed out one per harness_next call.
class Steps {
  public:
    void start_reading() {
        // Reads the descriptor itself: a thread blocked inside stdin's FILE would
        // hold its lock and hang the process's final flush.
        std::thread([this] {
            std::string pending;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(0, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    push(json::parse(pending.substr(0, end), nullptr, false));
                    pending.erase(0, end + 1);
                }
            }
            push(nullptr);  // end of input: the page stops asking
        }).detach();
    }

    void next(shell::Answer answer) {
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
            json step = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            answer.resolve(step);
            return;
        }
        waiting_ = std::move(answer);
    }

  private:
    void push(json step) {
        std::unique_lock lock(mutex_);
        if (waiting_) {
            shell::Answer answer = std::move(*waiting_);
            waiting_.reset();
            lock.unlock();
            answer.resolve(step);
            return;
        }
        queue_.push_back(std::move(step));
    }

    std::mutex mutex_;
    std::deque<json> queue_;
    std::optional<shell::Answer> waiting_;
};

struct Harness {
    std::thread::id main_thread = std::this_thread::get_id();
    Steps steps;
    std::shared_ptr<runtime::Notify> release = runtime::Notify::create();
    std::atomic<int> bodies{0};
    std::vector<velto_remote::Route> routes;
};

// Commands for the dispatcher's own tests, run through the real route machinery.
std::vector<velto_remote::Route> test_routes(Harness& h) {
    using velto_remote::Args;
    using velto_remote::CommandResult;
    return {
        // Reads one argument of each kind, in this order, and echoes them.
        velto_remote::on_main("harness_args",
                              [&h](shell::Call& call) -> CommandResult {
                                  Args args(call);
                                  const auto relay = args.text("relay");
                                  const auto allow = args.flag("allow");
                                  const auto id = args.number("id");
                                  const auto name = args.optional_text("deviceName");
                                  if (!args.ok()) return args.failed();
                                  ++h.bodies;
                                  return json{{"relay", relay},
                                              {"allow", allow},
                                              {"id", id},
                                              {"deviceName", name ? json(*name) : json()}};
                              }),
        velto_remote::on_main("harness_bodies",
                              [&h](shell::Call&) -> CommandResult { return h.bodies.load(); }),
        velto_remote::on_main(
            "harness_on_main",
            [&h](shell::Call&) -> CommandResult {
                return json{{"main", std::this_thread::get_id() == h.main_thread}};
            }),
        // Answers only after harness_release.
        velto_remote::as_task(
            "harness_slow_task",
            [&h](shell::Call&) -> runtime::awaitable<CommandResult> {
                co_await h.release->notified();
                co_return json{{"main", std::this_thread::get_id() == h.main_thread}};
            }),
        velto_remote::on_main("harness_release",
                              [&h](shell::Call&) -> CommandResult {
                                  h.release->notify_one();
                                  return nullptr;
                              }),
        // Emits {event, payload} to the page.
        velto_remote::on_main("harness_emit",
                              [](shell::Call& call) -> CommandResult {
                                  Args args(call);
                                  const auto event = args.text("event");
                                  const auto payload = args.value("payload");
                                  if (!args.ok()) return args.failed();
                                  call.shell.emit(event, payload);
                                  return nullptr;
                              }),
        // Sends each of "messages" (lists of byte values) on the channel "frames".
        velto_remote::as_task("harness_send",
                              [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                                  Args args(call);
                                  const auto frames = args.channel("frames");
                                  const auto messages = args.value("messages");
                                  if (!args.ok()) co_return args.failed();
                                  for (const json& message : messages) {
                                      if (!frames->send(message.get<std::vector<std::uint8_t>>())) {
                                          co_return std::unexpected(std::string("channel closed"));
                                      }
                                  }
                                  co_return nullptr;
                              }),
    };
}

bool harness_dispatch(Harness& h, shell::Call& call) {
    print_line("SERVED " + call.name);
    if (call.name == "harness_next") {
        h.steps.next(std::move(call.answer));
        return true;
    }
    if (call.name == "harness_report") {
        print_line("HARNESS " + json{{"kind", call.arg<std::string>("kind").value_or("?")},
                                     {"detail", call.arg<json>("detail").value_or(nullptr)}}
                                    .dump());
        call.answer.resolve(nullptr);
        return true;
    }
    if (call.name == "harness_events") {
        json events = json::array();
        const char* list = std::getenv("VELTO_HARNESS_EVENTS");
        std::stringstream names(list != nullptr ? list : "");
        for (std::string name; std::getline(names, name, ',');) {
            if (!name.empty()) events.push_back(name);
        }
        call.answer.resolve(events);
        return true;
    }
    return velto_remote::dispatch_with(h.routes, call);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    static Harness harness;
    harness.routes.assign(velto_remote::command_routes().begin(),
                          velto_remote::command_routes().end());
    for (auto& route : test_routes(harness)) {
        harness.routes.push_back(std::move(route));
    }

    velto_remote::Startup stages = velto_remote::program_startup();
    if (mode == "fail-logging") {
        (void)logging::install_from_environment();
    }
    stages.build_context = [program = std::move(stages.build_context), mode] {
        if (mode == "fail-context") {
            throw std::runtime_error("context refused for the test");
        }
        shell::Context context = program();
        context.pages = std::make_shared<velto_test::DirectoryPages>(
            VELTO_HARNESS_PAGE_DIR, std::initializer_list{"index.html", "harness.js"});
        return context;
    };
    stages.dispatcher = [](shell::Call& call) { return harness_dispatch(harness, call); };
    harness.steps.start_reading();
    velto_remote::start(std::move(stages));
}
