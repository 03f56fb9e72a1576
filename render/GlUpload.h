#pragma once
// The OpenGL side of meshes and textures: the GpuUpload that puts every Mesh into the shared
// MeshPool and every Texture into a GL texture as it is made (while GlObjectsEnabled()), and the
// calls that draw and bind them. Main thread, context current.
#include <cstdint>

#include "render/core/GpuUpload.h"

namespace qv {

class Mesh;
class Texture;

/// Installs the OpenGL upload (render/core/GpuUpload.h); gl::LoadFunctions does, so every mesh
/// and texture made after the GL functions are loaded goes to the GPU while GL objects are on.
void InstallGlUpload();

/// Binds the pool's vertex array and draws the mesh (base vertex = vertex offset).
void DrawMesh(const Mesh& mesh);
/// Binds the mesh's morph-delta buffer to that shader-storage binding, when there is one.
void BindMorphBuffer(const Mesh& mesh, uint32_t binding);
/// Binds the texture as a 2D texture on unit GL_TEXTURE0 + unit; nothing without GL objects.
void BindTexture(const Texture& texture, int unit);

}  // namespace qv
