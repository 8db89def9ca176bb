/*
 * Draws a uniform start index from a per-thread generator, so threads need no lock.
 */
#include "runtime/select.hpp"

#include <random>

namespace runtime::detail {

std::size_t random_start(std::size_t count) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace runtime::detail
