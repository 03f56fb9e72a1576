// The lit surfaces' vertex outputs (pbr.vert writes them, pbr.frag reads them; QV_IO is out or
// in), packed four to a slot: a software rasteriser transforms, stores and sets up every slot of
// every vertex and triangle on the drawing thread, so each slot saved is time off the frame on a
// million-triangle level. The scene pass's instanced draws use variants that leave out what their
// draw cannot use (render/frame/LitVariants.h; either renderer picks one per material), each
// with the same maths as the full set:
//   QV_NO_TANGENT      the material has no normal map;
//   QV_NO_LIGHTMAP_UV  the frame has no lightmap;
//   QV_NO_MOTION       neither the camera nor any instance moved since the last frame, so the
//                      current and previous clip positions are equal, the motion vector is zero
//                      and neither is passed; the material UV rides in the first two slots' w.
// Full set: 5 slots; with all three left out: 2.
#ifdef QV_NO_MOTION
layout(location = 0) QV_IO vec4 vWorldPosU;  // world position; material u
layout(location = 1) QV_IO vec4 vNormalV;    // normal; material v
#ifndef QV_NO_LIGHTMAP_UV
layout(location = 3) QV_IO vec2 vUVs;  // lightmap UV
#endif
#else
layout(location = 0) QV_IO vec4 vWorldPosCurW;  // world position; w of the current clip position
layout(location = 1) QV_IO vec4 vNormalPrevW;   // normal; w of the previous clip position
#ifdef QV_NO_LIGHTMAP_UV
layout(location = 3) QV_IO vec2 vUVs;  // material UV
#else
layout(location = 3) QV_IO vec4 vUVs;  // material UV; lightmap UV
#endif
layout(location = 4) QV_IO vec4 vClipXY;  // x, y of the current and of the previous clip position
#endif
#ifndef QV_NO_TANGENT
layout(location = 2) QV_IO vec4 vTangent;
#endif
