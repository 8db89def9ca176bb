// The back end's view of a page, without a window: a shell core whose event deliveries run on a
// GLib main loop of their own thread and are recorded, page channels read the way the page reads
// them, and command calls made through the application's real dispatcher with the answer
// recorded as the page's promise would see it.
//
// Calls are dispatched on the caller's thread, one at a time and in order, as the window layer
// dispatches on its main thread. Every wait gives up after PATIENCE so that a missing answer,
// event or message fails the test instead of hanging it.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "shell/call.hpp"
#include "shell/core.hpp"
#include "shell/shell.hpp"

namespace app_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized code runs several times slower, and a test of the largest keyframe decodes 65,536
// tiles before its first answer.
inline constexpr std::chrono::seconds PATIENCE{120};
#else
inline constexpr std::chrono::seconds PATIENCE{30};
#endif

// One event as the page receives it: its name and its payload's JSON text.
struct PageEvent {
    std::string name;
    std::string payload;
    bool operator==(const PageEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PageEvent& event) {
    return out << event.name << " " << event.payload;
}

// A pending command answer: {"ok": value} or {"err": text}, as the page's promise settles.
class Reply {
  public:
    void settle(std::string text) {
        {
            const std::lock_guard lock(mutex_);
            text_ = std::move(text);
        }
        changed_.notify_all();
    }
    // The reply's JSON, waiting for it; nothing when none came within PATIENCE.
    std::optional<nlohmann::json> wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, PATIENCE, [&] { return text_.has_value(); })) {
            return std::nullopt;
        }
        return nlohmann::json::parse(*text_);
    }
    bool settled() {
        const std::lock_guard lock(mutex_);
        return text_.has_value();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> text_;
};

// What a call answered: null or another result, or the rejection's text.
struct Answered {
    std::optional<nlohmann::json> ok;
    std::optional<std::string> error;
};

inline Answered answered(const std::optional<nlohmann::json>& reply) {
    Answered out;
    if (!reply) {
        out.error = "<no answer>";
    } else if (reply->contains("ok")) {
        out.ok = reply->at("ok");
    } else {
        out.error = reply->at("err").is_string() ? reply->at("err").get<std::string>()
                                                 : reply->at("err").dump();
    }
    return out;
}

class HeadlessPage {
  public:
    HeadlessPage() {
        builder_.handle().core()->set_event_sink(
            [this](std::vector<shell::detail::PageEvent>& batch) {
                for (auto& event : batch) {
                    PageEvent seen{event.name, event.payload};
                    // The observer runs where the page would see the event, before anyone else.
                    if (observer_) observer_(seen);
                    const std::lock_guard lock(mutex_);
                    events_.push_back(std::move(seen));
                }
                changed_.notify_all();
            });
        context_ = g_main_context_default();
        loop_ = g_main_loop_new(context_, FALSE);
        // A quit asked before the loop runs would be lost: the loop must be running first. The
        // promise exists before the loop's thread starts, as GLib hands the idle source over
        // in a way ThreadSanitizer cannot see.
        std::promise<void> running;
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<std::promise<void>*>(data)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running);
        running.get_future().wait();
    }
    ~HeadlessPage() {
        // A session the test started can outlive the page and post events to its core later, to
        // be delivered by whichever loop runs the default context next (the next test's page):
        // they must find no sink that leads here.
        std::promise<void> detached;
        builder_.handle().core()->post([&] {
            builder_.handle().core()->set_event_sink({});
            observer_ = {};
            detached.set_value();
        });
        detached.get_future().wait();
        g_idle_add(
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    HeadlessPage(const HeadlessPage&) = delete;
    HeadlessPage& operator=(const HeadlessPage&) = delete;

    const shell::ShellHandle& shell() const { return builder_.handle(); }

    // Ends the observation it was made for when destroyed. Events keep arriving after a test's
    // last step (a session still closing), so an observer that refers to the test's locals must
    // be gone before they are: declare the observation after what its observer uses.
    class [[nodiscard]] Observation {
      public:
        explicit Observation(HeadlessPage& page) : page_(&page) {}
        Observation(Observation&& other) noexcept : page_(std::exchange(other.page_, nullptr)) {}
        Observation& operator=(Observation&&) = delete;
        ~Observation() {
            if (page_) page_->set_observer({});
        }

      private:
        HeadlessPage* page_;
    };

    // Runs `observer` on the delivering thread for each event, as it arrives, until the returned
    // observation is destroyed.
    Observation on_event(std::function<void(const PageEvent&)> observer) {
        set_observer(std::move(observer));
        return Observation(*this);
    }

    // Calls command `name` with `args` through the dispatcher; the reply settles later.
    std::shared_ptr<Reply> call_async(const std::string& name, nlohmann::json args) {
        auto reply = std::make_shared<Reply>();
        shell::Call call{
            name, std::move(args),
            shell::Answer(name, [reply](std::string text) { reply->settle(std::move(text)); }),
            shell()};
        if (!velto_remote::dispatch(call)) reply->settle(R"({"err":"not found"})");
        return reply;
    }
    // The same, waiting for the answer.
    Answered call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return answered(call_async(name, std::move(args))->wait());
    }

    // A page channel as the page creates it: its argument value and the queue the page reads.
    struct Channel {
        nlohmann::json argument;
        std::shared_ptr<shell::detail::ChannelQueue> queue;

        // The next message; nothing when the channel finished or nothing came within `limit`.
        std::optional<std::vector<std::uint8_t>> next(
            std::chrono::milliseconds limit =
                std::chrono::duration_cast<std::chrono::milliseconds>(PATIENCE)) {
            const auto give_up = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < give_up) {
                if (auto message = queue->pop()) {
                    return std::vector<std::uint8_t>(message->bytes().begin(),
                                                     message->bytes().end());
                }
                if (queue->finished()) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return std::nullopt;
        }
    };
    Channel open_channel() {
        auto& registry = shell::detail::channels(shell());
        const std::string token = registry.create([](const std::string&) {});
        return Channel{nlohmann::json{{"__veltoChannel", token}}, registry.queue(token)};
    }
    // The page reloads: every channel of it closes.
    void reload() { shell::detail::channels(shell()).close_all(); }

    // Every event so far.
    std::vector<PageEvent> events() {
        const std::lock_guard lock(mutex_);
        return {events_.begin(), events_.end()};
    }
    // Waits until an event named `name` whose payload `match` accepts has arrived; its index.
    std::optional<std::size_t> wait_event(
        const std::string& name, const std::function<bool(const nlohmann::json&)>& match =
                                     [](const nlohmann::json&) { return true; }) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, PATIENCE, [&] {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (events_[i].name == name && match(nlohmann::json::parse(events_[i].payload))) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The payloads of the "viewer-event" events of `kind`, as sent.
    std::vector<std::string> viewer_events(const std::string& kind) {
        std::vector<std::string> payloads;
        for (const auto& event : events()) {
            if (event.name != "viewer-event") continue;
            if (nlohmann::json::parse(event.payload).value("kind", "") == kind) {
                payloads.push_back(event.payload);
            }
        }
        return payloads;
    }
    std::size_t count(const std::string& name) {
        std::size_t n = 0;
        for (const auto& event : events()) n += event.name == name ? 1 : 0;
        return n;
    }

  private:
    // Replaced on the delivering thread, so that no delivery sees it half-set and none runs the
    // old one once this has returned.
    void set_observer(std::function<void(const PageEvent&)> observer) {
        std::promise<void> installed;
        builder_.handle().core()->post([&] {
            observer_ = std::move(observer);
            installed.set_value();
        });
        installed.get_future().wait();
    }

    shell::Builder builder_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PageEvent> events_;
    std::function<void(const PageEvent&)> observer_;  // delivering thread only
};

}  // namespace app_test
