#include "tests/app/page_harness.hpp"

#include <glib.h>

#include <chrono>
#include <thread>

namespace velto_test {
namespace {

using nlohmann::json;

constexpr std::string_view kReport = "HARNESS ";
constexpr std::string_view kServed = "SERVED ";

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
    if (!found) return "timeout";
    json outcome = *found;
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
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        int seen = 0;
        for (const json& detail : reports("event")) {
            if (detail.value("event", "") == event && seen++ == index) return detail.at("payload");
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> PageHarness::served() {
    std::vector<std::string> names;
    for (const std::string& line : process_.lines()) {
        if (line.starts_with(kServed)) names.push_back(line.substr(kServed.size()));
    }
    return names;
}

std::vector<json> PageHarness::reports(const std::string& kind) {
    std::vector<json> found;
    for (const std::string& line : process_.lines()) {
        if (!line.starts_with(kReport)) continue;
        json report = json::parse(line.substr(kReport.size()), nullptr, false);
        if (report.is_object() && report.value("kind", "") == kind) {
            found.push_back(report["detail"]);
        }
    }
    return found;
}

std::optional<json> PageHarness::wait_report(const std::string& kind,
                                             const std::function<bool(const json&)>& match) {
    // Polls the lines read so far: the matches may depend on earlier reports.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        for (const json& detail : reports(kind)) {
            if (match(detail)) return detail;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    for (const json& detail : reports(kind)) {
        if (match(detail)) return detail;
    }
    return std::nullopt;
}

}  // namespace velto_test
