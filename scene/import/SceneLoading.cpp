/*
 * Brings glTF files into a Scene in two stages. Reading parses the document, logs its
 * compatibility warnings and loads its buffers without needing a scene; importing then lets a
 * GltfImporter create the entities, after which the world transforms are updated. A level's
 * reading also prepares images and geometry and can happen ahead of time, its result handed to
 * LoadLevel in a LevelFile. A read failure travels as a phase number and a text, which LoadLevel
 * logs and LoadModel turns into an empty result.
 */
#include "scene/import/SceneLoading.h"

#include <filesystem>
#include <utility>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/import/GltfImporter.h"
#include "scene/import/TextureCache.h"
#include "app/core/WorkerPool.h"

namespace qv {

namespace {

// The replace handler matters because the library's default is to throw on text that is not valid
// UTF-8.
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
  for (const std::string& warning : gltf::CompatibilityWarnings(doc))
    Log(kLogWarn, "%s: %s", path.c_str(), warning.c_str());
  if (!gltf::LoadBuffers(doc, FileScopeOf(path), error)) {
    failedPhase = 2;
    // Discards the parsed document, so after a buffer failure the caller holds an empty one rather
    // than one with missing data.
    doc = gltf::Document();
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path GameFolderOf(const std::filesystem::path& file) {
  std::error_code ec;
  // Made absolute first because the parent of a bare "a.glb" is an empty path, which has no
  // folders above it to search. Normalising removes "..", which would otherwise make a step to the
  // parent go the wrong way.
  const std::filesystem::path own = std::filesystem::absolute(file, ec).lexically_normal().parent_path();
  if (ec) return file.parent_path();
  for (std::filesystem::path folder = own;; folder = folder.parent_path()) {
    // A folder that cannot be examined sets `ec` and counts as having no game.json, so the walk
    // continues. For /games/demo/levels/a.glb it tries /games/demo/levels, then /games/demo.
    if (std::filesystem::is_regular_file(folder / "game.json", ec)) return folder;
    // A root is its own parent, which ends the loop.
    if (folder == folder.parent_path()) return own;
  }
}

gltf::FileScope FileScopeOf(const std::string& path) {
  const std::filesystem::path file(path);
  return {file.parent_path(), GameFolderOf(file), path};
}

struct LevelFile {
  PreparedGltf file;
  CookedTextures cooked;
  /// 0 when read, else ReadDocument's failed phase and its error.
  int failedPhase = 0;
  std::string error;
};

// The result is never null: after a failure it holds the path, the phase and the error, with
// images and geometry left unprepared. The path is stored first because LoadLevel uses it to
// recognise the file.
std::shared_ptr<LevelFile> ReadLevelFile(const std::string& path, WorkerPool& pool) {
  auto read = std::make_shared<LevelFile>();
  read->file.path = path;
  if (!ReadDocument(path, read->file.data, read->failedPhase, read->error)) return read;
  // Whatever the cache gives (nothing when it is missing, stale or damaged), the rest is decoded.
  cook::LoadCache(path, read->cooked);
  // Needs the cooked textures loaded above, since they determine which images still have to be
  // decoded.
  read->file.images = DecodeMaterialImages(read->file.data, read->cooked, pool);
  read->file.geometry = BuildDocumentGeometry(read->file.data, pool);
  return read;
}

bool LoadLevel(Scene& scene, const std::string& path, std::vector<std::filesystem::path>* bufferFiles,
               LevelFile* read) {
  scene.Clear();
  std::shared_ptr<LevelFile> own;
  // The paths are compared as written, so another spelling of the same file is read again here.
  if (!read || read->file.path != path) {
    own = ReadLevelFile(path, WorkerPool::Instance());
    read = own.get();
  }
  if (read->failedPhase != 0) {
    Log(kLogError, read->failedPhase == 1 ? "Could not parse %s" : "Could not load buffers for %s", path.c_str());
    Log(kLogInfo, "glTF: %s", read->error.c_str());
    return false;
  }
  std::filesystem::path file(path);
  scene.levelFolder = file.parent_path().string();
  // Collected before the import, because the document is discarded afterwards.
  if (bufferFiles) *bufferFiles = gltf::BufferFiles(read->file.data);
  {
    // The importer works on the document inside `read`, so its block must end before `*read` is
    // reset below.
    GltfImporter importer(scene, read->file.data, scene.levelFolder, std::move(read->cooked), &read->file);
    // Given as the importer's own, the pixels move into the textures instead of being copied.
    importer.UseDecodedImages(std::move(read->file.images));
    importer.Import(/*model=*/false, kNullEntity);
    if (importer.cookedTextureCount > 0) Log(kLogInfo, "Using %d cooked (BC7) textures", importer.cookedTextureCount);
  }
  *read = LevelFile();
  scene.levelName = file.stem().string();
  scene.UpdateWorldTransforms();
  if (scene.settings.autoplayClips) {
    for (const AnimationClip& clip : scene.clips) {
      // The clip plays on the target of its first channel that still names a valid entity, or on
      // the null entity when none does.
      Entity target = kNullEntity;
      for (const AnimationChannel& channel : clip.channels) {
        if (scene.registry.Valid(channel.target)) {
          target = channel.target;
          break;
        }
      }
      scene.PlayAnimation(clip.name, AnimationPlayParams{}, target);
    }
  }
  Log(kLogInfo, "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", path.c_str(),
      scene.registry.Count<MeshRenderer>(), scene.registry.Count<Light>(), scene.clips.size(),
      scene.registry.Count<Script>());
  return true;
}

std::vector<Entity> LoadModel(Scene& scene, const std::string& path, Entity parent, std::string* extrasOut) {
  gltf::Document doc;
  int failedPhase = 0;
  std::string error;
  if (!ReadDocument(path, doc, failedPhase, error)) return {};
  GltfImporter importer(scene, doc, std::filesystem::path(path).parent_path().string(), CookedTextures(), nullptr);
  // A model is read without prepared geometry, so it is built here, before Import needs it.
  importer.BuildGeometryInParallel();
  importer.Import(/*model=*/true, parent);
  if (extrasOut) *extrasOut = ExtrasText(importer.sceneExtras);
  scene.UpdateWorldTransforms();
  return importer.roots;
}

// Like LoadModel without the reading: `prepared` already carries the document and geometry, so
// nothing can fail to parse and no geometry pass is started here.
std::vector<Entity> InstantiatePrepared(Scene& scene, PreparedGltf& prepared, Entity parent, std::string* extrasOut) {
  GltfImporter importer(scene, prepared.data, std::filesystem::path(prepared.path).parent_path().string(),
                        CookedTextures(), &prepared);
  importer.Import(/*model=*/true, parent);
  if (extrasOut) *extrasOut = ExtrasText(importer.sceneExtras);
  scene.UpdateWorldTransforms();
  return importer.roots;
}

}  // namespace qv
