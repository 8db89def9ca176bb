#include "app/viewer_queue.hpp"

#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace velto_remote {

std::shared_ptr<ViewerQueue> ViewerQueue::of(const shell::ShellHandle& shell) {
    if (auto queue = shell.state<ViewerQueue>()) return queue;
    // A registration that lost a race keeps the first queue; both callers then use that one.
    shell.manage(std::make_shared<ViewerQueue>());
    return shell.state<ViewerQueue>();
}

void ViewerQueue::push(Job job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (running_) return;
        running_ = true;
    }
    runtime::spawn(run(shared_from_this()));
}

boost::asio::awaitable<void> ViewerQueue::run(std::shared_ptr<ViewerQueue> self) {
    for (;;) {
        std::optional<Job> job;
        {
            const std::lock_guard lock(self->mutex_);
            if (self->jobs_.empty()) {
                self->running_ = false;
                co_return;
            }
            job.emplace(std::move(self->jobs_.front()));
            self->jobs_.pop_front();
        }
        // A job that fails by an exception has answered (or dropped) its own call; the line goes
        // on with the next one.
        try {
            co_await (*job)();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace velto_remote
