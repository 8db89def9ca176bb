/*
 * Keeps what an input sink was asked to do in a record that outlives the sink. The test and the
 * sink share one InputRecord, so it can still be read after the code under test has dropped the
 * sink. Each method of the record takes its mutex, so a test may read it or script an error while
 * another thread applies events.
 */
#include "tests/support/recording_input.hpp"

#include <utility>

namespace velto_test {

std::vector<InputRecord::Applied> InputRecord::applied() const {
    // The copy is made under the lock, so the caller can walk it while further events arrive.
    const std::lock_guard lock(mutex_);
    return applied_;
}

void InputRecord::fail_with(std::optional<input::InputError> error) {
    const std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

bool InputRecord::sink_alive() const {
    const std::lock_guard lock(mutex_);
    return alive_;
}

std::expected<void, input::InputError> InputRecord::apply(
    const proto::messages::InputEvent& event, const proto::messages::Geometry& monitor) {
    const std::lock_guard lock(mutex_);
    // Stored before the error check; otherwise a refused event would be missing from applied().
    applied_.push_back(Applied{.event = event, .monitor = monitor});
    // The error is copied and stays set, so each later call fails too until fail_with() clears it.
    if (error_) return std::unexpected(*error_);
    return {};
}

void InputRecord::set_alive(bool alive) {
    const std::lock_guard lock(mutex_);
    alive_ = alive;
}

class RecordingInput final : public input::InputSink {
  public:
    explicit RecordingInput(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {
        // The flag is a single bool, not a count: with two sinks on one record, destroying either
        // would report false while the other lives.
        record_->set_alive(true);
    }
    ~RecordingInput() override { record_->set_alive(false); }
    RecordingInput(const RecordingInput&) = delete;
    RecordingInput& operator=(const RecordingInput&) = delete;

    std::expected<void, input::InputError> apply(
        const proto::messages::InputEvent& event,
        const proto::messages::Geometry& monitor) override {
        return record_->apply(event, monitor);
    }

  private:
    std::shared_ptr<InputRecord> record_;
};

std::unique_ptr<input::InputSink> make_recording_input(std::shared_ptr<InputRecord> record) {
    return std::make_unique<RecordingInput>(std::move(record));
}

}  // namespace velto_test
