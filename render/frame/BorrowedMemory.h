#pragma once
// A memory resource that lends a block its owner keeps (a renderer's mapped upload memory) to the
// first allocation that fits, so a container fills the block directly instead of being copied into
// it; every other allocation comes from the heap.
#include <cstddef>
#include <memory_resource>

namespace qv {

class BorrowedMemory final : public std::pmr::memory_resource {
 public:
  /// The block lent from now on (null: none). A block already lent stays valid to return.
  void Use(void* block, size_t bytes) {
    block_ = block;
    bytes_ = block ? bytes : 0;
  }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* pointer, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  void* block_ = nullptr;
  size_t bytes_ = 0;
  void* lent_ = nullptr;  // the block handed out and not yet returned
};

}  // namespace qv
