#pragma once
// The flat draw lists every view of a frame draws from. All lists of a frame share one array of
// runs with their indirect commands, one of instance item ids and one of individually drawn
// items; a `DrawList` is a range of each. A run is the accepted items of one batch, in batch
// order (material id, then mesh id), drawn as one instanced indirect draw.
//
// GPU-free, shared by both renderers: the command layout is the one OpenGL's
// glMultiDrawElementsIndirect and Vulkan's vkCmdDrawIndexedIndirect both read.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

namespace qv {

struct GatheredFrame;
struct MirrorChoice;

/// One list of a view: ranges of the frame's shared run and individual-item arrays.
struct DrawList {
  uint64_t firstRun = 0, endRun = 0;
  uint64_t firstItem = 0, endItem = 0;
};

/// One instanced indirect draw of a batch: instances [first, first + count) of the instance
/// array.
struct DrawRun {
  uint32_t batch = 0;
  uint32_t firstInstance = 0;
  uint32_t instanceCount = 0;
};

/// An indexed indirect draw command (20 bytes): index count, instance count, first index,
/// vertex offset, first instance.
struct DrawElementsIndirectCommand {
  uint32_t count = 0;
  uint32_t instanceCount = 0;
  uint32_t firstIndex = 0;
  uint32_t baseVertex = 0;
  uint32_t baseInstance = 0;
};
static_assert(sizeof(DrawElementsIndirectCommand) == 20);

class DrawLists {
 public:
  /// Starts a frame: every list of the last one is gone.
  void Clear();
  /// Appends a list of the items whose visibility flags share a bit with `anyOf`: deforming
  /// items one by one, the others as runs of their batches.
  DrawList Build(const GatheredFrame& frame, const std::vector<uint32_t>& flags, uint32_t anyOf);
  /// The same for the items that cast shadows (a sun cascade's list).
  DrawList BuildCasters(const GatheredFrame& frame, const std::vector<uint32_t>& flags, uint32_t anyOf);
  /// A list of the items whose byte in `mask` is not 0 (a shadow tile's casters).
  DrawList BuildMasked(const GatheredFrame& frame, const std::vector<uint8_t>& mask);
  /// The depth pre-pass list: the camera's items without a camera-cutout part (the cutout is a
  /// lit-pass effect that the depth program cannot cut). `needed` is false when no item with the
  /// camera bit has such a part: the opaque list serves then and nothing is appended.
  DrawList BuildDepthPrepass(const GatheredFrame& frame, const std::vector<uint32_t>& flags, bool& needed);
  /// The mirror's list: what the mirror view sees (InMirrorView), whatever the camera sees.
  DrawList BuildMirror(const GatheredFrame& frame, const MirrorChoice& mirror, const std::array<glm::vec4, 6>& planes);

  /// Appends one instance of `item` outside any run (a virtual-geometry job's) and returns its
  /// instance slot.
  uint32_t AddInstance(uint32_t item) {
    instanceItems_.push_back(item);
    return static_cast<uint32_t>(instanceItems_.size() - 1);
  }

  const std::vector<DrawRun>& Runs() const { return runs_; }
  /// One per run, at the run's index.
  const std::vector<DrawElementsIndirectCommand>& Commands() const { return commands_; }
  /// The item index of every instance.
  const std::vector<uint32_t>& InstanceItems() const { return instanceItems_; }
  const std::vector<uint32_t>& IndividualItems() const { return individualItems_; }

 private:
  template <typename Accept>
  DrawList Append(const GatheredFrame& frame, Accept accept);

  std::vector<DrawRun> runs_;
  std::vector<DrawElementsIndirectCommand> commands_;
  std::vector<uint32_t> instanceItems_;
  std::vector<uint32_t> individualItems_;
};

}  // namespace qv
