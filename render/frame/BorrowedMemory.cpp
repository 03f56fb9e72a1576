#include "render/frame/BorrowedMemory.h"

namespace qv {

void* BorrowedMemory::do_allocate(size_t bytes, size_t alignment) {
  // Mapped blocks start at least at the device's buffer alignment, which covers max_align_t.
  if (block_ && !lent_ && bytes <= bytes_ && alignment <= alignof(std::max_align_t)) {
    lent_ = block_;
    return block_;
  }
  return std::pmr::new_delete_resource()->allocate(bytes, alignment);
}

void BorrowedMemory::do_deallocate(void* pointer, size_t bytes, size_t alignment) {
  if (pointer && pointer == lent_) {
    lent_ = nullptr;  // the owner keeps the block
    return;
  }
  std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
}

}  // namespace qv
