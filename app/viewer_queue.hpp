// One ordered line for the viewer commands of the page.
//
// The page calls `send_input` for every pointer move, wheel step and key, and expects the host to
// apply them in that order. The dispatcher calls us on the main thread in the page's call order;
// `push` appends the call's work there, synchronously, and one runner task works through the
// line one job at a time, awaiting each (including its wait for room in the session's channel)
// before starting the next. Tasks started per call would race for the channel and could reorder
// a press and its release.
//
// Lifecycle: idle (no task) -> running (one runner task, started by the push that found the line
// empty) -> idle again once the runner has found the line empty; nothing runs between bursts. The
// queue lives as long as its last holder: the shell's shared state and a running runner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/handle.hpp"

namespace velto_remote {

class ViewerQueue : public std::enable_shared_from_this<ViewerQueue> {
  public:
    using Job = std::move_only_function<boost::asio::awaitable<void>()>;

    // The application's queue, registered with the shell on first use.
    static std::shared_ptr<ViewerQueue> of(const shell::ShellHandle& shell);

    // Appends `job`; it starts once every job pushed before it has finished. Any thread.
    void push(Job job);

  private:
    static boost::asio::awaitable<void> run(std::shared_ptr<ViewerQueue> self);

    std::mutex mutex_;
    std::deque<Job> jobs_;  // guarded by mutex_
    bool running_ = false;  // guarded by mutex_: a runner task owns the line
};

}  // namespace velto_remote
