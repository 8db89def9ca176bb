// The page test program: the application's own window, page files, policy and
// permission table, with a scripted back end that a test drives over standard
// input (see tests/app/page_driver.hpp for the other side).
//
// Lines in, one JSON object each:
//   {"op":"eval","id":N,"body":"return …"}   run a script in the page
//   {"op":"answer","command":C,"with":W}     how later calls of C are answered:
//       W = {"ok":value} resolves, {"err":value} rejects, {"hold":true} keeps
//       the call until a "resolve"; a command without a rule is not handled
//       (the window layer rejects it with "command C not found")
//   {"op":"resolve","call":N,"with":W}       answers held call N
//   {"op":"emit","event":E,"payload":P}      emits a back-end event to the page
//   {"op":"send","bytes":[…]}                sends the bytes on the page channel of the
//       last call that passed one under "frames" (as a frame message is sent)
// Lines out:
//   READY                                    the window layer is running
//   CALL {"id":N,"name":C,"args":A}          every command call the page made
//   EVAL {"id":N,"ok":value} / {"id":N,"err":text}
//
// A page script injected at document start records every content-security-
// policy violation in window.__veltoProbe.violations.
//
// Argument "real": the program's own start-up instead (logging, context, set-up
// step and route table of velto_remote::program_startup()), with the same probe,
// "eval" and CALL lines; every call goes on to the real dispatcher, so "answer",
// "resolve", "send" and "emit" are refused there.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/pages.hpp"
#include "app/startup.hpp"
#include "runtime/time.hpp"
#include "shell/policy.hpp"
#include "shell/shell.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kProbeScript = R"JS((() => {
  'use strict';
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  Object.defineProperty(window, '__veltoProbe', { value: Object.freeze({ violations }) });
})();
)JS";

std::mutex output_mutex;

void print(const std::string& tag, const json& value) {
    const std::lock_guard lock(output_mutex);
    std::cout << tag << ' ' << value.dump(-1, ' ', false, json::error_handler_t::replace)
              << std::endl;
}

// The application's page files, whose policy also admits the probe script.
class ProbedPages final : public shell::PageFiles {
  public:
    explicit ProbedPages(std::shared_ptr<const shell::PageFiles> inner)
        : inner_(std::move(inner)) {}
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        return inner_->get(path);
    }
    std::vector<shell::PolicyHash> policy_hashes(std::string_view path) const override {
        auto hashes = inner_->policy_hashes(path);
        hashes.push_back({shell::PolicyHash::Kind::Script, shell::hash_source(kProbeScript)});
        return hashes;
    }

  private:
    std::shared_ptr<const shell::PageFiles> inner_;
};

// The scripted back end: rules per command and the calls held for a later answer.
class Script {
  public:
    // Prints the CALL line of a call; its number.
    int log(const shell::Call& call) {
        const std::lock_guard lock(mutex_);
        return log_locked(call);
    }

    bool dispatch(shell::Call& call) {
        const std::lock_guard lock(mutex_);
        const int id = log_locked(call);
        if (call.args.is_object() && call.args.contains("frames")) {
            if (auto channel = call.channel("frames")) frames_ = std::move(*channel);
        }
        const auto rule = rules_.find(call.name);
        if (rule == rules_.end()) {
            return false;
        }
        if (rule->second.contains("hold")) {
            held_.emplace(id, std::move(call.answer));
        } else {
            answer(call.answer, rule->second);
        }
        return true;
    }

    void set_rule(const std::string& command, const json& with) {
        const std::lock_guard lock(mutex_);
        rules_[command] = with;
    }

    void resolve(int id, const json& with) {
        const std::lock_guard lock(mutex_);
        const auto held = held_.find(id);
        if (held != held_.end()) {
            answer(held->second, with);
            held_.erase(held);
        }
    }

    void send(std::vector<std::uint8_t> bytes) {
        std::optional<shell::PageChannel> channel;
        {
            const std::lock_guard lock(mutex_);
            channel = frames_;
        }
        if (!channel || !channel->send(std::move(bytes))) {
            std::cerr << "page test program: no page channel took the message\n";
        }
    }

  private:
    int log_locked(const shell::Call& call) {
        const int id = ++last_call_;
        print("CALL", {{"id", id}, {"name", call.name}, {"args", call.args}});
        return id;
    }

    static void answer(shell::Answer& answer, const json& with) {
        if (with.contains("err")) {
            answer.reject(with["err"]);
        } else {
            answer.resolve(with.value("ok", json()));
        }
    }

    std::mutex mutex_;
    int last_call_ = 0;
    std::map<std::string, json> rules_;
    std::map<int, shell::Answer> held_;
    std::optional<shell::PageChannel> frames_;
};

// The next line of standard input. Read with read(2), not through stdio: a
// thread blocked inside stdio holds the stream's lock, and the window layer's
// exit flushes every stdio stream, which would then wait for it forever.
std::optional<std::string> next_line(std::string& pending) {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// `scripted` is false on the real back end, which takes no scripted answers or events.
void serve_input(const shell::ShellHandle& shell, Script& script, bool scripted) {
    std::string pending;
    while (const auto next = next_line(pending)) {
        const std::string& line = *next;
        const json request = json::parse(line, nullptr, false);
        if (!request.is_object()) {
            std::cerr << "page test program: not a JSON object: " << line << '\n';
            continue;
        }
        const std::string op = request.value("op", "");
        if (op == "eval") {
            const int id = request.value("id", 0);
            shell.evaluate(request.value("body", ""),
                           [id](std::expected<std::string, std::string> result) {
                               if (result) {
                                   print("EVAL", {{"id", id}, {"ok", json::parse(*result)}});
                               } else {
                                   print("EVAL", {{"id", id}, {"err", result.error()}});
                               }
                           });
        } else if (!scripted) {
            std::cerr << "page test program: \"" << op << "\" needs the scripted back end\n";
        } else if (op == "answer") {
            script.set_rule(request.value("command", ""), request.value("with", json::object()));
        } else if (op == "resolve") {
            script.resolve(request.value("call", 0), request.value("with", json::object()));
        } else if (op == "send") {
            script.send(request.value("bytes", std::vector<std::uint8_t>{}));
        } else if (op == "emit") {
            shell.emit(request.value("event", ""), request.value("payload", json()));
        }
    }
}

Script script;

shell::Context probed(shell::Context context) {
    context.pages = std::make_shared<ProbedPages>(context.pages);
    context.page_scripts.push_back(kProbeScript);
    return context;
}

// The program's own start-up, each call logged before the real route table serves it.
// VELTO_TEST_TIME_SCALE (a number) runs the back end's timers that many times faster, so that a
// test sees a 30 s limit pass in a second or two.
[[noreturn]] void run_real() {
    if (const char* scale = std::getenv("VELTO_TEST_TIME_SCALE")) {
        runtime::set_time_scale(std::strtod(scale, nullptr));
    }
    velto_remote::Startup stages = velto_remote::program_startup();
    stages.build_context = [build = std::move(stages.build_context)] { return probed(build()); };
    stages.setup = [setup = std::move(stages.setup)](
                       const shell::ShellHandle& handle) -> std::expected<void, std::string> {
        if (auto done = setup(handle); !done) return done;
        std::thread(serve_input, handle, std::ref(script), false).detach();
        print("READY", json::object());
        return {};
    };
    stages.dispatcher = [dispatch = std::move(stages.dispatcher)](shell::Call& call) {
        script.log(call);
        return dispatch(call);
    };
    velto_remote::start(std::move(stages));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "real") {
        run_real();
    }
    shell::Builder builder;
    builder.setup([](const shell::ShellHandle& handle) -> std::expected<void, std::string> {
        std::thread(serve_input, handle, std::ref(script), true).detach();
        print("READY", json::object());
        return {};
    });
    builder.commands([](shell::Call& call) { return script.dispatch(call); });

    const shell::ShellError error = builder.run(probed(velto_remote::to_shell_context(
        velto_remote::main::inner(velto_remote::embedded_page_files()))));
    std::cerr << "page test program failed to start: " << shell::message(error) << '\n';
    return 101;
}
