#pragma once
// A small number naming one render resource (a Mesh, a Material) for the life of the process:
// drawn from one counter per resource type, so resources are numbered in creation order and a
// run that creates the same resources in the same order numbers them alike, unlike their
// addresses. Draw order sorts on it. Never reused: a copy or a moved-to resource takes a number
// of its own, and assignment keeps the target's.
#include <atomic>
#include <cstdint>

namespace qv {

template <class Resource>
class ResourceId {
 public:
  ResourceId() : value_(Next()) {}
  ResourceId(const ResourceId&) : value_(Next()) {}
  ResourceId& operator=(const ResourceId&) { return *this; }

  /// 1 for the first resource of the type; 0 is never given out.
  uint32_t Value() const { return value_; }

 private:
  static uint32_t Next() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  uint32_t value_;
};

}  // namespace qv
