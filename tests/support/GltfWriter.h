#pragma once
// Writes the glTF files tests, the fuzz corpus and the benchmarks need: a JSON document under
// construction plus one binary buffer, saved as a .gltf with a .bin beside it, a .gltf with the
// buffer as a base64 data URI, or a .glb. The JSON is public so that a test can break any part
// of a file on purpose.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/Base64.h"

namespace qv::test {

class GltfWriter {
 public:
  enum class Form { GltfWithBin, GltfDataUri, Glb };

  static constexpr int kByte = 5120, kUnsignedByte = 5121, kShort = 5122, kUnsignedShort = 5123, kUnsignedInt = 5125,
                       kFloat = 5126;

  nlohmann::json doc = {{"asset", {{"version", "2.0"}, {"generator", "quorvane tests"}}}};
  std::vector<uint8_t> bin;

  /// Appends a value to the top-level array `key` and returns its index.
  int Append(const char* key, nlohmann::json value) {
    auto& list = doc[key];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(std::move(value));
    return static_cast<int>(list.size()) - 1;
  }

  /// Copies bytes into the buffer (4-byte aligned) and adds a buffer view over them.
  int AddView(const void* data, size_t bytes, int stride = 0) {
    while (bin.size() % 4) bin.push_back(0);
    size_t offset = bin.size();
    bin.resize(offset + bytes);
    if (bytes) std::memcpy(bin.data() + offset, data, bytes);
    nlohmann::json view = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes}};
    if (stride) view["byteStride"] = stride;
    return Append("bufferViews", view);
  }

  /// Adds a tightly packed accessor over `values`, whose C++ type must match `componentType`.
  template <typename T>
  int AddAccessor(const std::vector<T>& values, const char* type, int componentType, bool normalized = false) {
    size_t components = Components(type);
    int view = AddView(values.data(), values.size() * sizeof(T));
    nlohmann::json a = {
        {"bufferView", view}, {"componentType", componentType}, {"count", values.size() / components}, {"type", type}};
    if (normalized) a["normalized"] = true;
    return Append("accessors", a);
  }

  int AddFloats(const std::vector<float>& values, const char* type) { return AddAccessor(values, type, kFloat); }

  /// A triangle list mesh with positions (and optional indices, normals, UVs); returns the mesh.
  int AddTriangles(const std::vector<float>& positions, const std::vector<uint32_t>& indices = {}, int material = -1) {
    nlohmann::json primitive = {{"attributes", {{"POSITION", AddFloats(positions, "VEC3")}}}};
    if (!indices.empty()) primitive["indices"] = AddAccessor(indices, "SCALAR", kUnsignedInt);
    if (material >= 0) primitive["material"] = material;
    return Append("meshes", {{"primitives", nlohmann::json::array({primitive})}});
  }

  /// Adds a node and, when `root`, lists it in scene 0 (made on first use).
  int AddNode(nlohmann::json node, bool root = true) {
    int index = Append("nodes", std::move(node));
    if (root) {
      if (!doc.contains("scenes")) Append("scenes", {{"nodes", nlohmann::json::array()}});
      doc["scenes"][0]["nodes"].push_back(index);
    }
    return index;
  }

  /// Adds a skin over the joint nodes, with an inverse-bind accessor (16 floats per matrix)
  /// when `inverseBind` is not empty; returns the skin.
  int AddSkin(const std::vector<int>& joints, const std::vector<float>& inverseBind = {}) {
    nlohmann::json skin = {{"joints", joints}};
    if (!inverseBind.empty()) skin["inverseBindMatrices"] = AddFloats(inverseBind, "MAT4");
    return Append("skins", skin);
  }

  /// Adds an animation without channels (unnamed when `name` is empty); returns it.
  int AddAnimation(const std::string& name = "") {
    nlohmann::json animation = {{"channels", nlohmann::json::array()}, {"samplers", nlohmann::json::array()}};
    if (!name.empty()) animation["name"] = name;
    return Append("animations", animation);
  }

  /// Adds a channel of `node`'s `path` ("translation", "rotation", "scale", "weights") with a
  /// sampler of its own over the given accessors to an animation.
  void AddChannel(int animation, int node, const char* path, int input, int output,
                  const char* interpolation = "LINEAR") {
    nlohmann::json& a = doc["animations"][animation];
    a["samplers"].push_back({{"input", input}, {"output", output}, {"interpolation", interpolation}});
    a["channels"].push_back({{"sampler", a["samplers"].size() - 1}, {"target", {{"node", node}, {"path", path}}}});
  }

  /// The same with the key times and values written as new accessors (`type` of the values:
  /// "VEC3", "VEC4" or "SCALAR").
  void AddChannel(int animation, int node, const char* path, const std::vector<float>& times,
                  const std::vector<float>& values, const char* type, const char* interpolation = "LINEAR") {
    AddChannel(animation, node, path, AddFloats(times, "SCALAR"), AddFloats(values, type), interpolation);
  }

  /// The file's JSON text for `form` (the buffer named `binName` for GltfWithBin).
  std::string JsonText(Form form, const std::string& binName = "buffer.bin") const {
    nlohmann::json out = doc;
    if (!bin.empty() && !out.contains("buffers")) {
      nlohmann::json buffer = {{"byteLength", bin.size()}};
      if (form == Form::GltfWithBin) buffer["uri"] = binName;
      if (form == Form::GltfDataUri) buffer["uri"] = "data:application/octet-stream;base64," + Base64(bin);
      out["buffers"] = nlohmann::json::array({buffer});
    }
    return out.dump();
  }

  /// The whole file as bytes (for GltfWithBin without its .bin).
  std::string Bytes(Form form) const {
    std::string json = JsonText(form);
    if (form != Form::Glb) return json;
    while (json.size() % 4) json.push_back(' ');
    std::string binary(bin.begin(), bin.end());
    while (binary.size() % 4) binary.push_back('\0');
    std::string out;
    uint32_t total = 12 + 8 + json.size() + (binary.empty() ? 0 : 8 + binary.size());
    PutU32(out, 0x46546C67);
    PutU32(out, 2);
    PutU32(out, total);
    PutU32(out, json.size());
    PutU32(out, 0x4E4F534A);
    out += json;
    if (!binary.empty()) {
      PutU32(out, binary.size());
      PutU32(out, 0x004E4942);
      out += binary;
    }
    return out;
  }

  /// Writes the file (and for GltfWithBin its .bin beside it, named after the file).
  std::filesystem::path Write(const std::filesystem::path& path, Form form) const {
    std::filesystem::create_directories(path.parent_path());
    std::string binName = path.stem().string() + ".bin";
    std::ofstream(path, std::ios::binary) << (form == Form::Glb ? Bytes(form) : JsonText(form, binName));
    if (form == Form::GltfWithBin && !bin.empty())
      std::ofstream(path.parent_path() / binName, std::ios::binary)
          .write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
    return path;
  }

  static std::string Base64(const std::vector<uint8_t>& bytes) { return Base64Encode(bytes); }

  static size_t Components(const std::string& type) {
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4" || type == "MAT2") return 4;
    if (type == "MAT3") return 9;
    if (type == "MAT4") return 16;
    return 1;
  }

 private:
  static void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
};

/// An RGBA PNG of `width` x `height` texels (rows top first), stored uncompressed, for
/// texture fixtures: the bytes depend on the texels alone.
inline std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  auto crc = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(png, crc(png.data() + start, png.size() - start));
  };
  std::vector<uint8_t> header;
  be32(header, width);
  be32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk("IHDR", header);
  // Each row is a filter byte 0 and its texels; the rows go into stored (uncompressed) blocks.
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
  }
  uint32_t a = 1, b = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    z.insert(z.end(), {static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  be32(z, (b << 16) | a);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

/// A 2 x 2 RGBA PNG (red, green / blue, white), for texture fixtures.
inline std::vector<uint8_t> TinyPng() {
  return EncodePng(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
}

}  // namespace qv::test
