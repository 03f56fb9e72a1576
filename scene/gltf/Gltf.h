#pragma once
// Our glTF 2.0 reader: the parsed document and the two phases that fill it.
//
// Phase 1, `Parse`: a `.gltf` (JSON) or `.glb` (binary container) becomes a `Document`. Every
// index is checked against its array and every accessor and buffer-view range against the
// declared byte lengths, so code that walks a parsed document never needs to check again.
// Images are only described here, never decoded.
// Phase 2, `LoadBuffers`: each buffer's bytes come from a file beside the glTF, a base64 `data:`
// URI, or the GLB binary chunk; a buffer shorter than its declared length fails the phase. The
// files of buffers and images must lie inside the game's folder (see FileScope).
//
// Extras and extensions of every object are kept as JSON exactly as written (64-bit integers
// intact); the extensions the engine uses are also parsed into fields: KHR_lights_punctual,
// KHR_materials_emissive_strength, KHR_materials_transmission, KHR_materials_ior and
// EXT_mesh_gpu_instancing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::gltf {

/// An absent index (a node without a mesh, an accessor without a buffer view...).
inline constexpr int kNone = -1;

/// Deepest JSON nesting accepted; deeper input is refused before parsing (keeps the parser's and
/// the destructor's recursion bounded).
inline constexpr int kMaxJsonDepth = 256;
/// Deepest node hierarchy accepted; node walks are recursive.
inline constexpr int kMaxNodeDepth = 512;
/// An accessor without a buffer view reads as zeros, so nothing in the file bounds its count: it
/// may have at most as many elements as the file's buffers hold bytes, or this many when that is
/// less. (A real one, such as sparse morph deltas, never exceeds the data it goes with; without
/// the bound a few bytes of JSON could ask for gigabytes of vertices.)
inline constexpr uint64_t kZeroAccessorMinLimit = 65536;

enum class ComponentType : uint32_t {
  Byte = 5120,
  UnsignedByte = 5121,
  Short = 5122,
  UnsignedShort = 5123,
  UnsignedInt = 5125,
  Float = 5126,
};

enum class AccessorType : uint8_t { Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

/// Size in bytes of one component; 0 for a value that is not a glTF component type.
size_t ComponentSize(ComponentType type);
/// Number of components of one element (16 for MAT4).
size_t ComponentCount(AccessorType type);

/// What every glTF object may carry: "extras" and "extensions" as written, null when absent.
struct Extensible {
  nlohmann::json extras;
  nlohmann::json extensions;
};

struct Buffer : Extensible {
  std::string name;
  std::string uri;             ///< empty for the GLB binary chunk
  std::filesystem::path file;  ///< the file the URI names, once `LoadBuffers` read it
  uint64_t byteLength = 0;
  std::vector<uint8_t> data;  ///< exactly byteLength bytes once `LoadBuffers` succeeded
};

struct BufferView : Extensible {
  std::string name;
  int buffer = kNone;
  uint64_t byteOffset = 0;
  uint64_t byteLength = 0;
  uint32_t byteStride = 0;  ///< 0: elements are tightly packed
};

struct AccessorSparse {
  uint64_t count = 0;
  int indicesBufferView = kNone;
  uint64_t indicesByteOffset = 0;
  ComponentType indicesComponentType = ComponentType::UnsignedInt;
  int valuesBufferView = kNone;
  uint64_t valuesByteOffset = 0;
};

struct Accessor : Extensible {
  std::string name;
  int bufferView = kNone;  ///< none: every element reads as zeros (before sparse values)
  uint64_t byteOffset = 0;
  ComponentType componentType = ComponentType::Float;
  bool normalized = false;
  uint64_t count = 0;
  AccessorType type = AccessorType::Scalar;
  std::vector<double> min, max;
  std::optional<AccessorSparse> sparse;
};

struct Image : Extensible {
  std::string name;
  std::string uri;  ///< as written: percent-escaped file name or a `data:` URI
  /// The file the URI names, set by `LoadBuffers`; empty for a `data:` URI, no URI, or a URI
  /// that was refused (`ResolveUriFile`).
  std::filesystem::path file;
  std::string mimeType;
  int bufferView = kNone;
};

struct Sampler : Extensible {
  std::string name;
  int magFilter = 0, minFilter = 0;  ///< 0: not given
  int wrapS = 10497, wrapT = 10497;  ///< REPEAT
};

struct Texture : Extensible {
  std::string name;
  int sampler = kNone;
  int source = kNone;  ///< image index
};

/// A material's reference to a texture. `scale` is the normal texture's scale or the occlusion
/// texture's strength, 1 elsewhere.
struct TextureRef : Extensible {
  int texture = kNone;
  int texCoord = 0;
  float scale = 1.0f;
  bool Present() const { return texture != kNone; }
};

enum class AlphaMode : uint8_t { Opaque, Mask, Blend };

struct Material : Extensible {
  std::string name;
  bool hasPbrMetallicRoughness = false;  ///< the block itself was present
  std::array<float, 4> baseColorFactor{1, 1, 1, 1};
  float metallicFactor = 1.0f;
  float roughnessFactor = 1.0f;
  TextureRef baseColorTexture, metallicRoughnessTexture;
  TextureRef normalTexture, occlusionTexture, emissiveTexture;
  std::array<float, 3> emissiveFactor{0, 0, 0};
  AlphaMode alphaMode = AlphaMode::Opaque;
  float alphaCutoff = 0.5f;
  bool doubleSided = false;
  std::optional<float> emissiveStrength;  ///< KHR_materials_emissive_strength
  std::optional<float> transmission;      ///< KHR_materials_transmission's transmissionFactor
  std::optional<float> ior;               ///< KHR_materials_ior
};

/// Attribute semantic ("POSITION", "TEXCOORD_1", "_CUSTOM") to accessor index, in name order.
using AttributeList = std::vector<std::pair<std::string, int>>;

/// The accessor of an attribute, or kNone.
int FindAttribute(const AttributeList& attributes, std::string_view name);

enum class PrimitiveMode : uint8_t { Points, Lines, LineLoop, LineStrip, Triangles, TriangleStrip, TriangleFan };

struct Primitive : Extensible {
  AttributeList attributes;
  int indices = kNone;
  int material = kNone;
  PrimitiveMode mode = PrimitiveMode::Triangles;
  std::vector<AttributeList> targets;  ///< morph targets
};

struct Mesh : Extensible {
  std::string name;
  std::vector<Primitive> primitives;
  std::vector<float> weights;
  std::vector<std::string> targetNames;  ///< from extras "targetNames" when it is a string list
};

enum class LightType : uint8_t { Directional, Point, Spot };

/// A KHR_lights_punctual light.
struct Light : Extensible {
  std::string name;
  LightType type = LightType::Point;
  std::array<float, 3> color{1, 1, 1};
  float intensity = 1.0f;
  float range = 0.0f;  ///< 0: unlimited
  float innerConeAngle = 0.0f;
  float outerConeAngle = 0.7853981633974483f;
};

struct Camera : Extensible {
  std::string name;
  std::string type;
};

struct Node : Extensible {
  std::string name;
  int parent = kNone;  ///< computed: the node that lists this one as a child
  std::vector<int> children;
  int mesh = kNone, skin = kNone, camera = kNone;
  int light = kNone;                            ///< KHR_lights_punctual
  std::optional<std::array<float, 16>> matrix;  ///< column-major, when given
  std::array<float, 3> translation{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};  ///< x, y, z, w
  std::array<float, 3> scale{1, 1, 1};
  std::vector<float> weights;
  AttributeList instancing;  ///< EXT_mesh_gpu_instancing attributes
};

struct Skin : Extensible {
  std::string name;
  int inverseBindMatrices = kNone;
  int skeleton = kNone;
  std::vector<int> joints;
};

enum class AnimationPath : uint8_t { Translation, Rotation, Scale, Weights, Other };
enum class Interpolation : uint8_t { Linear, Step, CubicSpline };

struct AnimationSampler : Extensible {
  int input = kNone, output = kNone;
  Interpolation interpolation = Interpolation::Linear;
};

struct AnimationChannel : Extensible {
  int sampler = kNone;
  int node = kNone;
  AnimationPath path = AnimationPath::Other;
};

struct Animation : Extensible {
  std::string name;
  std::vector<AnimationChannel> channels;
  std::vector<AnimationSampler> samplers;
};

struct Scene : Extensible {
  std::string name;
  std::vector<int> nodes;
};

struct Document : Extensible {
  std::string version;  ///< asset.version
  std::string generator;
  std::vector<std::string> extensionsUsed, extensionsRequired;
  int scene = kNone;  ///< the default scene
  std::vector<Buffer> buffers;
  std::vector<BufferView> bufferViews;
  std::vector<Accessor> accessors;
  std::vector<Image> images;
  std::vector<Sampler> samplers;
  std::vector<Texture> textures;
  std::vector<Material> materials;
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<Skin> skins;
  std::vector<Animation> animations;
  std::vector<Scene> scenes;
  std::vector<Light> lights;  ///< KHR_lights_punctual
  std::vector<Camera> cameras;
  /// The GLB binary chunk, handed to the buffer without a URI by `LoadBuffers`.
  std::vector<uint8_t> glbBinary;
  bool isGlb = false;
  bool buffersLoaded = false;
};

/// Parses glTF JSON or a GLB container (told apart by the GLB magic). On failure returns false
/// with a short reason in `error` ("nodes[3].mesh: index 7 out of range").
bool ParseBytes(const uint8_t* bytes, size_t size, Document& out, std::string& error);

/// Reads the file whole and parses it.
bool ParseFile(const std::filesystem::path& path, Document& out, std::string& error);

/// Extensions the engine reads. A file that requires another one still loads: what the engine
/// cannot read of it is simply missing.
inline constexpr const char* kSupportedExtensions[] = {"KHR_lights_punctual",        "KHR_materials_emissive_strength",
                                                       "KHR_materials_transmission", "KHR_materials_ior",
                                                       "KHR_mesh_quantization",      "EXT_mesh_gpu_instancing"};

/// What a parsed document asks for that the engine may not honour, one text per point: an
/// "asset.version" other than "2.x", every entry of "extensionsRequired" that is not in
/// kSupportedExtensions, and, once for the file, the first light node whose intensity looks like
/// photometric units (a directional light above 100, a point or spot light above 1000), which
/// Blender exports unless its Lighting Mode is "Raw". Empty for an ordinary file.
std::vector<std::string> CompatibilityWarnings(const Document& document);

/// Where the files a glTF names may be. A level is downloaded, shared and run by people who did
/// not make it, so its URIs must not reach the player's other files: they resolve against
/// `folder`, the glTF's own folder, and must lead inside `root`, the game's folder, which holds
/// `folder` (Blender projects keep shared textures in folders beside the levels' folder). An
/// empty root is `folder` itself. `file` names the glTF in warnings.
struct FileScope {
  std::filesystem::path folder;
  std::filesystem::path root;
  std::string file;
};

/// The file a relative URI names: percent-escapes decoded first, then joined to the scope's
/// folder and normalised. Nothing for an empty URI, an absolute path, a URI with a scheme
/// (`file:`, `http:`, a drive letter), a NUL byte, or a path whose ".." parts climb out of the
/// scope's root. Purely lexical; nothing is looked up on the disk. `data:` URIs are not files.
std::optional<std::filesystem::path> ResolveUriFile(const FileScope& scope, std::string_view uri);

/// Fills every buffer's bytes: URIs name files inside the scope (ResolveUriFile), `data:` URIs
/// are decoded in place, a buffer without a URI takes the GLB binary chunk. Each image's URI is
/// resolved too, into its `file`. A refused URI is logged as a warning naming the glTF and the
/// URI; a refused buffer then fails the phase, a refused image stays without a file. On failure
/// returns false with a reason; buffers filled before the failure keep their bytes.
bool LoadBuffers(Document& document, const FileScope& scope, std::string& error);

/// The encoded bytes of an image (PNG, JPEG...): its buffer view's bytes, the payload of a
/// `data:` URI, or its `file` (LoadBuffers). False when there are none.
bool ImageBytes(const Document& document, int image, std::vector<uint8_t>& out);

/// The files that the buffers were read from (no `data:` URIs, no GLB chunk), in buffer order.
std::vector<std::filesystem::path> BufferFiles(const Document& document);

/// Decodes %XX escapes of a URI; an escape that is not two hex digits is kept as written.
std::string DecodeUri(std::string_view uri);

/// True for text beginning with "data:".
bool IsDataUri(std::string_view uri);

/// The payload of a `data:` URI: base64 after ";base64,", else the percent-decoded text after
/// the comma. False for a malformed URI or invalid base64.
bool DecodeDataUri(std::string_view uri, std::vector<uint8_t>& out);

/// Reads a whole file; false when it cannot be opened or read.
bool ReadFileBytes(const std::filesystem::path& path, std::vector<uint8_t>& out);

}  // namespace qv::gltf
