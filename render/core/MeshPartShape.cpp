/*
 * Translates a mesh part into the plain values and pointers that drawing and occlusion culling
 * work with. Both functions read the part's mesh and material and change neither, apart from the
 * occluder boxes a mesh may build on first request.
 */
#include "render/core/MeshPartShape.h"

#include "render/core/Material.h"
#include "render/core/Mesh.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionCulling.h"
#include "scene/RenderComponents.h"

namespace qv {

PartShape DescribeMeshPart(const MeshPart& part) {
  PartShape shape;
  if (const Mesh* mesh = part.mesh.get()) {
    shape.hasMesh = true;
    shape.boundsMin = mesh->BoundsMin();
    shape.boundsMax = mesh->BoundsMax();
    shape.meshId = mesh->Id();
    shape.indexCount = static_cast<uint32_t>(mesh->Indices().size());
    shape.firstIndex = static_cast<uint32_t>(mesh->IndexOffset());
    shape.baseVertex = static_cast<uint32_t>(mesh->VertexOffset());
    shape.clusterCount = static_cast<uint32_t>(mesh->Clusters().size());
  }
  if (const Material* material = part.material.get()) {
    shape.materialId = material->Id();
    // Transmission counts as transparent even when the alpha mode is Opaque.
    shape.transparent = material->alphaMode == AlphaMode::Blend || material->transmission > 0.0f;
    shape.cameraCutout = material->cameraCutout > 0.0f;
  }
  return shape;
}

// Fills in borrowed pointers, so the part's Mesh must outlive their use. When it returns false the
// output is untouched, and above the index limit chunks keeps whatever the caller had there.
bool DescribeMeshOccluder(const MeshPart& part, OccluderMesh& mesh) {
  const Mesh* source = part.mesh.get();
  const Material* material = part.material.get();
  // Glass in opaque mode still shows what is behind it.
  if (!source || !material || material->alphaMode != AlphaMode::Opaque || material->transmission > 0.0f) return false;
  mesh.positions = source->Vertices().data();
  mesh.stride = sizeof(Vertex);
  mesh.vertexCount = source->Vertices().size();
  mesh.indices = source->Indices().data();
  mesh.indexCount = source->Indices().size();
  // Boxes (built once per mesh) only for parts the pass rasterises.
  if (mesh.indexCount <= OcclusionCulling::kMaxOccluderIndices) mesh.chunks = &source->OccluderBoxes();
  return true;
}

}  // namespace qv
