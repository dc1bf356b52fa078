// The handle table of an SSPI-shaped package: objects of one kind behind
// SecHandle values {lower: id, upper: the kind's tag}. Safe for several
// threads; the table neither owns nor frees the objects.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/tls/tls.h"

namespace plat::tls {

template <class T>
class SecHandleTable {
 public:
  explicit SecHandleTable(std::uintptr_t tag) : tag_(tag) {}

  // Stores `obj` under a new id and writes its handle into *h (when given).
  void add(T* obj, SecHandle* h) {
    std::lock_guard<std::mutex> lock(mu_);
    std::uintptr_t id = next_id_++;
    objects_[id] = obj;
    if (h) {
      h->lower = id;
      h->upper = tag_;
    }
  }

  // The object of a handle; null for a handle of another kind or unknown.
  T* find(const SecHandle* h) {
    if (!h || h->upper != tag_) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(h->lower);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes a handle and returns its object; null when it is not one.
  T* take(const SecHandle* h) {
    if (!h || h->upper != tag_) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(h->lower);
    if (it == objects_.end()) return nullptr;
    T* obj = it->second;
    objects_.erase(it);
    return obj;
  }

 private:
  std::uintptr_t tag_;
  std::mutex mu_;
  std::uintptr_t next_id_ = 1;
  std::unordered_map<std::uintptr_t, T*> objects_;
};

}  // namespace plat::tls
