// The shared-state registry: at most one value per type, registered once and
// looked up by type for the rest of the process. A second registration of a
// type keeps the first value and drops the new one.
//
// Owned by the shell's core; every ShellHandle reaches the same registry.
// Registration and lookup are safe from any thread; the values are shared
// (reference-counted) and guard their own contents.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace shell {

class StateRegistry {
  public:
    // Registers `value` under T; false (and `value` dropped) when T already has one.
    template <class T>
    bool add(std::shared_ptr<T> value) {
        const std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The value registered under T, or nullptr.
    template <class T>
    std::shared_ptr<T> get() const {
        const std::lock_guard lock(mutex_);
        const auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
