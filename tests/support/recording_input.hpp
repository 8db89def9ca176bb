// A recording input sink for host-session tests.
//
// The test keeps an InputRecord and hands make_recording_input(record) to the code under test,
// which owns the sink from then on; the record lists every event the sink was asked to apply,
// with the monitor geometry it came with, and says whether the sink is still alive (a session
// must drop its sink when it ends, which is when a real sink lets go of held keys). A scripted
// error makes apply fail, as a refused event or a broken injector would.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "input/sink.hpp"

namespace velto_test {

class InputRecord {
  public:
    struct Applied {
        proto::messages::InputEvent event;
        proto::messages::Geometry monitor;
    };

    // Every apply call so far, oldest first, failed ones included.
    std::vector<Applied> applied() const;
    // Makes apply fail with `error` from now on (none: succeed again).
    void fail_with(std::optional<input::InputError> error);
    // False once the sink made from this record has been destroyed.
    bool sink_alive() const;

  private:
    friend class RecordingInput;

    std::expected<void, input::InputError> apply(const proto::messages::InputEvent& event,
                                                 const proto::messages::Geometry& monitor);
    void set_alive(bool alive);

    mutable std::mutex mutex_;
    std::vector<Applied> applied_;
    std::optional<input::InputError> error_;
    bool alive_ = false;
};

// An input sink that records into `record`.
std::unique_ptr<input::InputSink> make_recording_input(std::shared_ptr<InputRecord> record);

}  // namespace velto_test
