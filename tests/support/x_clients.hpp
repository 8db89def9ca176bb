// How many connections a process holds open to the test desktop's X server, as the server itself
// counts them (X-Resource's client ids with the local client's process id). Leak checks compare
// it before and after a workload; the query uses a connection of its own, which it leaves out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

namespace velto_test {

// The X clients of process `pid` other than this query's own connection.
std::expected<std::size_t, std::string> x_clients_of(pid_t pid);

}  // namespace velto_test
