#pragma once
// The back end that keeps GPU copies of meshes and textures for their whole lives: made when a
// Mesh or Texture is made, freed when it goes. The OpenGL renderer installs one (render/GlUpload.h)
// when its functions are loaded; it takes nothing while GL objects are switched off. With none
// taking them (Vulkan runs, headless tools and tests) meshes and textures keep their data on the
// CPU, and the Vulkan renderer uploads from there itself.
//
// The calls come from Mesh's and Texture's constructors, setters and destructors, on the thread
// that makes or drops them: the OpenGL one needs the main thread with its context current.
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

namespace qv {

class Mesh;
struct TextureMipLevel;

class GpuUpload {
 public:
  virtual ~GpuUpload() = default;

  /// False while it takes nothing; asked before every call below.
  virtual bool Active() const = 0;

  /// Copies the mesh's vertices and indices to the GPU and records where (PlacementOf).
  virtual void PlaceMesh(Mesh& mesh) = 0;
  /// Frees everything the mesh holds on the GPU.
  virtual void ReleaseMesh(Mesh& mesh) = 0;
  /// Morph records, two vec4 per target and vertex (Mesh::SetMorphTargets).
  virtual void PlaceMorphTargets(Mesh& mesh, const std::vector<glm::vec4>& records) = 0;
  /// The cluster index list, replacing a previous one (Mesh::SetClusters).
  virtual void PlaceClusterIndices(Mesh& mesh, const std::vector<uint32_t>& list) = 0;

  /// A texture from width x height x 4 bytes of RGBA8; returns its name.
  virtual uint32_t CreateTexture(const uint8_t* pixels, int width, int height, bool srgb) = 0;
  /// A texture from BPTC levels (at least one); returns its name.
  virtual uint32_t CreateTexture(const std::vector<TextureMipLevel>& levels, bool srgb) = 0;
  virtual void DeleteTexture(uint32_t name) = 0;

 protected:
  /// Where this upload put a mesh: its slots in the shared buffers and its morph buffer.
  struct MeshPlacement {
    uint64_t vertexOffset = 0;
    uint64_t indexOffset = 0;
    uint64_t clusterIndexOffset = 0;
    uint64_t clusterIndexCount = 0;
    uint32_t morphBuffer = 0;
  };
  static MeshPlacement& PlacementOf(Mesh& mesh);
  friend class Mesh;
};

/// Installs the upload every later Mesh and Texture goes through (one process-wide; nullptr:
/// none). Not meant to change while meshes or textures exist.
void InstallGpuUpload(GpuUpload* upload);
/// The installed upload when it is active, else nullptr.
GpuUpload* ActiveGpuUpload();

}  // namespace qv
