// UV <-> NDC for full-screen passes. OpenGL's UV row 0 is the bottom of the image; Vulkan's post
// passes draw fullscreen.vert with an unflipped viewport, so their row 0 is the top and y changes
// sign. Every other step of a shared pass is the same in both renderers.
#ifdef VULKAN
vec2 UVToNDC(vec2 uv) { return vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y); }
vec2 NDCToUV(vec2 ndc) { return vec2(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y); }
#else
vec2 UVToNDC(vec2 uv) { return uv * 2.0 - 1.0; }
vec2 NDCToUV(vec2 ndc) { return ndc * 0.5 + 0.5; }
#endif
