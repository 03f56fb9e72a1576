#pragma once
// A choice between a portable code path and one that needs AVX-512F, for kernels that build
// the same results to the bit either way. The wide path is taken where the processor runs it;
// tests pin the portable one to compare the two. A request the processor cannot run falls back
// to the portable path.
#include <atomic>

namespace qv {

template <typename Path>
class WidePathChoice {
 public:
  WidePathChoice(Path portable, Path wide)
      // The check also asks whether the system saves the wide registers.
      : portable_(portable), widest_(__builtin_cpu_supports("avx512f") ? wide : portable), active_(widest_) {}

  Path Widest() const { return widest_; }
  Path Active() const { return active_.load(std::memory_order_relaxed); }
  void Set(Path path) { active_.store(widest_ == portable_ ? portable_ : path, std::memory_order_relaxed); }

 private:
  const Path portable_;
  const Path widest_;
  std::atomic<Path> active_;
};

}  // namespace qv
