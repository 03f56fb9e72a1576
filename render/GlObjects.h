#pragma once
// The process-wide switch that lets `Mesh`, `MeshPool` and `Texture` create OpenGL objects. On by
// default. A Vulkan run turns it off before any mesh or texture exists; headless tools and tests
// turn it off too. While off, those types make no OpenGL call at all and keep their data on the
// CPU. Not meant to change while meshes or textures exist.
namespace qv {

bool GlObjectsEnabled();
void SetGlObjectsEnabled(bool enabled);

}  // namespace qv
