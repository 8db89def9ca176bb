#include "peer/text.hpp"

#include <span>
#include <utility>

#include "proto/utf8.hpp"

namespace peer {

std::string cut_text(std::string text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // Every character takes at least one byte: a short text needs no counting.
    if (bytes.size() <= MAX_PEER_TEXT) return text;
    std::size_t at = 0;
    for (std::size_t characters = 0; characters < MAX_PEER_TEXT && at < bytes.size();
         ++characters) {
        at += proto::utf8::decode_one(bytes.subspan(at)).length;
    }
    if (at == bytes.size()) return text;
    text.resize(at);
    text += CUT_MARK;
    return text;
}

proto::messages::HostInfo cut_names(proto::messages::HostInfo info) {
    info.name = cut_text(std::move(info.name));
    info.os = cut_text(std::move(info.os));
    if (info.monitors.size() > MAX_MONITORS) {
        info.monitors.resize(MAX_MONITORS);
        info.monitors.shrink_to_fit();  // the room of a huge list is not carried along either
    }
    for (auto& monitor : info.monitors) monitor.name = cut_text(std::move(monitor.name));
    return info;
}

}  // namespace peer
