#include "proto/block.hpp"

namespace proto {

// Out of line: g++ 12, inlining the moved-from vector's destructor here, misreads it as freeing
// memory it does not own.
Block::Block(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    view_ = std::span<const std::uint8_t>(*held);
    owner_ = std::move(held);
}

Block::Block(std::initializer_list<std::uint8_t> bytes) : Block(std::vector<std::uint8_t>(bytes)) {}

}  // namespace proto
