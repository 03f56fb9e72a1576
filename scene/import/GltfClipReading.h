#pragma once
// Reading glTF animations and skins' inverse bind matrices into the engine's records, without a
// Scene: the importer maps nodes to entities first; the glTF fuzz replay runs these over
// arbitrary files.
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "scene/Animation.h"
#include "scene/gltf/Gltf.h"

namespace qv {

/// Animation `index` of the document as a clip: its name ("Animation" and the index when it has
/// none), its channels in order and its duration; the root channel is left at -1. Channels
/// without a target entity (`entityByNode` null or short) or of another path are skipped; a
/// channel whose key times are not finite or fall is left out, and one whose output is short is
/// cut to the keys that have values, each with a line in `warnings` naming the animation.
AnimationClip ReadAnimationClip(const gltf::Document& doc, size_t index, const std::vector<Entity>& entityByNode,
                                std::vector<std::string>& warnings);

/// One matrix per joint of the skin: from its inverseBindMatrices accessor (column-major), the
/// identity without one or past the accessor's end.
std::vector<glm::mat4> ReadInverseBindMatrices(const gltf::Document& doc, const gltf::Skin& skin);

}  // namespace qv
