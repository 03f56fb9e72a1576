#pragma once
// The three roads from a glTF file to entities of a Scene: a whole level, a model under a
// parent, and a file prepared on a worker thread (PrepareGltf). All of them hand the parsed
// document to one GltfImporter, so a level and a model import alike.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scene/Entity.h"

#include "scene/gltf/Gltf.h"

namespace qv {

class Scene;
class WorkerPool;
struct PreparedGltf;
struct LevelFile;

/// The game folder of a glTF file: the nearest folder holding `game.json`, from the file's own
/// folder upwards, else the file's own folder. The files a glTF names must lie inside it.
std::filesystem::path GameFolderOf(const std::filesystem::path& file);

/// What a glTF file's URIs may reach: its own folder, inside GameFolderOf, the file named in
/// warnings.
gltf::FileScope FileScopeOf(const std::string& path);

/// Reads a glTF level as far as it goes without a scene or a graphics context: parsed, its
/// buffers loaded, its cooked textures read, its other material images decoded and its meshes'
/// geometry built on `pool`, which must serve no other caller meanwhile. Safe on any thread, so
/// the reading can overlap the window's and renderer's start. Logs only the file's
/// compatibility warnings; a failure is kept for LoadLevel to report.
std::shared_ptr<LevelFile> ReadLevelFile(const std::string& path, WorkerPool& pool);

/// Clears the scene and imports a glTF level (.gltf or .glb) into it; logs "Loaded ..." with
/// its counts. False after logging "Could not parse %s" or "Could not load buffers for %s";
/// the scene is then empty, so callers load into a fresh Scene and keep theirs on failure.
/// `bufferFiles` (may be null) receives the files beside a .gltf that its buffers were read from.
/// `read` (may be null) is the same path read ahead by ReadLevelFile, whose contents the import
/// moves out; without it the file is read here.
bool LoadLevel(Scene& scene, const std::string& path, std::vector<std::filesystem::path>* bufferFiles = nullptr,
               LevelFile* read = nullptr);
/// Imports a glTF model under `parent` (may be null) and returns its root entities; empty,
/// with nothing logged and the scene unchanged, when the file cannot be read. `extrasOut`
/// receives the model scene's extras as compact JSON ("null" without any).
std::vector<Entity> LoadModel(Scene& scene, const std::string& path, Entity parent, std::string* extrasOut = nullptr);
/// The same from a file PrepareGltf read on a worker thread. The prepared file stays the
/// caller's, but its prepared mesh geometry is moved into the scene (instantiate it once).
std::vector<Entity> InstantiatePrepared(Scene& scene, PreparedGltf& prepared, Entity parent,
                                        std::string* extrasOut = nullptr);

}  // namespace qv
