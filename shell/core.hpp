// The shell's core: the state every ShellHandle shares (shared states, page
// channels, the identifier) and the one queue through which any thread hands
// work and events to the GTK main thread, in order.
//
// Created by the Builder, kept alive by every handle and by the main loop,
// and never destroyed while the event loop runs (the process ends first).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "shell/channel.hpp"
#include "shell/handle.hpp"
#include "shell/state.hpp"

namespace shell::detail {

// One event on its way to the page: its name and the payload as JSON text.
struct PageEvent {
    std::string name;
    std::string payload;
};

class Core : public std::enable_shared_from_this<Core> {
  public:
    explicit Core(std::size_t channel_limit = PageChannel::kDefaultQueueLimit);

    StateRegistry states;
    ChannelRegistry channels;
    std::string identifier;  // set before the event loop starts, then constant

    // Runs `task` on the main thread after everything posted before it.
    void post(std::function<void()> task);
    // Queues an event for the page, after everything posted before it.
    void post_event(PageEvent event);

    // Main thread: what delivers batches of consecutive events. Until one is
    // set, events are dropped.
    using EventSink = std::function<void(std::vector<PageEvent>& batch)>;
    void set_event_sink(EventSink sink);

    // Main thread: what runs a script in the page (ShellHandle::evaluate).
    // Until one is set, evaluations fail.
    using Evaluator = std::function<void(std::string body, EvaluateDone done)>;
    void set_evaluator(Evaluator evaluator);
    // Main thread: runs `body` through the evaluator.
    void evaluate(std::string body, EvaluateDone done);

    // Main thread: what asks for or withdraws the desktop's attention for the
    // window (ShellHandle::request_attention). Until one is set, nothing.
    using Attention = std::function<void(bool on)>;
    void set_attention(Attention attention);
    void attention(bool on);

  private:
    using Item = std::variant<std::function<void()>, PageEvent>;
    void push(Item item);
    void drain();

    std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;
    EventSink sink_;       // main thread only
    Evaluator evaluator_;  // main thread only
    Attention attention_;  // main thread only
};

inline ChannelRegistry& channels(const ShellHandle& handle) {
    return handle.core()->channels;
}

}  // namespace shell::detail
