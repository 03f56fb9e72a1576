#pragma once
// Turning a parsed glTF document into entities of a Scene. One GltfImporter serves one import
// (a level, a model, a prepared streamed cell) on the main thread and is discarded afterwards;
// its caches make every glTF mesh, material and image cost one build however many nodes use it.
//
// PrepareGltf is the part that may run on any thread: it parses, loads the buffers and decodes
// every image, touching no Scene and no graphics API.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/core/Texture.h"
#include "scene/Components.h"
#include "scene/import/TextureCache.h"
#include "scene/gltf/Gltf.h"
#include "scene/import/CustomProperties.h"

namespace qv {

class Scene;
class WorkerPool;

/// The CPU side of one triangle primitive, what a Mesh is made from. Building it makes no
/// graphics-API call, so PrepareGltf builds it on its worker thread.
struct PrimitiveGeometry {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  /// Per morph target, one delta per vertex; empty without targets.
  std::vector<std::vector<glm::vec3>> morphPositions, morphNormals;
};

/// Why a primitive gives no mesh.
enum class GeometryResult { Built, Unsupported, IndexOutOfRange };

/// Builds the geometry of a triangle primitive (glTF mode 4 with POSITION): attributes, integer
/// joints, indices, flat normals without NORMAL, tangents without TANGENT, morph deltas.
/// `lightmapSet` is the TEXCOORD set copied into the second UV, -1 for none. Logs nothing.
GeometryResult BuildPrimitiveGeometry(const gltf::Document& doc, const gltf::Primitive& primitive, int lightmapSet,
                                      PrimitiveGeometry& out);

/// The geometry of a document's triangle primitives (without a lightmap set), by (glTF mesh,
/// primitive). A primitive whose geometry is byte for byte that of another one (levels that repeat
/// a few shapes as thousands of separate glTF meshes) keeps none of its own: `sameAs` names the
/// primitive that holds it, so the import makes one Mesh for all of them. Primitives with morph
/// targets always keep their own.
struct DocumentGeometry {
  std::map<std::pair<int, int>, PrimitiveGeometry> byPrimitive;
  std::map<std::pair<int, int>, std::pair<int, int>> sameAs;
};

/// The geometry of every triangle primitive of the document, built on `pool`; primitives that
/// give no mesh are absent from both maps. Logs nothing.
DocumentGeometry BuildDocumentGeometry(const gltf::Document& doc, WorkerPool& pool);

/// Decodes, on `pool`, the images of the document's material textures that `cooked` does not
/// cover, by glTF image index; images that are missing or do not decode are absent (the import
/// retries and reports them on use). Logs nothing.
std::map<int, DecodedImage> DecodeMaterialImages(const gltf::Document& doc, const CookedTextures& cooked,
                                                 WorkerPool& pool);

/// A glTF file parsed, its buffers loaded, its images decoded and its meshes' geometry built,
/// ready to become entities.
struct PreparedGltf {
  gltf::Document data;
  std::string path;
  /// By glTF image index; images that were missing or did not decode are absent.
  std::map<int, DecodedImage> images;
  /// Without a lightmap UV set. InstantiatePrepared moves the geometry into the scene's meshes.
  DocumentGeometry geometry;
};

/// Builds a prepared file's geometry on the preparations' own worker pool (any thread; one
/// preparation at a time uses it).
void BuildPreparedGeometry(PreparedGltf& prepared);

/// Parses `path`, loads its buffers and decodes its images. None on a parse or buffer failure
/// (nothing is logged: the caller reports). Safe on any thread.
std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path);

class GltfImporter {
 public:
  /// `data` must outlive the importer; `prepared` (may be null) supplies decoded images and
  /// prepared geometry, which the import moves out of it.
  GltfImporter(Scene& scene, const gltf::Document& data, std::string baseFolder, CookedTextures cooked,
               PreparedGltf* prepared);

  /// Imports the default scene (else the first) under `parent` (null for a level). A level
  /// (model false) also takes the scene's settings, before any node.
  void Import(bool model, Entity parent);

  /// The level's WorldSettings and scene script from the scene's extras (levels only); the
  /// scene script is checked against its file.
  void ReadWorldSettings();
  /// The embedded-script check against this file's folder.
  void CheckEmbeddedScript(const std::string& fileName, const std::string& embedded) const;

  /// A path from the file made absolute against the file's folder; drive-rooted ("C:\x",
  /// "C:/x"), network ("\\server\x") and absolute paths stay as they are; empty stays empty.
  std::string ResolvePath(const std::string& text) const;
  /// True when an ancestor of the node is a joint of any skin of the document.
  bool HasJointAncestor(int node) const;

  /// Builds the geometry of every triangle primitive of the document (without a lightmap set)
  /// on the worker pool, so that the import only makes the Mesh objects on this thread.
  /// Nothing to do for an importer over a prepared file, whose worker built them already.
  void BuildGeometryInParallel();
  /// Grows the shared mesh pool once for all the geometry built ahead, instead of mesh by mesh.
  void ReserveMeshPool();
  /// Decodes, on the worker pool, the images of the material textures that the cooked textures
  /// do not cover, so that the import only uploads them on this thread. Nothing to do for an
  /// importer over a prepared file. Images that fail here are retried (and reported) on use.
  void DecodeImagesInParallel();
  /// Images DecodeMaterialImages gave, by glTF image index, for the import to use; the last use
  /// of each takes its pixels instead of copying them.
  void UseDecodedImages(std::map<int, DecodedImage> images);

  /// One glTF node (and its children) as entities, with the components its mesh, light and
  /// `qv_` properties ask for.
  void ImportNode(int node, Entity parent);

  /// The node's Skin (replacing one the entity had), when the node has a skin: one joint entity
  /// per joint (null for a joint node that made none) and its inverse bind matrix (identity
  /// without the accessor or past its end). Warns above 128 joints, keeping them all. Called for
  /// every imported node once all nodes exist.
  void ImportSkin(const gltf::Node& node, Entity entity);
  /// Every glTF animation as an AnimationClip appended to the scene's clips, in file order, and
  /// the RestPose of every animated entity. Channels of nodes that made no entity are skipped,
  /// clips left without channels dropped. Called last by Import.
  void ImportAnimations();

  /// Sets the entity's Sprite (replacing one it had) from a "qv_sprite" node's extras. Its image
  /// is read once per path and import (a regular file of at most kMaxSpriteImageBytes, decoded
  /// as sRGB); a missing or unreadable one is reported once and leaves the sprite without image.
  void ImportSprite(Entity entity, const nlohmann::json& extras);
  static constexpr std::uintmax_t kMaxSpriteImageBytes = 256ull << 20;

  /// The parts of a glTF mesh: one per triangle primitive that makes a mesh. `lightmapSet` is
  /// the TEXCOORD set copied into the second UV, -1 for none. `virtualGeometry`: the parts are
  /// for a "qv_virtual" node; a mesh shared by content with other glTF meshes is shared only
  /// between nodes that agree on it, as its clusters decide how every user draws it.
  std::vector<MeshPart> MeshParts(int mesh, int lightmapSet, bool virtualGeometry = false);
  /// One triangle primitive as a Mesh; none for other primitives or broken ones (an index
  /// outside the vertices is logged).
  std::shared_ptr<Mesh> BuildMesh(const gltf::Primitive& primitive, int lightmapSet);
  /// A Mesh from built geometry.
  static std::shared_ptr<Mesh> MakeMesh(PrimitiveGeometry&& geometry);
  /// Gives the mesh its virtual-geometry cluster hierarchy and logs the build. Does nothing for
  /// a mesh that has clusters already or morph targets, nor for one too small or too broken to
  /// build for (it is then drawn whole). Called for the parts of "qv_virtual" nodes.
  static void BuildVirtualGeometry(Mesh& mesh);
  /// The engine material of a glTF material index; none for kNone.
  std::shared_ptr<Material> MaterialFor(int material);
  /// The texture of a material's texture reference in the given colour space; none when the
  /// reference names no image or the image cannot be had.
  std::shared_ptr<Texture> TextureFor(const gltf::TextureRef& reference, bool srgb);

  /// Textures taken from the level's texture cache.
  int cookedTextureCount = 0;
  /// The imported glTF scene's extras when they are an object, else null.
  nlohmann::json sceneExtras;
  /// Entities made for the scene's root nodes, in the scene's order.
  std::vector<Entity> roots;

 private:
  /// Gives each part its own mirror material and sets the mirror plane from the vertices.
  static Mirror MakeMirror(std::vector<MeshPart>& parts);
  void AddMorphWeights(const gltf::Node& node, Entity entity);
  /// Moves the entity's MeshRenderer and PhysicsBody onto one child per GPU instance.
  void AddInstances(const gltf::Node& node, Entity entity);
  void AddLight(const gltf::Node& node, const CustomProperties& props, Entity entity);
  /// The gameplay components of the node's properties, in their order, ending with CustomProps.
  void AddGameplayComponents(const CustomProperties& props, Entity entity);

  Scene& scene_;
  const gltf::Document& data_;
  std::string baseFolder_;
  std::map<std::pair<int, bool>, std::shared_ptr<Texture>> textureCache_;
  /// Sprite images by resolved path; null for a path that gave no image.
  std::map<std::string, std::shared_ptr<Texture>> spriteImages_;
  std::map<int, std::shared_ptr<Material>> materialCache_;
  std::map<std::pair<int, int>, std::vector<MeshPart>> meshPartCache_;
  /// The entity made for a glTF node (the last one, when a node was imported twice); null when
  /// it made none.
  Entity EntityOfNode(int node) const;

  /// (glTF node, entity) in the order the entities were made.
  std::vector<std::pair<int, Entity>> nodeMap_;
  /// Entity by glTF node, filled from nodeMap_ once all nodes exist; null where none was made.
  std::vector<Entity> entityByNode_;
  CookedTextures cooked_;
  PreparedGltf* prepared_ = nullptr;
  /// Geometry built ahead of the import (BuildGeometryInParallel), as in PreparedGltf.
  DocumentGeometry readyGeometry_;
  /// The Mesh made from built geometry, by the (glTF mesh, primitive) holding it and whether it
  /// is for "qv_virtual" nodes.
  std::shared_ptr<Mesh> ReadyMesh(std::pair<int, int> primitive, bool virtualGeometry);
  std::map<std::pair<std::pair<int, int>, bool>, std::shared_ptr<Mesh>> readyMeshes_;
  /// Images decoded ahead of the import (DecodeImagesInParallel), by glTF image index, with the
  /// number of textures still to be made from each: the last one takes the pixels.
  std::map<int, DecodedImage> readyImages_;
  std::map<int, int> readyImageUses_;
};

}  // namespace qv
