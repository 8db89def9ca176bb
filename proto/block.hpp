// A byte block of a message that is read, never changed: a screen tile's compressed pixels.
//
// A block is a view of bytes together with a share of whatever holds them. Built from a byte
// vector it holds those bytes itself; read out of a received record (wire::Reader with an owner)
// it is a view into that record and keeps the record alive, so a whole-screen frame of megabytes
// is decoded without copying its tiles out of the record. Copies share the same bytes, which is
// safe because nobody writes them; equality compares the bytes. The default block is empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace proto {

class Block {
  public:
    Block() = default;

    // Holds `bytes` itself. Implicit, as a byte vector is one more way to write a block.
    Block(std::vector<std::uint8_t> bytes);
    Block(std::initializer_list<std::uint8_t> bytes);

    // A view of `view`, which lies in memory that `owner` keeps alive.
    Block(std::span<const std::uint8_t> view, std::shared_ptr<const void> owner)
        : view_(view), owner_(std::move(owner)) {}

    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    std::uint8_t operator[](std::size_t i) const { return view_[i]; }
    operator std::span<const std::uint8_t>() const { return view_; }

    friend bool operator==(const Block& a, const Block& b) {
        return std::ranges::equal(a.view_, b.view_);
    }

  private:
    std::span<const std::uint8_t> view_;
    std::shared_ptr<const void> owner_;
};

}  // namespace proto
