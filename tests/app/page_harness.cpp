/*
 * Drives a child program from a test by writing it one JSON step per line and turning the lines it
 * prints into answers a test can wait for. send() and send_raw() give each step a fresh id;
 * take_lines() sorts the output into served_ and reports_, and wait_report() searches the latter.
 * Neither list is trimmed, so outcomes can be asked for in any order and more than once. Nothing
 * here takes a lock, so one harness must not be used from several threads at once.
 */
#include "tests/app/page_harness.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace velto_test {
namespace {

using nlohmann::json;

// Both prefixes must match what the program prints, trailing space included: cutting off their
// length leaves bare JSON or a bare command name.
constexpr std::string_view kReport = "HARNESS ";
constexpr std::string_view kServed = "SERVED ";

// {"a", "b"} becomes VELTO_HARNESS_EVENTS=a,b. The program splits at commas, so an event name
// cannot contain one; an empty list subscribes to nothing.
std::vector<std::string> with_events(std::vector<std::string> env,
                                     const std::vector<std::string>& events) {
    std::string list;
    for (const std::string& event : events) {
        list += (list.empty() ? "" : ",") + event;
    }
    env.push_back("VELTO_HARNESS_EVENTS=" + list);
    return env;
}

std::vector<std::uint8_t> decode(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    return out;
}

}  // namespace

PageHarness::PageHarness(std::vector<std::string> events, std::vector<std::string> env,
                         std::vector<std::string> args)
    : process_(VELTO_PAGE_HARNESS_APP, std::move(args), with_events(std::move(env), events)) {}

bool PageHarness::ready() {
    return wait_report("ready", [](const json&) { return true; }).has_value();
}

int PageHarness::send(const std::string& command, const json& args, const std::string& channel) {
    // Ids start at 1, so the 0 that the lookups assume for a report without an id matches no step.
    const int id = ++next_id_;
    json step = {{"id", id}, {"cmd", command}, {"args", args}};
    if (!channel.empty()) step["channel"] = channel;
    process_.write_line(step.dump());
    return id;
}

int PageHarness::send_raw(const std::string& command, const std::vector<std::uint8_t>& bytes) {
    const int id = ++next_id_;
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    process_.write_line(json{{"id", id}, {"cmd", command}, {"raw", text}}.dump());
    g_free(text);
    return id;
}

json PageHarness::result(int id) {
    const auto found =
        wait_report("result", [id](const json& detail) { return detail.value("id", 0) == id; });
    // Stands for any wait that failed, also when the program ended early.
    if (!found) return "timeout";
    json outcome = *found;
    // Without the id, a test can compare the whole outcome with {"ok": ...} or {"err": ...}.
    outcome.erase("id");
    return outcome;
}

std::optional<json> PageHarness::result_now(int id) {
    for (json detail : reports("result")) {
        if (detail.value("id", 0) == id) {
            detail.erase("id");
            return detail;
        }
    }
    return std::nullopt;
}

std::vector<int> PageHarness::finished() {
    std::vector<int> ids;
    for (const json& detail : reports("result")) ids.push_back(detail.value("id", 0));
    return ids;
}

std::optional<std::vector<std::uint8_t>> PageHarness::wait_message(int id, int index) {
    const auto found = wait_report("channel", [&](const json& detail) {
        return detail.value("id", 0) == id && detail.value("seq", -1) == index;
    });
    if (!found) return std::nullopt;
    return decode(found->value("bytes", ""));
}

std::optional<json> PageHarness::wait_event(const std::string& event, int index) {
    int seen = 0;
    const auto found = wait_report("event", [&](const json& detail) {
        if (detail.value("event", "") != event) return false;
        // Counts only events of this name: with index 1 the first gives 0 == 1 and is passed over,
        // the second 1 == 1 and matches.
        return seen++ == index;
    });
    if (!found) return std::nullopt;
    return found->at("payload");
}

std::vector<std::string> PageHarness::served() {
    take_lines(std::chrono::steady_clock::now());
    return served_;
}

void PageHarness::take_lines(std::chrono::steady_clock::time_point until) {
    const std::vector<std::string> fresh = process_.lines_from(lines_seen_, until);
    if (fresh.empty()) return;
    lines_seen_ += fresh.size();
    last_line_ = std::chrono::steady_clock::now();
    for (const std::string& line : fresh) {
        if (line.starts_with(kServed)) served_.push_back(line.substr(kServed.size()));
        if (!line.starts_with(kReport)) continue;
        // Parsing without exceptions yields a discarded value for malformed text, which the object
        // check below drops.
        json report = json::parse(line.substr(kReport.size()), nullptr, false);
        if (!report.is_object()) continue;
        const std::string kind = report.value("kind", "");
        // Until this is set the silence check stays off, so a slow start is not taken for a hang.
        if (kind == "ready") page_up_ = true;
        reports_.push_back(Report{kind, std::move(report["detail"])});
    }
}

std::vector<json> PageHarness::reports(const std::string& kind) {
    take_lines(std::chrono::steady_clock::now());
    std::vector<json> found;
    for (const Report& report : reports_) {
        if (report.kind == kind) found.push_back(report.detail);
    }
    return found;
}

std::optional<json> PageHarness::wait_report(const std::string& kind,
                                             const std::function<bool(const json&)>& match) {
    using std::chrono::steady_clock;
    // One deadline covers the whole wait; lines that do not match do not extend it.
    const auto deadline = steady_clock::now() + kPatience;
    std::size_t checked = 0;
    bool ended = false;
    for (;;) {
        // Reports are matched once each, in order: a match may count the earlier ones.
        for (; checked < reports_.size(); ++checked) {
            const Report& report = reports_[checked];
            if (report.kind == kind && match(report.detail)) return report.detail;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (!process_.running()) {
            // The first pass that finds the program ended reads once more and rechecks the
            // reports; only the second gives up.
            if (ended) return std::nullopt;
            // What it wrote before it ended may still be on its way through the pipe.
            ended = true;
            take_lines(std::min(deadline, now + std::chrono::seconds(2)));
            continue;
        }
        if (page_up_ && now - last_line_ > kSilence) {
            ADD_FAILURE() << "the harness program has said nothing for " << kSilence.count()
                          << " s: it hangs";
            return std::nullopt;
        }
        // Waits in slices of at most a second, so that the program's end is noticed long before
        // the deadline.
        take_lines(std::min(deadline, now + std::chrono::seconds(1)));
    }
}

}  // namespace velto_test
