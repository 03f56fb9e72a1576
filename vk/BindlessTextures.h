#pragma once
// The bindless texture array of scene binding 27 (VkDescriptors.cpp, VkSceneBuffers.cpp): its
// images by slot (0 white, 1 flat normal, 2 to 4 render targets, the level's textures after
// them), the textures already placed this level and the nearest-filtered twins of slots.
#include <memory>
#include <unordered_map>
#include <vector>

#include "render/core/Texture.h"
#include "vk/Context.h"

namespace qv::vk {

struct BindlessTextures {
  /// A texture seen this level: its slot, or -1 when the device refused it (too large, a damaged
  /// cooked level, a wrong pixel count), so that it is checked and warned about only once.
  struct Cached {
    int slot = -1;
    std::shared_ptr<Texture> texture;  // keeps the address from being reused while cached
  };
  std::vector<Image> images;  // by slot; a twin's entry is empty (it shares its slot's image)
  std::unordered_map<const Texture*, Cached> cache;
  std::unordered_map<int, int> nearestTwins;  // slot -> its nearest-filtered twin
};

}  // namespace qv::vk
