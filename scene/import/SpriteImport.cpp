// Sprites from glTF nodes: the "qv_sprite_" properties and the sheet image.
#include <string>

#include "app/core/Log.h"
#include "platform/Files.h"
#include "scene/Scene.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/NodeProperties.h"

namespace qv {

void GltfImporter::ImportSprite(Entity entity, const nlohmann::json& extras) {
  std::string image;
  Sprite sprite = ReadSprite(CustomProperties(extras, baseFolder_), image);
  if (const std::string path = ResolvePath(image); !path.empty()) {
    auto [cached, added] = spriteImages_.try_emplace(path);
    if (added) {
      // Only a regular file is read: a level naming a device or a pipe must not hang the import.
      std::string bytes;
      if (platform::ReadRegularFile(path, bytes, kMaxSpriteImageBytes) && !bytes.empty())
        cached->second = Texture::FromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, path);
      if (!cached->second) Log(kLogWarn, "Sprite image missing or unreadable: %s", path.c_str());
    }
    if (cached->second) {
      sprite.image = cached->second;
      sprite.imageSize = {cached->second->Width(), cached->second->Height()};
    }
  }
  scene_.registry.Emplace<Sprite>(entity, std::move(sprite));
}

}  // namespace qv
