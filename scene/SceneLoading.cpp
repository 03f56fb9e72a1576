// The three roads from a glTF file to entities: a whole level, a model under a parent, and a
// file prepared on a worker thread. All of them hand the parsed document to one GltfImporter.
#include <filesystem>
#include <utility>

#include "app/Log.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"
#include "scene/TextureCache.h"

namespace qv {

namespace {

std::string ExtrasText(const nlohmann::json& extras) {
  return extras.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// Parses and loads buffers; on failure `failedPhase` says which phase failed (1 parse,
/// 2 buffers) and `error` why.
bool ReadDocument(const std::string& path, gltf::Document& doc, int& failedPhase, std::string& error) {
  std::filesystem::path file(path);
  if (!gltf::ParseFile(file, doc, error)) {
    failedPhase = 1;
    return false;
  }
  if (!gltf::LoadBuffers(doc, file.parent_path(), error)) {
    failedPhase = 2;
    doc = gltf::Document();
    return false;
  }
  return true;
}

}  // namespace

bool Scene::LoadLevel(const std::string& path) {
  Clear();
  gltf::Document doc;
  int failedPhase = 0;
  std::string error;
  if (!ReadDocument(path, doc, failedPhase, error)) {
    Log(kLogError, failedPhase == 1 ? "Could not parse %s" : "Could not load buffers for %s", path.c_str());
    Log(kLogInfo, "glTF: %s", error.c_str());
    return false;
  }
  std::filesystem::path file(path);
  levelFolder = file.parent_path().string();
  {
    // Whatever the cache gives (nothing when it is missing, stale or damaged), the rest is decoded.
    CookedTextures cooked;
    cook::LoadCache(path, cooked);
    GltfImporter importer(*this, doc, levelFolder, std::move(cooked), nullptr);
    importer.BuildGeometryInParallel();
    importer.DecodeImagesInParallel();
    importer.Import(/*model=*/false, kNullEntity);
    if (importer.cookedTextureCount > 0) Log(kLogInfo, "Using %d cooked (BC7) textures", importer.cookedTextureCount);
  }
  doc = gltf::Document();
  levelName = file.stem().string();
  UpdateWorldTransforms();
  Log(kLogInfo, "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", path.c_str(),
      registry.Count<MeshRenderer>(), registry.Count<Light>(), clips.size(), registry.Count<Script>());
  return true;
}

std::vector<Entity> Scene::LoadModel(const std::string& path, Entity parent, std::string* extrasOut) {
  gltf::Document doc;
  int failedPhase = 0;
  std::string error;
  if (!ReadDocument(path, doc, failedPhase, error)) return {};
  GltfImporter importer(*this, doc, std::filesystem::path(path).parent_path().string(), CookedTextures(), nullptr);
  importer.BuildGeometryInParallel();
  importer.Import(/*model=*/true, parent);
  if (extrasOut) *extrasOut = ExtrasText(importer.sceneExtras);
  UpdateWorldTransforms();
  return importer.roots;
}

std::vector<Entity> Scene::InstantiatePrepared(PreparedGltf& prepared, Entity parent, std::string* extrasOut) {
  GltfImporter importer(*this, prepared.data, std::filesystem::path(prepared.path).parent_path().string(),
                        CookedTextures(), &prepared);
  importer.Import(/*model=*/true, parent);
  if (extrasOut) *extrasOut = ExtrasText(importer.sceneExtras);
  UpdateWorldTransforms();
  return importer.roots;
}

}  // namespace qv
