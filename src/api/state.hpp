#pragma once
// Shared state objects, reachable by their type. Filled while the server starts, read-only after.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace api {

class StateRegistry {
public:
    template <class T>
    void put(std::shared_ptr<T> value) {
        items_[std::type_index(typeid(T))] = std::move(value);
    }

    // nullptr when not registered.
    template <class T>
    T* get() const {
        auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    void clear() { items_.clear(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace api
