/*
 * Asks the X server for the process id behind each local client and counts the entries that equal
 * pid. The connection and the reply sit in unique_ptrs with matching deleters, so early returns
 * release them too. Failures come back as text, which keeps them apart from a count of zero.
 */
#include "tests/support/x_clients.hpp"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace velto_test {

namespace {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::expected<std::size_t, std::string> x_clients_of(pid_t pid) {
    const std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, nullptr));
    // xcb_connect() reports failure through this check, not a null pointer, and even a failed
    // connection needs xcb_disconnect().
    if (xcb_connection_has_error(c.get()) != 0) return std::unexpected("cannot open the display");
    // Client 0 selects all clients.
    const xcb_res_client_id_spec_t spec{.client = 0,
                                        .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<xcb_res_query_client_ids_reply_t, Free> reply(
        xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids(c.get(), 1, &spec),
                                       &error));
    if (!reply) {
        std::free(error);
        return std::unexpected("the X server does not answer X-Resource client queries");
    }
    std::size_t count = 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        // A process id fills exactly one 32-bit value; this check precedes the read.
        if (xcb_res_client_id_value_value_length(it.data) != 1) continue;
        const std::uint32_t owner = *xcb_res_client_id_value_value(it.data);
        if (owner == static_cast<std::uint32_t>(pid)) ++count;
    }
    // The query's own connection belongs to this process and is listed too.
    if (pid == getpid() && count > 0) --count;
    // Three matches give 2 for the calling process, 3 for another.
    return count;
}

}  // namespace velto_test
