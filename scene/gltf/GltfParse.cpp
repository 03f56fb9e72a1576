// Phase 1 of the reader: JSON or GLB bytes to a checked `Document`.
//
// Kinds: indices, counts, offsets and other structural members must be non-negative integers of
// the right range; anything else fails the parse with the member's path in the reason. Values
// (names, factors, colours, transforms) of the wrong kind keep their glTF defaults, as a viewer
// would show them. After parsing, every index names an existing object and every accessor,
// sparse block and buffer view lies inside its declared bytes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/core/Json.h"
#include "scene/gltf/Gltf.h"

namespace qv::gltf {

namespace {

using nlohmann::json;

constexpr uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr uint32_t kGlbChunkJson = 0x4E4F534A;
constexpr uint32_t kGlbChunkBin = 0x004E4942;
// A GLB starts with three 4-byte words, which ParseGlb reads at offsets 0, 4 and 8: the magic, the
// version and the total length. Each chunk then has two more words, its length and its type,
// before its data, hence 12 and 8.
constexpr size_t kGlbHeaderBytes = 12;
constexpr size_t kGlbChunkHeaderBytes = 8;

/// Thrown inside this file only; `ParseBytes` turns it into its false result.
struct ParseError {
  std::string reason;
};

// Being [[noreturn]], this may stand as the last statement of a function with a result, as
// ReadComponentType and ReadAccessorType use it. The path and the reason join as
// "buffers[0].byteLength: not a non-negative integer".
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw ParseError{where + ": " + what}; }

// Copies through memcpy because `p` can sit at an odd address: a chunk header follows JSON of
// whatever length the file gives. The caller must have checked that 4 bytes are there.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // glTF is little-endian, and so is every platform the runtime targets
}

// Gives null both for a missing key and for an `object` that is not a JSON object, so lookups can
// be chained without a type check between them. A member whose value is JSON null still gives a
// pointer: "mesh": null is a wrong value and fails the parse, where leaving "mesh" out would not.
// The pointer leads into the parsed tree and lives as long as that does.
const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// A structural unsigned integer; a float with an integral value is accepted.
bool AsUnsigned(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // Reached by signed integers, since the unsigned kind returned above. A negative one is refused
  // here, before the cast could turn -1 into a huge count.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return false;
    out = static_cast<uint64_t>(i);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is 2^64, the first double that no longer fits, and casting such a value
    // would be undefined. NaN fails the comparisons and is refused too. So 3.0 gives 3, while 3.5
    // and -1.0 give false.
    if (!(d >= 0 && d < 18446744073709551616.0) || std::floor(d) != d) return false;
    out = static_cast<uint64_t>(d);
    return true;
  }
  return false;
}

/// Where in the document a member sits, for error reasons: "meshes[2].primitives[0]".
std::string At(const std::string& base, size_t index) { return base + "[" + std::to_string(index) + "]"; }
// Calls nest to build a path from the outside in: At(At("meshes[2]", "primitives"), 0) gives
// "meshes[2].primitives[0]". The overload is picked by the type of the second argument.
std::string At(const std::string& base, const char* key) { return base + "." + key; }

class Parser {
 public:
  Parser(const json& root, Document& doc) : root_(root), doc_(doc) {}

  // Fills the document in three passes: size the arrays, read the objects, then link the nodes.
  // The first broken rule leaves by way of Fail, with the document half filled; Parse clears it
  // afterwards.
  void Run() {
    if (!root_.is_object()) Fail("document", "not a JSON object");
    ReadExtensible(root_, doc_);
    if (const json* asset = Member(root_, "asset")) {
      doc_.version = String(*asset, "version");
      doc_.generator = String(*asset, "generator");
    }
    doc_.extensionsUsed = StringList(root_, "extensionsUsed");
    doc_.extensionsRequired = StringList(root_, "extensionsRequired");

    // Sizes first, so that every index can be checked against its array while reading.
    const json* lightList = nullptr;
    if (const json* ext = Member(root_, "extensions"))
      if (const json* lights = Member(*ext, "KHR_lights_punctual")) lightList = Member(*lights, "lights");
    // Once sized, these vectors do not grow again during the parse, so the references handed to
    // the Read methods stay valid. Sizing first also permits forward references: a node may name a
    // mesh, a skin or a child that has not been read yet.
    doc_.buffers.resize(ArraySize(root_, "buffers"));
    doc_.bufferViews.resize(ArraySize(root_, "bufferViews"));
    doc_.accessors.resize(ArraySize(root_, "accessors"));
    doc_.images.resize(ArraySize(root_, "images"));
    doc_.samplers.resize(ArraySize(root_, "samplers"));
    doc_.textures.resize(ArraySize(root_, "textures"));
    doc_.materials.resize(ArraySize(root_, "materials"));
    doc_.meshes.resize(ArraySize(root_, "meshes"));
    doc_.nodes.resize(ArraySize(root_, "nodes"));
    doc_.skins.resize(ArraySize(root_, "skins"));
    doc_.animations.resize(ArraySize(root_, "animations"));
    doc_.scenes.resize(ArraySize(root_, "scenes"));
    doc_.cameras.resize(ArraySize(root_, "cameras"));
    // Lights are sized here though they are read last, because ReadNode checks its light index
    // against this count. The pointer stays null when a link of the extension path is missing, and
    // the document then has no lights.
    if (lightList) {
      if (!lightList->is_array()) Fail("extensions.KHR_lights_punctual.lights", "not an array");
      doc_.lights.resize(lightList->size());
    }

    // Sizes alone are not enough for the first three kinds: ReadBufferView compares against the
    // byteLength of its buffer, and ReadAccessor against the length and stride of its view.
    // Buffers, then views, then accessors must therefore keep this order.
    Each("buffers", [&](const json& j, const std::string& at, size_t i) { ReadBuffer(j, at, doc_.buffers[i]); });
    // Must run after the buffers and before the accessors, whose count limit uses the sum. The
    // addition stops at UINT64_MAX instead of wrapping: with 9 left below the maximum, a buffer of
    // 20 bytes sets the sum to UINT64_MAX, not to a small number that would refuse valid
    // accessors.
    for (const Buffer& b : doc_.buffers)
      bufferBytes_ = b.byteLength > UINT64_MAX - bufferBytes_ ? UINT64_MAX : bufferBytes_ + b.byteLength;
    Each("bufferViews",
         [&](const json& j, const std::string& at, size_t i) { ReadBufferView(j, at, doc_.bufferViews[i]); });
    Each("accessors", [&](const json& j, const std::string& at, size_t i) { ReadAccessor(j, at, doc_.accessors[i]); });
    Each("images", [&](const json& j, const std::string& at, size_t i) { ReadImage(j, at, doc_.images[i]); });
    Each("samplers", [&](const json& j, const std::string& at, size_t i) { ReadSampler(j, doc_.samplers[i]); });
    Each("textures", [&](const json& j, const std::string& at, size_t i) { ReadTexture(j, at, doc_.textures[i]); });
    Each("materials", [&](const json& j, const std::string& at, size_t i) { ReadMaterial(j, at, doc_.materials[i]); });
    Each("meshes", [&](const json& j, const std::string& at, size_t i) { ReadMesh(j, at, doc_.meshes[i]); });
    Each("nodes", [&](const json& j, const std::string& at, size_t i) { ReadNode(j, at, doc_.nodes[i]); });
    Each("skins", [&](const json& j, const std::string& at, size_t i) { ReadSkin(j, at, doc_.skins[i]); });
    Each("animations",
         [&](const json& j, const std::string& at, size_t i) { ReadAnimation(j, at, doc_.animations[i]); });
    Each("scenes", [&](const json& j, const std::string& at, size_t i) { ReadScene(j, at, doc_.scenes[i]); });
    Each("cameras", [&](const json& j, const std::string& at, size_t i) {
      ReadExtensible(j, doc_.cameras[i]);
      doc_.cameras[i].name = String(j, "name");
      doc_.cameras[i].type = String(j, "type");
    });
    // Each looks up keys of the root, and this list lies inside an extension, so it has its own
    // loop. ReadLight makes the check for an object that Each makes for the others.
    if (lightList)
      for (size_t i = 0; i < lightList->size(); ++i) ReadLight((*lightList)[i], At("lights", i), doc_.lights[i]);

    // An absent "scene" leaves kNone, so a user of the document must be ready for a file that
    // names no default scene.
    doc_.scene = Index(root_, "scene", doc_.scenes.size(), "document");
    // Comes after the nodes are read, since a parent is known only from the child lists of the
    // other nodes.
    LinkParents();
  }

 private:
  // --- member readers -------------------------------------------------------------------

  static std::string String(const json& object, const char* key) {
    // Absent, empty and not a string all come back as the empty string, and callers cannot tell
    // them apart. For a buffer's uri this means that a wrong kind counts as no URI, which
    // LoadBuffers takes as a request for the GLB binary chunk.
    const json* v = Member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  static std::vector<std::string> StringList(const json& object, const char* key) {
    std::vector<std::string> out;
    const json* v = Member(object, key);
    // Entries that are not strings are dropped, so positions in the result need not match those in
    // the file. That suits lists of names, where position has no meaning.
    if (v && v->is_array())
      for (const json& s : *v)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
  }

  /// A finite number, else the fallback.
  static float Float(const json& object, const char* key, float fallback) {
    const json* v = Member(object, key);
    if (!v || !v->is_number()) return fallback;
    double d = v->get<double>();
    return std::isfinite(d) ? static_cast<float>(d) : fallback;
  }

  static bool Bool(const json& object, const char* key, bool fallback) {
    const json* v = Member(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
  }

  /// Exactly N finite numbers, else the fallback is kept; true when they were read.
  template <size_t N>
  static bool Floats(const json& object, const char* key, std::array<float, N>& inOut) {
    const json* v = Member(object, key);
    if (!v || !v->is_array() || v->size() != N) return false;
    // Values are gathered aside and copied over only once the whole array has passed. With [1, 2,
    // "x"] the caller keeps its three defaults instead of a mix of 1, 2 and an old third value.
    std::array<float, N> values;
    for (size_t i = 0; i < N; ++i) {
      const json& e = (*v)[i];
      if (!e.is_number() || !std::isfinite(e.get<double>())) return false;
      values[i] = static_cast<float>(e.get<double>());
    }
    inOut = values;
    return true;
  }

  static std::vector<float> FloatList(const json& object, const char* key) {
    std::vector<float> out;
    const json* v = Member(object, key);
    if (!v || !v->is_array()) return out;
    // A bad entry becomes 0 instead of being dropped, because position matters: weight i belongs
    // to morph target i. [1, "x", 2] gives 1, 0, 2.
    for (const json& e : *v) {
      double d = e.is_number() ? e.get<double>() : 0.0;
      out.push_back(std::isfinite(d) ? static_cast<float>(d) : 0.0f);
    }
    return out;
  }

  static std::vector<double> DoubleList(const json& object, const char* key) {
    std::vector<double> out;
    const json* v = Member(object, key);
    if (!v || !v->is_array()) return out;
    for (const json& e : *v) out.push_back(e.is_number() ? e.get<double>() : 0.0);
    return out;
  }

  // Keeps the raw JSON of both members in the document, which outlives the parsed tree: that tree
  // is a local of ParseJson. ReadMesh relies on this having run when it looks for target names in
  // mesh.extras.
  static void ReadExtensible(const json& object, Extensible& out) {
    if (const json* v = Member(object, "extras")) out.extras = *v;
    if (const json* v = Member(object, "extensions")) out.extensions = *v;
  }

  // The fallback stands for absence alone. A member that is present but negative, fractional or of
  // another kind fails the parse, in contrast to Float and Bool, which quietly fall back.
  static uint64_t Unsigned(const json& object, const char* key, uint64_t fallback, const std::string& at) {
    const json* v = Member(object, key);
    if (!v) return fallback;
    uint64_t out;
    if (!AsUnsigned(*v, out)) Fail(At(at, key), "not a non-negative integer");
    return out;
  }

  // The presence check comes first because Unsigned would take a missing member for its fallback.
  // The 0 passed on is thus never the result of an absence.
  static uint64_t Required(const json& object, const char* key, const std::string& at) {
    if (!Member(object, key)) Fail(at, std::string("missing \"") + key + "\"");
    return Unsigned(object, key, 0, at);
  }

  /// An index into an array of `limit` objects; kNone when absent.
  static int Index(const json& object, const char* key, size_t limit, const std::string& at) {
    const json* v = Member(object, key);
    return v ? CheckIndex(*v, limit, At(at, key)) : kNone;
  }

  // The limit is exclusive: with 3 objects, index 2 passes and 3 fails, and with none every index
  // fails. ArraySize holds the top-level arrays to INT32_MAX objects, so an index into one of them
  // keeps its value in the cast to int.
  static int CheckIndex(const json& v, size_t limit, const std::string& at) {
    uint64_t i;
    if (!AsUnsigned(v, i)) Fail(at, "not an index");
    if (i >= limit) Fail(at, "index " + std::to_string(i) + " out of range (" + std::to_string(limit) + " objects)");
    return static_cast<int>(i);
  }

  // An absent list is the same as an empty one, but a single bad entry fails the parse with its
  // own position, such as "nodes[4].children[1]". Order and duplicates are kept; for child lists
  // LinkParents refuses the duplicates later.
  static std::vector<int> IndexList(const json& object, const char* key, size_t limit, const std::string& at) {
    std::vector<int> out;
    const json* v = Member(object, key);
    if (!v) return out;
    if (!v->is_array()) Fail(At(at, key), "not an array");
    out.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) out.push_back(CheckIndex((*v)[i], limit, At(At(at, key), i)));
    return out;
  }

  // Besides the size, this establishes that the member is an array, which Each relies on when it
  // subscripts the same key without a check. A new kind of top-level object needs both calls with
  // the same key. The cap keeps indices within int.
  size_t ArraySize(const json& object, const char* key) {
    const json* v = Member(object, key);
    if (!v) return 0;
    if (!v->is_array()) Fail(key, "not an array");
    if (v->size() > static_cast<size_t>(INT32_MAX)) Fail(key, "too many objects");
    return v->size();
  }

  template <typename F>
  void Each(const char* key, F&& read) {
    const json* list = Member(root_, key);
    if (!list) return;
    // The path is built before the item is checked, so that a failure can name it, and is shared
    // by the reader for its own errors. Index i is also the object's slot in the document array
    // that Run sized from this list.
    for (size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      std::string at = At(key, i);
      if (!item.is_object()) Fail(at, "not an object");
      read(item, at, i);
    }
  }

  // --- objects ----------------------------------------------------------------------------

  void ReadBuffer(const json& j, const std::string& at, Buffer& b) {
    ReadExtensible(j, b);
    b.name = String(j, "name");
    b.uri = String(j, "uri");
    b.byteLength = Required(j, "byteLength", at);
  }

  void ReadBufferView(const json& j, const std::string& at, BufferView& v) {
    ReadExtensible(j, v);
    v.name = String(j, "name");
    // Index answers kNone for a missing member, and v.buffer is used as a subscript below, so
    // absence must fail first.
    if (!Member(j, "buffer")) Fail(at, "missing \"buffer\"");
    v.buffer = Index(j, "buffer", doc_.buffers.size(), at);
    v.byteOffset = Unsigned(j, "byteOffset", 0, at);
    v.byteLength = Required(j, "byteLength", at);
    uint64_t stride = Unsigned(j, "byteStride", 0, at);
    // 0 is what an absent stride reads as and means tightly packed; ReadAccessor then puts the
    // element size in its place. Limiting the others to 252 also makes the cast to 32 bits exact.
    if (stride != 0 && (stride < 4 || stride > 252)) Fail(At(at, "byteStride"), "not within 4..252");
    v.byteStride = static_cast<uint32_t>(stride);
    if (!FitsIn(v.byteOffset, v.byteLength, doc_.buffers[v.buffer].byteLength))
      Fail(at, "range exceeds buffer " + std::to_string(v.buffer));
  }

  // The parameters are 128 bits wide so that the sum of two 64-bit numbers cannot wrap. In 64
  // bits, an offset of 2^64 - 4 with a length of 8 would come to 4 and seem to fit.
  static bool FitsIn(unsigned __int128 offset, unsigned __int128 length, uint64_t limit) {
    return offset + length <= limit;
  }

  static ComponentType ReadComponentType(const json& object, const char* key, const std::string& at) {
    uint64_t t = Unsigned(object, key, 0, at);
    // A missing member reads as 0 and ends in the default branch, which is how sparse indices
    // without a component type are refused. The number is cast straight to the enum, so the
    // enumerators must keep the values of these labels.
    switch (t) {
      case 5120:
      case 5121:
      case 5122:
      case 5123:
      case 5125:
      case 5126: return static_cast<ComponentType>(t);
      default: Fail(At(at, key), "unknown component type " + std::to_string(t));
    }
  }

  static AccessorType ReadAccessorType(const json& object, const std::string& at) {
    static const std::pair<const char*, AccessorType> kNames[] = {
        {"SCALAR", AccessorType::Scalar}, {"VEC2", AccessorType::Vec2}, {"VEC3", AccessorType::Vec3},
        {"VEC4", AccessorType::Vec4},     {"MAT2", AccessorType::Mat2}, {"MAT3", AccessorType::Mat3},
        {"MAT4", AccessorType::Mat4}};
    // A missing or non-string type becomes the empty name, matches nothing in the table and fails
    // like an unknown one. The comparison is exact, so "vec3" is refused.
    std::string name = String(object, "type");
    for (auto& [text, type] : kNames)
      if (name == text) return type;
    Fail(At(at, "type"), "unknown accessor type \"" + name + "\"");
  }

  // Reads the layout first, then proves that the elements fit in their view, then does the same
  // for the sparse block. Code that reads elements later can rely on these ranges once the buffers
  // are loaded.
  void ReadAccessor(const json& j, const std::string& at, Accessor& a) {
    ReadExtensible(j, a);
    a.name = String(j, "name");
    a.bufferView = Index(j, "bufferView", doc_.bufferViews.size(), at);
    a.byteOffset = Unsigned(j, "byteOffset", 0, at);
    if (!Member(j, "componentType")) Fail(at, "missing \"componentType\"");
    a.componentType = ReadComponentType(j, "componentType", at);
    a.normalized = Bool(j, "normalized", false);
    a.count = Required(j, "count", at);
    a.type = ReadAccessorType(j, at);
    a.min = DoubleList(j, "min");
    a.max = DoubleList(j, "max");

    // Needs componentType and type, so it must stay below both reads.
    uint64_t elementSize = ElementSize(a);
    if (a.bufferView == kNone) {
      // Such an accessor has no view to bound its count, yet whoever expands it needs room for
      // that many elements. The count is held to the declared size of all buffers, which
      // LoadBuffers compares with the real bytes, or to kZeroAccessorMinLimit when that is larger,
      // so files with small or no buffers still pass.
      if (a.count > std::max(bufferBytes_, kZeroAccessorMinLimit))
        Fail(At(at, "count"), "too large for an accessor without a buffer view");
    } else {
      const BufferView& view = doc_.bufferViews[a.bufferView];
      // A stride below the element size would make neighbouring elements overlap, so it is
      // refused; the tightly packed case passes by definition.
      uint64_t stride = view.byteStride ? view.byteStride : elementSize;
      if (stride < elementSize) Fail(at, "buffer view stride is smaller than an element");
      // The last element needs its own size but not a full stride after it. For 3 elements of 12
      // bytes with stride 16 at offset 8, the end is 8 + 16 * 2 + 12 = 52, not 56. Zero elements
      // are left out because count - 1 would wrap, and 128 bits hold the product for the largest
      // count.
      if (a.count > 0) {
        unsigned __int128 end = static_cast<unsigned __int128>(a.byteOffset) +
                                static_cast<unsigned __int128>(stride) * (a.count - 1) + elementSize;
        if (end > view.byteLength) Fail(at, "elements exceed buffer view " + std::to_string(a.bufferView));
      }
    }

    if (const json* sparse = Member(j, "sparse")) {
      std::string sat = At(at, "sparse");
      AccessorSparse s;
      s.count = Required(*sparse, "count", sat);
      // A sparse block replaces elements of the accessor, so it cannot hold more values than there
      // are elements; equal counts are allowed.
      if (s.count > a.count) Fail(sat, "more values than the accessor has elements");
      const json* indices = Member(*sparse, "indices");
      const json* values = Member(*sparse, "values");
      if (!indices || !indices->is_object() || !values || !values->is_object()) Fail(sat, "missing indices or values");
      std::string iat = At(sat, "indices"), vat = At(sat, "values");
      // Both views are used as subscripts in the range checks below, so kNone for an absent one
      // must not get that far.
      if (!Member(*indices, "bufferView") || !Member(*values, "bufferView")) Fail(sat, "missing buffer view");
      s.indicesBufferView = Index(*indices, "bufferView", doc_.bufferViews.size(), iat);
      s.indicesByteOffset = Unsigned(*indices, "byteOffset", 0, iat);
      s.indicesComponentType = ReadComponentType(*indices, "componentType", iat);
      if (s.indicesComponentType != ComponentType::UnsignedByte &&
          s.indicesComponentType != ComponentType::UnsignedShort &&
          s.indicesComponentType != ComponentType::UnsignedInt)
        Fail(At(iat, "componentType"), "not an unsigned integer type");
      s.valuesBufferView = Index(*values, "bufferView", doc_.bufferViews.size(), vat);
      s.valuesByteOffset = Unsigned(*values, "byteOffset", 0, vat);
      // Both blocks are measured as tightly packed, without regard to the view's stride. 5 VEC3
      // float values with unsigned short indices need 5 * 2 = 10 bytes of indices and 5 * 12 = 60
      // of values. The product is 128 bits wide, so a huge count cannot wrap to a small size.
      auto bytes = [](uint64_t count, uint64_t size) { return static_cast<unsigned __int128>(count) * size; };
      if (!FitsIn(s.indicesByteOffset, bytes(s.count, ComponentSize(s.indicesComponentType)),
                  doc_.bufferViews[s.indicesBufferView].byteLength))
        Fail(iat, "indices exceed their buffer view");
      if (!FitsIn(s.valuesByteOffset, bytes(s.count, elementSize), doc_.bufferViews[s.valuesBufferView].byteLength))
        Fail(vat, "values exceed their buffer view");
      // Stored only after the last check, as a whole.
      a.sparse = s;
    }
  }

  // An image with both a view and a URI, or with neither, is accepted. LoadBuffers and ImageBytes
  // prefer the view when both are there, and ImageBytes returns false when there is neither.
  void ReadImage(const json& j, const std::string& at, Image& image) {
    ReadExtensible(j, image);
    image.name = String(j, "name");
    image.uri = String(j, "uri");
    image.mimeType = String(j, "mimeType");
    image.bufferView = Index(j, "bufferView", doc_.bufferViews.size(), at);
  }

  void ReadSampler(const json& j, Sampler& s) {
    ReadExtensible(j, s);
    s.name = String(j, "name");
    // These count as values, not structure: a wrong kind or a number above 65535 gives the
    // fallback instead of an error. `u` is read only after AsUnsigned has set it, which the order
    // of the && operands ensures.
    auto filter = [&](const char* key, int fallback) {
      const json* v = Member(j, key);
      uint64_t u;
      return v && AsUnsigned(*v, u) && u <= 65535 ? static_cast<int>(u) : fallback;
    };
    s.magFilter = filter("magFilter", 0);
    s.minFilter = filter("minFilter", 0);
    s.wrapS = filter("wrapS", 10497);
    s.wrapT = filter("wrapT", 10497);
  }

  void ReadTexture(const json& j, const std::string& at, Texture& t) {
    ReadExtensible(j, t);
    t.name = String(j, "name");
    t.sampler = Index(j, "sampler", doc_.samplers.size(), at);
    t.source = Index(j, "source", doc_.images.size(), at);
  }

  void ReadTextureRef(const json& object, const char* key, const char* scaleKey, const std::string& at,
                      TextureRef& ref) {
    const json* v = Member(object, key);
    // An absent reference leaves `ref` as the material constructed it. One that is present must be
    // an object with a valid index, so a broken texture link fails the parse even though the
    // factors around it are lenient.
    if (!v) return;
    std::string rat = At(at, key);
    if (!v->is_object()) Fail(rat, "not an object");
    ReadExtensible(*v, ref);
    if (!Member(*v, "index")) Fail(rat, "missing \"index\"");
    ref.texture = Index(*v, "index", doc_.textures.size(), rat);
    uint64_t texCoord = Unsigned(*v, "texCoord", 0, rat);
    // A set number above 255 falls back to 0, while one that is not an unsigned integer has
    // already failed in Unsigned.
    ref.texCoord = texCoord <= 255 ? static_cast<int>(texCoord) : 0;
    // The multiplier has a different name in each kind of reference, "scale" for normals and
    // "strength" for occlusion. Callers without one pass null, and ref.scale keeps its default.
    if (scaleKey) ref.scale = Float(*v, scaleKey, 1.0f);
  }

  void ReadMaterial(const json& j, const std::string& at, Material& m) {
    ReadExtensible(j, m);
    m.name = String(j, "name");
    // A block that is missing or not an object leaves hasPbrMetallicRoughness unset and the fields
    // at their defaults, so later code can tell such a material from one that spells out the
    // default factors.
    if (const json* pbr = Member(j, "pbrMetallicRoughness"); pbr && pbr->is_object()) {
      std::string pat = At(at, "pbrMetallicRoughness");
      m.hasPbrMetallicRoughness = true;
      Floats(*pbr, "baseColorFactor", m.baseColorFactor);
      m.metallicFactor = Float(*pbr, "metallicFactor", 1.0f);
      m.roughnessFactor = Float(*pbr, "roughnessFactor", 1.0f);
      ReadTextureRef(*pbr, "baseColorTexture", nullptr, pat, m.baseColorTexture);
      ReadTextureRef(*pbr, "metallicRoughnessTexture", nullptr, pat, m.metallicRoughnessTexture);
    }
    ReadTextureRef(j, "normalTexture", "scale", at, m.normalTexture);
    ReadTextureRef(j, "occlusionTexture", "strength", at, m.occlusionTexture);
    ReadTextureRef(j, "emissiveTexture", nullptr, at, m.emissiveTexture);
    Floats(j, "emissiveFactor", m.emissiveFactor);
    std::string mode = String(j, "alphaMode");
    // An unknown mode is treated as opaque, as a missing one is.
    m.alphaMode = mode == "MASK" ? AlphaMode::Mask : mode == "BLEND" ? AlphaMode::Blend : AlphaMode::Opaque;
    m.alphaCutoff = Float(j, "alphaCutoff", 0.5f);
    m.doubleSided = Bool(j, "doubleSided", false);
    // An extension object without its member gives the fallback named here, while a missing
    // extension leaves the field as constructed. Member accepts an `ext` that is not an object, so
    // that needs no test.
    if (const json* ext = Member(j, "extensions")) {
      if (const json* e = Member(*ext, "KHR_materials_emissive_strength"); e && e->is_object())
        m.emissiveStrength = Float(*e, "emissiveStrength", 1.0f);
      if (const json* e = Member(*ext, "KHR_materials_transmission"); e && e->is_object())
        m.transmission = Float(*e, "transmissionFactor", 0.0f);
      if (const json* e = Member(*ext, "KHR_materials_ior"); e && e->is_object()) m.ior = Float(*e, "ior", 1.5f);
    }
  }

  AttributeList Attributes(const json& object, const std::string& at) {
    AttributeList out;
    if (!object.is_object()) Fail(at, "not an object");
    // nlohmann::json keeps its keys sorted, so the list comes in alphabetical order, not in the
    // order of the file, and no name occurs twice. Used for vertex attributes, morph targets and
    // instancing alike, since each maps a name to an accessor.
    for (auto it = object.begin(); it != object.end(); ++it)
      out.emplace_back(it.key(), CheckIndex(it.value(), doc_.accessors.size(), at + "." + it.key()));
    return out;
  }

  void ReadMesh(const json& j, const std::string& at, Mesh& mesh) {
    ReadExtensible(j, mesh);
    mesh.name = String(j, "name");
    mesh.weights = FloatList(j, "weights");
    // Reads the copy in mesh.extras, so ReadExtensible must come first. An entry that is not a
    // string becomes an empty name, which keeps name i beside morph target i.
    if (const json* names = Member(mesh.extras, "targetNames"); names && names->is_array())
      for (const json& n : *names) mesh.targetNames.push_back(n.is_string() ? n.get<std::string>() : std::string());
    const json* primitives = Member(j, "primitives");
    if (!primitives) return;
    if (!primitives->is_array()) Fail(At(at, "primitives"), "not an array");
    for (size_t i = 0; i < primitives->size(); ++i) {
      const json& pj = (*primitives)[i];
      std::string pat = At(At(at, "primitives"), i);
      if (!pj.is_object()) Fail(pat, "not an object");
      // The reference stays valid for this pass of the loop, because nothing else is added to
      // mesh.primitives until the next one.
      Primitive& p = mesh.primitives.emplace_back();
      ReadExtensible(pj, p);
      if (const json* attributes = Member(pj, "attributes"))
        p.attributes = Attributes(*attributes, At(pat, "attributes"));
      p.indices = Index(pj, "indices", doc_.accessors.size(), pat);
      p.material = Index(pj, "material", doc_.materials.size(), pat);
      // An absent mode reads as 4. The check against 6 comes before the cast, so the enum does not
      // receive a number outside 0..6.
      uint64_t mode = Unsigned(pj, "mode", 4, pat);
      if (mode > 6) Fail(At(pat, "mode"), "unknown primitive mode " + std::to_string(mode));
      p.mode = static_cast<PrimitiveMode>(mode);
      if (const json* targets = Member(pj, "targets")) {
        if (!targets->is_array()) Fail(At(pat, "targets"), "not an array");
        for (size_t t = 0; t < targets->size(); ++t)
          p.targets.push_back(Attributes((*targets)[t], At(At(pat, "targets"), t)));
      }
    }
  }

  void ReadNode(const json& j, const std::string& at, Node& node) {
    ReadExtensible(j, node);
    node.name = String(j, "name");
    // Only the downward links are stored here; LinkParents derives `parent` from them once every
    // node is read.
    node.children = IndexList(j, "children", doc_.nodes.size(), at);
    node.mesh = Index(j, "mesh", doc_.meshes.size(), at);
    node.skin = Index(j, "skin", doc_.skins.size(), at);
    node.camera = Index(j, "camera", doc_.cameras.size(), at);
    // A matrix that is not 16 finite numbers counts as absent: the node keeps its TRS.
    if (std::array<float, 16> m{}; Floats(j, "matrix", m)) node.matrix = m;
    // TRS is read even when a matrix was found, so a node may hold both and the choice is left to
    // its user. Each of the three keeps its default on its own when it is absent or malformed.
    Floats(j, "translation", node.translation);
    Floats(j, "rotation", node.rotation);
    Floats(j, "scale", node.scale);
    node.weights = FloatList(j, "weights");
    // Both extensions refer to objects by index, so a bad index here fails the parse like one in
    // the core format. Lights are already counted at this point but not yet read.
    if (const json* ext = Member(j, "extensions")) {
      if (const json* light = Member(*ext, "KHR_lights_punctual"))
        node.light = Index(*light, "light", doc_.lights.size(), At(at, "extensions.KHR_lights_punctual"));
      if (const json* inst = Member(*ext, "EXT_mesh_gpu_instancing"))
        if (const json* attributes = Member(*inst, "attributes"))
          node.instancing = Attributes(*attributes, At(at, "extensions.EXT_mesh_gpu_instancing.attributes"));
    }
  }

  // The matrices and the skeleton may be kNone and the joints empty when the file leaves them out;
  // indices that are present must be valid. The order of the joints is kept, since vertex data
  // refers to joints by their position in this list.
  void ReadSkin(const json& j, const std::string& at, Skin& skin) {
    ReadExtensible(j, skin);
    skin.name = String(j, "name");
    skin.inverseBindMatrices = Index(j, "inverseBindMatrices", doc_.accessors.size(), at);
    skin.skeleton = Index(j, "skeleton", doc_.nodes.size(), at);
    skin.joints = IndexList(j, "joints", doc_.nodes.size(), at);
  }

  void ReadAnimation(const json& j, const std::string& at, Animation& anim) {
    ReadExtensible(j, anim);
    anim.name = String(j, "name");
    if (const json* samplers = Member(j, "samplers")) {
      if (!samplers->is_array()) Fail(At(at, "samplers"), "not an array");
      for (size_t i = 0; i < samplers->size(); ++i) {
        const json& sj = (*samplers)[i];
        std::string sat = At(At(at, "samplers"), i);
        AnimationSampler& s = anim.samplers.emplace_back();
        ReadExtensible(sj, s);
        // Also catches a sampler that is not an object, since Member then finds neither key. After
        // this, input and output are always real accessor indices.
        if (!Member(sj, "input") || !Member(sj, "output")) Fail(sat, "missing input or output");
        s.input = Index(sj, "input", doc_.accessors.size(), sat);
        s.output = Index(sj, "output", doc_.accessors.size(), sat);
        std::string interpolation = String(sj, "interpolation");
        // A missing or unknown interpolation is taken as linear.
        s.interpolation = interpolation == "STEP"          ? Interpolation::Step
                          : interpolation == "CUBICSPLINE" ? Interpolation::CubicSpline
                                                           : Interpolation::Linear;
      }
    }
    // Must follow the samplers: a channel's sampler index counts within its own animation, so it
    // is checked against anim.samplers and not against an array of the document.
    if (const json* channels = Member(j, "channels")) {
      if (!channels->is_array()) Fail(At(at, "channels"), "not an array");
      for (size_t i = 0; i < channels->size(); ++i) {
        const json& cj = (*channels)[i];
        std::string cat = At(At(at, "channels"), i);
        AnimationChannel& c = anim.channels.emplace_back();
        ReadExtensible(cj, c);
        if (!Member(cj, "sampler")) Fail(cat, "missing \"sampler\"");
        c.sampler = Index(cj, "sampler", anim.samplers.size(), cat);
        // A channel without a target is kept with the fields it was constructed with, and an
        // unknown path becomes Other. Neither fails the parse, so users of the channels must pass
        // over those they cannot apply.
        if (const json* target = Member(cj, "target")) {
          c.node = Index(*target, "node", doc_.nodes.size(), At(cat, "target"));
          std::string path = String(*target, "path");
          c.path = path == "translation" ? AnimationPath::Translation
                   : path == "rotation"  ? AnimationPath::Rotation
                   : path == "scale"     ? AnimationPath::Scale
                   : path == "weights"   ? AnimationPath::Weights
                                         : AnimationPath::Other;
        }
      }
    }
  }

  void ReadScene(const json& j, const std::string& at, Scene& scene) {
    ReadExtensible(j, scene);
    scene.name = String(j, "name");
    scene.nodes = IndexList(j, "nodes", doc_.nodes.size(), at);
  }

  void ReadLight(const json& j, const std::string& at, Light& light) {
    if (!j.is_object()) Fail(at, "not an object");
    ReadExtensible(j, light);
    light.name = String(j, "name");
    std::string type = String(j, "type");
    // A missing or unknown type counts as a point light.
    light.type = type == "directional" ? LightType::Directional : type == "spot" ? LightType::Spot : LightType::Point;
    Floats(j, "color", light.color);
    light.intensity = Float(j, "intensity", 1.0f);
    light.range = Float(j, "range", 0.0f);
    if (const json* spot = Member(j, "spot")) {
      light.innerConeAngle = Float(*spot, "innerConeAngle", 0.0f);
      // The fallback is the field's own initial value, so that default is written in one place,
      // the type itself.
      light.outerConeAngle = Float(*spot, "outerConeAngle", light.outerConeAngle);
    }
  }

  /// Gives each node its parent and refuses a node with two parents, a cycle, or a hierarchy
  /// deeper than kMaxNodeDepth (node walks recurse).
  void LinkParents() {
    // Refusing a second parent means each node has a single way up, which the walk below depends
    // on. A duplicate in one child list is caught as well, since the first mention has already set
    // `parent`.
    for (size_t p = 0; p < doc_.nodes.size(); ++p) {
      for (int child : doc_.nodes[p].children) {
        Node& c = doc_.nodes[child];
        if (c.parent != kNone || child == static_cast<int>(p))
          Fail(At("nodes", child), "listed as a child more than once or of itself");
        c.parent = static_cast<int>(p);
      }
    }
    // The first loop lets longer cycles through: with A under B and B under A, each has just one
    // parent. Walking up from either never meets kNone, so the depth count ends it. A node with
    // exactly kMaxNodeDepth ancestors passes and one more fails, which also bounds the work for
    // each node.
    for (size_t n = 0; n < doc_.nodes.size(); ++n) {
      int depth = 0;
      for (int p = doc_.nodes[n].parent; p != kNone; p = doc_.nodes[p].parent)
        if (++depth > kMaxNodeDepth)
          Fail(At("nodes", n), "hierarchy is cyclic or deeper than " + std::to_string(kMaxNodeDepth));
    }
  }

  static uint64_t ElementSize(const Accessor& a);

  // Both are references, so the parser must not outlive them; ParseJson uses it as a temporary
  // within a single statement.
  const json& root_;
  Document& doc_;
  /// Sum of the buffers' declared lengths (loading checks them against the real bytes).
  uint64_t bufferBytes_ = 0;
};

/// Bytes of one element, with the 4-byte column alignment glTF requires of matrices whose
/// components are 1 or 2 bytes.
uint64_t Parser::ElementSize(const Accessor& a) {
  // A column is rounded up to a multiple of 4. MAT3 of bytes: (3 + 3) & ~3 = 4 per column, 12 in
  // all instead of 9. MAT3 of shorts: 6 becomes 8, 24 in all. With 4-byte components nothing
  // changes: MAT4 of floats is 16 * 4 = 64. Rows equal columns in these types, hence the last
  // product.
  size_t size = ComponentSize(a.componentType);
  size_t rows = a.type == AccessorType::Mat2   ? 2
                : a.type == AccessorType::Mat3 ? 3
                : a.type == AccessorType::Mat4 ? 4
                                               : 0;
  if (rows == 0) return ComponentCount(a.type) * size;
  size_t column = (rows * size + 3) & ~size_t{3};
  return column * rows;
}

bool ParseJson(const char* text, size_t size, Document& out, std::string& error) {
  json root = qv::json::Parse(std::string_view(text, size), kMaxJsonDepth, &error);
  // A discarded root means the text was not accepted as JSON, and the parser is not run on it.
  if (root.is_discarded()) return false;
  try {
    Parser(root, out).Run();
  } catch (const ParseError& e) {
    error = e.reason;
    return false;
  }
  return true;
}

/// `owned`, when given, holds `bytes`: its storage then becomes the binary chunk without a copy.
bool ParseGlb(const uint8_t* bytes, size_t size, Document& out, std::string& error, std::vector<uint8_t>* owned) {
  // 20 bytes cover the file header and the first chunk's header, so the four reads below stay
  // within the data.
  if (size < kGlbHeaderBytes + kGlbChunkHeaderBytes) {
    error = "GLB shorter than its header";
    return false;
  }
  uint32_t version = ReadU32(bytes + 4), length = ReadU32(bytes + 8);
  if (version != 2) {
    error = "GLB version " + std::to_string(version) + " is not 2";
    return false;
  }
  // From here on the declared length is the bound, not `size`, so bytes after it are ignored. Its
  // lower limit of 20 matters as well: it keeps the unsigned `length - offset` from wrapping once
  // both headers are passed.
  if (length > size || length < kGlbHeaderBytes + kGlbChunkHeaderBytes) {
    error = "GLB length " + std::to_string(length) + " does not match the file (" + std::to_string(size) + " bytes)";
    return false;
  }
  size_t offset = kGlbHeaderBytes;
  uint32_t jsonLength = ReadU32(bytes + offset), jsonType = ReadU32(bytes + offset + 4);
  offset += kGlbChunkHeaderBytes;
  // The JSON chunk must come first and end within the declared length. With a length of 60 and 24
  // bytes of JSON, the offset moves from 20 to 44, which leaves 16 for a further chunk: 8 of
  // header and at most 8 of data.
  if (jsonType != kGlbChunkJson || jsonLength > length - offset) {
    error = "GLB does not begin with a whole JSON chunk";
    return false;
  }
  if (!ParseJson(reinterpret_cast<const char*>(bytes + offset), jsonLength, out, error)) return false;
  offset += jsonLength;
  // Chunks after the JSON: the first BIN chunk is the binary buffer; unknown chunks are skipped.
  while (length - offset >= kGlbChunkHeaderBytes) {
    // The loop condition has made sure that these 8 bytes exist. A remainder shorter than a header
    // ends the loop without an error.
    uint32_t chunkLength = ReadU32(bytes + offset), chunkType = ReadU32(bytes + offset + 4);
    offset += kGlbChunkHeaderBytes;
    // Compared with what remains instead of adding to the offset, so a huge chunkLength cannot
    // wrap past the check.
    if (chunkLength > length - offset) {
      error = "GLB chunk exceeds the file";
      return false;
    }
    if (chunkType == kGlbChunkBin) {
      if (owned) {
        // Moving the chunk to the front of the file's own storage costs far less than a fresh
        // allocation of the same size (no page faults), and level files are mostly this chunk.
        owned->erase(owned->begin(), owned->begin() + static_cast<std::ptrdiff_t>(offset));
        // After the erase the chunk starts at 0; this cuts off whatever followed it in the file.
        // `bytes` pointed into this storage, so it must not be read again.
        owned->resize(chunkLength);
        out.glbBinary = std::move(*owned);
      } else {
        out.glbBinary.assign(bytes + offset, bytes + offset + chunkLength);
      }
      // Needed for more than speed: when `owned` was used, `bytes` no longer refers to the file,
      // and another pass would read through it.
      break;
    }
    offset += chunkLength;
  }
  // LoadBuffers looks at this flag before it lets the first buffer use glbBinary. It is set even
  // when no binary chunk was found, and glbBinary is then empty.
  out.isGlb = true;
  return true;
}

// The format is chosen by the first four bytes, not by a file name, and input too short for the
// magic goes to the JSON parser. `out` is reset before the parse and again on failure, so a caller
// never sees an earlier or a half-filled document. With `owned`, `bytes` must be that vector's
// data.
bool Parse(const uint8_t* bytes, size_t size, Document& out, std::string& error, std::vector<uint8_t>* owned) {
  out = Document();
  error.clear();
  bool ok = size >= 4 && ReadU32(bytes) == kGlbMagic
                ? ParseGlb(bytes, size, out, error, owned)
                : ParseJson(reinterpret_cast<const char*>(bytes), size, out, error);
  if (!ok) out = Document();
  return ok;
}

}  // namespace

size_t ComponentSize(ComponentType type) {
  switch (type) {
    case ComponentType::Byte:
    case ComponentType::UnsignedByte: return 1;
    case ComponentType::Short:
    case ComponentType::UnsignedShort: return 2;
    case ComponentType::UnsignedInt:
    case ComponentType::Float: return 4;
  }
  // Only a value outside the enum gets here. ReadComponentType lets no such value into a document,
  // so sizes computed during a parse are not 0.
  return 0;
}

// Counts components without padding, so for small matrix components the product with ComponentSize
// can fall short of the real element size. Parser::ElementSize adds the column alignment.
size_t ComponentCount(AccessorType type) {
  switch (type) {
    case AccessorType::Scalar: return 1;
    case AccessorType::Vec2: return 2;
    case AccessorType::Vec3: return 3;
    case AccessorType::Vec4: return 4;
    case AccessorType::Mat2: return 4;
    case AccessorType::Mat3: return 9;
    case AccessorType::Mat4: return 16;
  }
  return 0;
}

// Names must match exactly, case included. A result of kNone must be tested before it is used as a
// subscript.
int FindAttribute(const AttributeList& attributes, std::string_view name) {
  for (const auto& [semantic, accessor] : attributes)
    if (semantic == name) return accessor;
  return kNone;
}

// The caller's bytes are const and stay the caller's, so no owner is passed and a binary chunk is
// copied. ParseFile avoids that copy.
bool ParseBytes(const uint8_t* bytes, size_t size, Document& out, std::string& error) {
  return Parse(bytes, size, out, error, nullptr);
}

namespace {

// The first light node (in node order) whose intensity looks photometric; one text for the whole
// file however many lights are so.
std::string PhotometricLightWarning(const Document& document) {
  // Blender's exporter writes photometric units unless told otherwise (a sun of strength 2
  // arrives as 1366, a 100 W lamp as 5435), while the renderer reads Blender's own values: a
  // sun's strength, a few units, and a lamp's watts.
  constexpr float kMaxRawSun = 100.0f;
  // Applies to point and spot lights alike. A light exactly at its bound passes; the 5435 of a 100
  // W lamp does not.
  constexpr float kMaxRawLamp = 1000.0f;
  for (const Node& node : document.nodes) {
    // Starts from the nodes, so a light that no node uses is not reported. The range is checked
    // again because this takes a whole Document, whatever filled it.
    if (node.light < 0 || static_cast<size_t>(node.light) >= document.lights.size()) continue;
    const Light& light = document.lights[static_cast<size_t>(node.light)];
    const float bound = light.type == LightType::Directional ? kMaxRawSun : kMaxRawLamp;
    // Written as a negation so that a NaN intensity is passed over rather than reported.
    if (!(light.intensity > bound)) continue;
    char intensity[32];
    // %g keeps six significant digits, so even the largest float is about a dozen characters and
    // fits the array.
    std::snprintf(intensity, sizeof(intensity), "%g", static_cast<double>(light.intensity));
    return "light '" + (node.name.empty() ? std::string("Node") : node.name) + "' has intensity " + intensity +
           ", which looks like Blender's default (Standard) light units; export with Lighting Mode 'Raw "
           "(Deprecated)' or the level will be far too bright";
  }
  return {};
}

}  // namespace

std::vector<std::string> CompatibilityWarnings(const Document& document) {
  std::vector<std::string> warnings;
  const std::string& v = document.version;
  // Accepts "2." followed by digits alone: "2.0" and "2.15" pass, while "2", "2." and "2.0.1" do
  // not. The version is empty when the file has no asset block, and that gives the warning too.
  const bool twoPointX = v.size() > 2 && v.compare(0, 2, "2.") == 0 &&
                         std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!twoPointX) warnings.push_back("asset.version \"" + v + "\" is not 2.x");
  // Looks at required extensions only, as a file can be shown without one it merely uses. An
  // unsupported one is a warning here and does not stop the parse.
  for (const std::string& name : document.extensionsRequired) {
    if (std::find(std::begin(kSupportedExtensions), std::end(kSupportedExtensions), name) ==
        std::end(kSupportedExtensions))
      warnings.push_back("requires the unsupported extension " + name);
  }
  if (const std::string light = PhotometricLightWarning(document); !light.empty()) warnings.push_back(light);
  return warnings;
}

bool ParseFile(const std::filesystem::path& path, Document& out, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(path, bytes)) {
    out = Document();
    error = "cannot read the file";
    return false;
  }
  // `bytes` is handed over both as the data and as its owner, so for a GLB its storage can become
  // out.glbBinary. The vector must not be used after this call.
  return Parse(bytes.data(), bytes.size(), out, error, &bytes);
}

}  // namespace qv::gltf
