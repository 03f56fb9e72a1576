// The lit surfaces' packed inputs (pbr_outputs.glsl) unpacked under the names the lit fragment
// shaders use. A variant reads what its draws leave out as the full program would compute it for
// them: no tangent (the material has no normal map), no lightmap UV (the frame has no lightmap),
// no motion.
#define QV_IO in
#include "pbr_outputs.glsl"
#ifdef QV_NO_MOTION
#define vWorldPos vWorldPosU.xyz
#define vNormal vNormalV.xyz
#define vUV vec2(vWorldPosU.w, vNormalV.w)
#ifdef QV_NO_LIGHTMAP_UV
#define vLightmapUV vec2(-1.0)
#else
#define vLightmapUV vUVs
#endif
#else
#define vWorldPos vWorldPosCurW.xyz
#define vNormal vNormalPrevW.xyz
#define vUV vUVs.xy
#ifdef QV_NO_LIGHTMAP_UV
#define vLightmapUV vec2(-1.0)
#else
#define vLightmapUV vUVs.zw
#endif
#endif
#ifdef QV_NO_TANGENT
#define vTangent vec4(0.0)
#endif
