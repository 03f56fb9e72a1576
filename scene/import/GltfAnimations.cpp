// Skins and animation clips of a glTF file, imported once all of its nodes are entities.
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/import/GltfClipReading.h"
#include "scene/import/GltfImporter.h"

namespace qv {

namespace {

/// Joints a skinned mesh can be drawn with.
constexpr size_t kMaxSkinJoints = 128;

}  // namespace

void GltfImporter::ImportSkin(const gltf::Node& node, Entity entity) {
  if (node.skin == gltf::kNone) return;
  const gltf::Skin& skin = data_.skins[static_cast<size_t>(node.skin)];
  Skin result;
  result.joints.reserve(skin.joints.size());
  for (int joint : skin.joints) result.joints.push_back(EntityOfNode(joint));
  result.inverseBindMatrices = ReadInverseBindMatrices(data_, skin);
  if (skin.joints.size() > kMaxSkinJoints)
    Log(kLogWarn, "Skin on '%s' has %zu joints; only 128 are supported", node.name.c_str(), skin.joints.size());
  scene_.registry.Emplace<Skin>(entity, std::move(result));
}

void GltfImporter::ImportAnimations() {
  std::vector<std::string> warnings;
  for (size_t index = 0; index < data_.animations.size(); ++index) {
    AnimationClip clip = ReadAnimationClip(data_, index, entityByNode_, warnings);
    for (const std::string& warning : warnings) Log(kLogWarn, "%s", warning.c_str());
    warnings.clear();
    if (clip.channels.empty()) continue;

    // The root channel: the translation nearest the root, the earlier one on a tie.
    int fewest = 0;
    for (size_t c = 0; c < clip.channels.size(); ++c) {
      if (clip.channels[c].path != ChannelPath::Translation) continue;
      int ancestors = 0;
      for (Entity e = clip.channels[c].target; ancestors <= Scene::kMaxParentDepth; ++ancestors) {
        const Parent* parent = scene_.registry.TryGet<Parent>(e);
        if (!parent) break;
        e = parent->entity;
      }
      if (clip.rootChannel < 0 || ancestors < fewest) {
        clip.rootChannel = static_cast<int>(c);
        fewest = ancestors;
      }
    }
    for (const AnimationChannel& channel : clip.channels) {
      if (const Transform* pose = scene_.registry.TryGet<Transform>(channel.target))
        scene_.registry.Emplace<RestPose>(channel.target, RestPose{*pose});
    }
    scene_.clips.push_back(std::move(clip));
  }
}

}  // namespace qv
