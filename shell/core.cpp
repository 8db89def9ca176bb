#include "shell/core.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "shell/paths.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace shell {
namespace detail {

namespace {

// GLib takes an idle source to the main loop under locks of its own that ThreadSanitizer cannot
// see (GLib is not built with it). In such a build these tell it what GLib guarantees: what the
// source carries is handed over before the main loop uses it.
void hand_over(void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#else
    (void)data;
#endif
}

void take_over(void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#else
    (void)data;
#endif
}

}  // namespace

Core::Core(std::size_t channel_limit) : channels(channel_limit) {}

void Core::post(std::function<void()> task) {
    push(std::move(task));
}

void Core::post_event(PageEvent event) {
    push(std::move(event));
}

void Core::set_event_sink(EventSink sink) {
    sink_ = std::move(sink);
}

void Core::set_evaluator(Evaluator evaluator) {
    evaluator_ = std::move(evaluator);
}

void Core::evaluate(std::string body, EvaluateDone done) {
    if (!evaluator_) {
        done(std::unexpected(std::string("no page to run the script in")));
        return;
    }
    evaluator_(std::move(body), std::move(done));
}

void Core::set_attention(Attention attention) {
    attention_ = std::move(attention);
}

void Core::attention(bool on) {
    if (attention_) attention_(on);
}

void Core::push(Item item) {
    bool schedule = false;
    {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) {
        // The source keeps the core alive until it has run.
        auto* keep = new std::shared_ptr<Core>(shared_from_this());
        hand_over(keep);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                take_over(data);
                (*static_cast<std::shared_ptr<Core>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            keep,
            [](gpointer data) {
                take_over(data);
                delete static_cast<std::shared_ptr<Core>*>(data);
            });
    }
}

void Core::drain() {
    std::deque<Item> items;
    {
        const std::lock_guard lock(mutex_);
        items.swap(items_);
        scheduled_ = false;
    }
    std::vector<PageEvent> batch;
    const auto flush = [&] {
        if (!batch.empty()) {
            if (sink_) {
                sink_(batch);
            }
            batch.clear();
        }
    };
    for (Item& item : items) {
        if (auto* event = std::get_if<PageEvent>(&item)) {
            batch.push_back(std::move(*event));
        } else {
            flush();
            std::get<std::function<void()>>(item)();
        }
    }
    flush();
}

}  // namespace detail

ShellHandle::ShellHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

void ShellHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    core_->post_event(
        detail::PageEvent{std::string(event),
                          payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void ShellHandle::evaluate(std::string body, EvaluateDone done) const {
    core_->post([core = core_, body = std::move(body), done = std::move(done)]() mutable {
        core->evaluate(std::move(body), std::move(done));
    });
}

void ShellHandle::request_attention(bool on) const {
    core_->post([core = core_, on] { core->attention(on); });
}

void ShellHandle::after_events(std::function<void()> done) const {
    // Posted behind the events, so the sink has them before the script runs; the page runs
    // scripts in the order they are handed over, so the script's answer comes after theirs.
    evaluate("return null;",
             [done = std::move(done)](const std::expected<std::string, std::string>&) { done(); });
}

std::expected<std::filesystem::path, ShellError> ShellHandle::data_dir() const {
    return shell::data_dir(core_->identifier);
}

const std::string& ShellHandle::identifier() const {
    return core_->identifier;
}

StateRegistry& ShellHandle::states() const {
    return core_->states;
}

}  // namespace shell
