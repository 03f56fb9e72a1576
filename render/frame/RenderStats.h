#pragma once
// What a frame did, zeroed at the start of every frame. The script statistics API and
// the stats overlay read these fields under these names; both renderers fill them.
#include <cstdint>

namespace qv {

struct RenderStats {
  uint32_t draws = 0;           // GL draw calls issued
  uint32_t culled = 0;          // draw items outside the view
  uint32_t lights = 0;          // lights in the frame (the sun included)
  uint32_t shadow_faces = 0;    // shadow views in use
  uint32_t shadow_redraws = 0;  // shadow views redrawn this frame
  float shadow_ms = 0.0f;       // shadow pass GPU time
  uint32_t instanced = 0;       // instances drawn by runs of more than one instance
  uint32_t occluded = 0;        // items rejected by occlusion culling
  uint32_t occluders = 0;       // occluders rasterised
  float occlusion_ms = 0.0f;    // occlusion culling CPU time
  uint32_t lod_reduced = 0;     // items drawn with a coarser level of detail
  uint32_t particles = 0;       // live GPU particles
  uint32_t sprites = 0;         // sprites drawn
  bool vrs = false;             // variable-rate shading used this frame
  bool vrs_supported = false;   // the GPU offers shading-rate images
  int32_t path_samples = 0;     // accumulated path-tracing samples
  int32_t gi_probes = 0;        // GI probes updated
  int32_t gi_probes_moved = 0;  // GI probes relocated
  int32_t gi_probes_off = 0;    // GI probes switched off
  int32_t vg_instances = 0;     // virtual-geometry instances
  int32_t vg_clusters = 0;      // clusters drawn by the camera
  uint32_t vg_triangles = 0;    // triangles of those clusters
  float vrs_saved = 0.0f;       // share of pixels shaded coarser
  int32_t render_width = 0;     // internal size
  int32_t render_height = 0;
};

}  // namespace qv
