// glTF meshes, materials and textures as the engine's Mesh, Material and Texture, each built
// once per import and shared through the importer's caches.
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "platform/Environment.h"
#include "render/GlObjects.h"
#include "render/MeshPool.h"
#include "render/core/VirtualGeometry.h"
#include "scene/import/GltfImporter.h"
#include "scene/gltf/GltfAccessor.h"

namespace qv {

namespace {

/// Reads `components` floats of the first min(count, accessor count) elements into each
/// vertex through `store`; vertices past the accessor's end keep their start values.
template <typename Store>
void ReadAttribute(const gltf::Document& doc, int accessor, size_t count, size_t components, Store store) {
  gltf::AccessorReader reader(doc, accessor);
  size_t n = std::min(count, reader.Count());
  float value[4];
  for (size_t i = 0; i < n; ++i) {
    reader.ReadFloat(i, value, components);
    store(i, value);
  }
}

bool UnsignedIndexType(gltf::ComponentType type) {
  return type == gltf::ComponentType::UnsignedByte || type == gltf::ComponentType::UnsignedShort ||
         type == gltf::ComponentType::UnsignedInt;
}

/// A morph target attribute as per-vertex deltas (zeros past the accessor's end).
std::vector<glm::vec3> TargetDeltas(const gltf::Document& doc, int accessor, size_t vertexCount) {
  std::vector<glm::vec3> deltas(vertexCount, glm::vec3(0.0f));
  if (accessor != gltf::kNone)
    ReadAttribute(doc, accessor, vertexCount, 3, [&](size_t i, const float* v) { deltas[i] = {v[0], v[1], v[2]}; });
  return deltas;
}

}  // namespace

std::vector<MeshPart> GltfImporter::MeshParts(int mesh, int lightmapSet, bool virtualGeometry) {
  auto key = std::make_pair(mesh, lightmapSet);
  if (auto it = meshPartCache_.find(key); it != meshPartCache_.end()) return it->second;
  std::vector<MeshPart> parts;
  if (mesh >= 0 && static_cast<size_t>(mesh) < data_.meshes.size()) {
    const auto& primitives = data_.meshes[mesh].primitives;
    for (size_t p = 0; p < primitives.size(); ++p) {
      std::shared_ptr<Mesh> built;
      // Geometry built ahead (without a lightmap set) only needs its Mesh made here.
      if (lightmapSet < 0) built = ReadyMesh({mesh, static_cast<int>(p)}, virtualGeometry);
      if (!built) built = BuildMesh(primitives[p], lightmapSet);
      if (built) parts.push_back({std::move(built), MaterialFor(primitives[p].material)});
    }
  }
  meshPartCache_.emplace(key, parts);
  return parts;
}

std::shared_ptr<Mesh> GltfImporter::ReadyMesh(std::pair<int, int> primitive, bool virtualGeometry) {
  DocumentGeometry& ready = prepared_ ? prepared_->geometry : readyGeometry_;
  if (auto same = ready.sameAs.find(primitive); same != ready.sameAs.end()) primitive = same->second;
  if (auto made = readyMeshes_.find({primitive, virtualGeometry}); made != readyMeshes_.end()) return made->second;
  std::shared_ptr<Mesh> mesh;
  if (auto it = ready.byPrimitive.find(primitive); it != ready.byPrimitive.end()) {
    mesh = MakeMesh(std::move(it->second));
    ready.byPrimitive.erase(it);
  } else if (auto other = readyMeshes_.find({primitive, !virtualGeometry}); other != readyMeshes_.end()) {
    // The geometry went into the other kind of node's mesh (never a morphed one: those are not
    // shared by content), which keeps its CPU arrays.
    mesh = std::make_shared<Mesh>(other->second->Vertices(), other->second->Indices());
  }
  if (mesh) readyMeshes_.emplace(std::make_pair(primitive, virtualGeometry), mesh);
  return mesh;
}

GeometryResult BuildPrimitiveGeometry(const gltf::Document& data, const gltf::Primitive& primitive, int lightmapSet,
                                      PrimitiveGeometry& out) {
  int position = gltf::FindAttribute(primitive.attributes, "POSITION");
  if (primitive.mode != gltf::PrimitiveMode::Triangles || position == gltf::kNone) return GeometryResult::Unsupported;

  const size_t vertexCount = data.accessors[position].count;
  std::vector<Vertex>& vertices = out.vertices;
  vertices.assign(vertexCount, Vertex());
  for (Vertex& v : vertices) {
    v.normal = glm::vec3(0.0f, 1.0f, 0.0f);
    v.tangent = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    v.lightmapUv = glm::vec2(-1.0f);
  }

  auto attribute = [&](const std::string& name) { return gltf::FindAttribute(primitive.attributes, name); };
  ReadAttribute(data, position, vertexCount, 3, [&](size_t i, const float* p) {
    vertices[i].position = {p[0], p[1], p[2]};
  });
  int normal = attribute("NORMAL");
  if (normal != gltf::kNone)
    ReadAttribute(data, normal, vertexCount, 3, [&](size_t i, const float* n) {
      vertices[i].normal = {n[0], n[1], n[2]};
    });
  int tangent = attribute("TANGENT");
  if (tangent != gltf::kNone)
    ReadAttribute(data, tangent, vertexCount, 4, [&](size_t i, const float* t) {
      vertices[i].tangent = {t[0], t[1], t[2], t[3]};
    });
  if (int uv = attribute("TEXCOORD_0"); uv != gltf::kNone)
    ReadAttribute(data, uv, vertexCount, 2, [&](size_t i, const float* t) { vertices[i].uv = {t[0], t[1]}; });
  if (lightmapSet >= 0) {
    if (int uv = attribute("TEXCOORD_" + std::to_string(lightmapSet)); uv != gltf::kNone)
      ReadAttribute(data, uv, vertexCount, 2, [&](size_t i, const float* t) { vertices[i].lightmapUv = {t[0], t[1]}; });
  }
  int joints = attribute("JOINTS_0"), weights = attribute("WEIGHTS_0");
  if (joints != gltf::kNone && weights != gltf::kNone) {
    ReadAttribute(data, weights, vertexCount, 4, [&](size_t i, const float* w) {
      vertices[i].weights = {w[0], w[1], w[2], w[3]};
    });
    // Joint indices are integers of their own component type, not normalised floats.
    gltf::AccessorReader reader(data, joints);
    size_t n = std::min(vertexCount, reader.Count());
    uint32_t j[4];
    for (size_t i = 0; i < n; ++i) {
      reader.ReadUInt(i, j, 4);
      vertices[i].joints = glm::vec4(float(j[0]), float(j[1]), float(j[2]), float(j[3]));
    }
  }

  std::vector<uint32_t>& indices = out.indices;
  if (primitive.indices != gltf::kNone) {
    gltf::AccessorReader reader(data, primitive.indices);
    indices.assign(reader.Count(), 0u);
    if (UnsignedIndexType(reader.Type()))
      for (size_t i = 0; i < indices.size(); ++i) reader.ReadUInt(i, &indices[i], 1);
    // An index outside the vertex list would make every later reader (renderers, physics, ray
    // tracing) read out of bounds: such a primitive is left out.
    for (uint32_t index : indices)
      if (index >= vertexCount) return GeometryResult::IndexOutOfRange;
  } else {
    indices.resize(vertexCount);
    for (size_t i = 0; i < vertexCount; ++i) indices[i] = static_cast<uint32_t>(i);
  }

  if (normal == gltf::kNone && indices.size() > 2) {
    // Flat normals: each whole triangle writes its face normal to its three vertices, so a
    // shared vertex keeps the normal of the last triangle that uses it.
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
      const glm::vec3 p0 = vertices[indices[i]].position, p1 = vertices[indices[i + 1]].position,
                      p2 = vertices[indices[i + 2]].position;
      glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
      float length = glm::length(n);
      n = length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 1.0f, 0.0f);
      for (int k = 0; k < 3; ++k) vertices[indices[i + k]].normal = n;
    }
  }
  if (tangent == gltf::kNone) ComputeTangents(vertices, indices);

  for (const gltf::AttributeList& target : primitive.targets) {
    out.morphPositions.push_back(TargetDeltas(data, gltf::FindAttribute(target, "POSITION"), vertexCount));
    out.morphNormals.push_back(TargetDeltas(data, gltf::FindAttribute(target, "NORMAL"), vertexCount));
  }
  return GeometryResult::Built;
}

namespace {

bool SameBytes(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  return aBytes == bBytes && (aBytes == 0 || std::memcmp(a, b, aBytes) == 0);
}

bool SameGeometry(const PrimitiveGeometry& a, const PrimitiveGeometry& b) {
  return SameBytes(a.vertices.data(), a.vertices.size() * sizeof(Vertex), b.vertices.data(),
                   b.vertices.size() * sizeof(Vertex)) &&
         SameBytes(a.indices.data(), a.indices.size() * sizeof(uint32_t), b.indices.data(),
                   b.indices.size() * sizeof(uint32_t));
}

size_t GeometryHash(const PrimitiveGeometry& geometry) {
  const std::hash<std::string_view> hash;
  const size_t vertices =
      hash({reinterpret_cast<const char*>(geometry.vertices.data()), geometry.vertices.size() * sizeof(Vertex)});
  const size_t indices =
      hash({reinterpret_cast<const char*>(geometry.indices.data()), geometry.indices.size() * sizeof(uint32_t)});
  return vertices ^ (indices + 0x9e3779b97f4a7c15ull + (vertices << 6) + (vertices >> 2));
}

}  // namespace

DocumentGeometry BuildDocumentGeometry(const gltf::Document& data, WorkerPool& pool) {
  std::vector<std::pair<int, int>> keys;
  for (size_t m = 0; m < data.meshes.size(); ++m)
    for (size_t p = 0; p < data.meshes[m].primitives.size(); ++p) keys.emplace_back(int(m), int(p));
  std::vector<PrimitiveGeometry> geometry(keys.size());
  std::vector<GeometryResult> results(keys.size(), GeometryResult::Unsupported);
  // A duplicate is dropped as soon as it is built, so that a level of a few shapes repeated many
  // times never holds every copy at once: the first copy of each content registers here and the
  // later ones compare against it.
  std::mutex firstsMutex;
  std::unordered_multimap<size_t, size_t> firsts;  // content hash -> slot holding that content
  std::vector<size_t> sameAs(keys.size(), SIZE_MAX);
  auto findSame = [&](size_t hash, size_t slot) {
    auto [begin, end] = firsts.equal_range(hash);
    for (auto it = begin; it != end; ++it)
      if (SameGeometry(geometry[it->second], geometry[slot])) return it->second;
    return SIZE_MAX;
  };
  // Each primitive writes only its own slots; broken ones are rebuilt (and reported) later on
  // the importing thread.
  pool.ParallelFor(keys.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      results[i] = BuildPrimitiveGeometry(data, data.meshes[keys[i].first].primitives[keys[i].second], -1, geometry[i]);
      if (results[i] != GeometryResult::Built || !geometry[i].morphPositions.empty()) continue;
      const size_t hash = GeometryHash(geometry[i]);
      std::lock_guard lock(firstsMutex);
      // A registered slot is never written again, so comparing against it under the lock is safe.
      if (size_t same = findSame(hash, i); same != SIZE_MAX) {
        sameAs[i] = same;
        geometry[i] = PrimitiveGeometry();
      } else {
        firsts.emplace(hash, i);
      }
    }
  });
  DocumentGeometry built;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (results[i] != GeometryResult::Built) continue;
    if (sameAs[i] != SIZE_MAX)
      built.sameAs.emplace(keys[i], keys[sameAs[i]]);
    else
      built.byPrimitive.emplace(keys[i], std::move(geometry[i]));
  }
  return built;
}

void BuildPreparedGeometry(PreparedGltf& prepared) {
  // Preparations run on threads of their own while the main thread's frames use the shared
  // pool, which serves one caller at a time: preparations share a pool of their own, one
  // preparation's loop at a time.
  static std::mutex mutex;
  static WorkerPool pool(WorkerPool::WorkerCountFor(std::thread::hardware_concurrency()),
                         WorkerPool::EnabledFor(platform::GetEnv("QV_JOBS")));
  std::lock_guard lock(mutex);
  prepared.geometry = BuildDocumentGeometry(prepared.data, pool);
}

void GltfImporter::BuildGeometryInParallel() {
  if (prepared_) return;
  readyGeometry_ = BuildDocumentGeometry(data_, WorkerPool::Instance());
}

std::map<int, DecodedImage> DecodeMaterialImages(const gltf::Document& doc, const CookedTextures& cooked,
                                                 WorkerPool& pool) {
  std::vector<int> images;
  for (const CookedKey& key : cook::MaterialImagePairs(doc)) {
    if (cooked.count(key)) continue;
    if (images.empty() || images.back() != key.first) images.push_back(key.first);
  }
  std::vector<DecodedImage> decoded(images.size());
  std::vector<char> ok(images.size(), 0);
  pool.ParallelFor(images.size(), 1, [&](size_t begin, size_t end) {
    std::vector<uint8_t> bytes;
    for (size_t i = begin; i < end; ++i) {
      try {
        if (gltf::ImageBytes(doc, images[i], bytes))
          ok[i] = DecodeImageRGBA8(bytes.data(), bytes.size(), decoded[i].pixels, decoded[i].width, decoded[i].height);
      } catch (const std::exception&) {  // out of memory: left to the import, which reports it
        decoded[i] = DecodedImage();
      }
    }
  });
  std::map<int, DecodedImage> out;
  for (size_t i = 0; i < images.size(); ++i)
    if (ok[i]) out.emplace(images[i], std::move(decoded[i]));
  return out;
}

void GltfImporter::DecodeImagesInParallel() {
  if (prepared_) return;
  UseDecodedImages(DecodeMaterialImages(data_, cooked_, WorkerPool::Instance()));
}

void GltfImporter::UseDecodedImages(std::map<int, DecodedImage> images) {
  readyImages_ = std::move(images);
  readyImageUses_.clear();
  // The last use of an image may take its pixels instead of copying them.
  for (const CookedKey& key : cook::MaterialImagePairs(data_)) {
    if (!cooked_.count(key) && readyImages_.count(key.first)) ++readyImageUses_[key.first];
  }
}

void GltfImporter::ReserveMeshPool() {
  if (!GlObjectsEnabled()) return;
  uint64_t vertices = 0, indices = 0;
  for (const auto& [key, geometry] : (prepared_ ? prepared_->geometry : readyGeometry_).byPrimitive) {
    vertices += geometry.vertices.size();
    indices += geometry.indices.size();
  }
  MeshPool::Instance().Reserve(vertices, indices);
}

std::shared_ptr<Mesh> GltfImporter::MakeMesh(PrimitiveGeometry&& geometry) {
  auto mesh = std::make_shared<Mesh>(std::move(geometry.vertices), std::move(geometry.indices));
  if (!geometry.morphPositions.empty()) mesh->SetMorphTargets(geometry.morphPositions, geometry.morphNormals);
  return mesh;
}

void GltfImporter::BuildVirtualGeometry(Mesh& mesh) {
  // A mesh shared by several marked nodes is built once; a morphed mesh moves its vertices after
  // the hierarchy's bounds and errors were measured, so it is drawn whole.
  if (!mesh.Clusters().empty() || mesh.MorphTargetCount() > 0) return;
  const auto started = std::chrono::steady_clock::now();
  VirtualGeometry vg = VirtualGeometry::Build(mesh.Vertices(), mesh.Indices());
  if (vg.clusters.empty()) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Log(kLogInfo, "Virtual geometry: %zu triangles -> %u clusters, %d levels (%zu clusters in all) in %.0f ms",
      mesh.Indices().size() / 3, static_cast<unsigned>(vg.baseClusters), vg.levels, vg.clusters.size(), ms);
  mesh.SetClusters(std::move(vg.clusters), vg.indices);
}

std::shared_ptr<Mesh> GltfImporter::BuildMesh(const gltf::Primitive& primitive, int lightmapSet) {
  PrimitiveGeometry geometry;
  switch (BuildPrimitiveGeometry(data_, primitive, lightmapSet, geometry)) {
    case GeometryResult::Built: return MakeMesh(std::move(geometry));
    case GeometryResult::IndexOutOfRange:
      Log(kLogWarn, "Skipped a broken mesh primitive: an index is outside its %zu vertices", geometry.vertices.size());
      return nullptr;
    case GeometryResult::Unsupported: break;
  }
  return nullptr;
}

std::shared_ptr<Material> GltfImporter::MaterialFor(int index) {
  if (index < 0 || static_cast<size_t>(index) >= data_.materials.size()) return nullptr;
  if (auto it = materialCache_.find(index); it != materialCache_.end()) return it->second;
  const gltf::Material& source = data_.materials[index];
  auto material = std::make_shared<Material>();
  material->name = source.name;
  // Without a metallic-roughness block the engine's defaults stay, not glTF's (which would
  // make every such surface a white rough metal).
  if (source.hasPbrMetallicRoughness) {
    const auto& c = source.baseColorFactor;
    material->baseColor = glm::vec4(c[0], c[1], c[2], c[3]);
    material->metallic = source.metallicFactor;
    material->roughness = source.roughnessFactor;
    material->baseColorTexture = TextureFor(source.baseColorTexture, true);
    material->metallicRoughnessTexture = TextureFor(source.metallicRoughnessTexture, false);
  }
  material->normalTexture = TextureFor(source.normalTexture, false);
  material->normalScale = source.normalTexture.scale;
  material->occlusionTexture = TextureFor(source.occlusionTexture, false);
  material->emissiveTexture = TextureFor(source.emissiveTexture, true);
  const auto& e = source.emissiveFactor;
  material->emissive = glm::vec3(e[0], e[1], e[2]) * source.emissiveStrength.value_or(1.0f);
  material->alphaMode = source.alphaMode == gltf::AlphaMode::Mask    ? AlphaMode::Mask
                        : source.alphaMode == gltf::AlphaMode::Blend ? AlphaMode::Blend
                                                                     : AlphaMode::Opaque;
  material->alphaCutoff = source.alphaCutoff;
  material->doubleSided = source.doubleSided;
  if (source.transmission) material->transmission = *source.transmission;
  if (source.ior) material->ior = *source.ior;
  materialCache_.emplace(index, material);
  return material;
}

std::shared_ptr<Texture> GltfImporter::TextureFor(const gltf::TextureRef& reference, bool srgb) {
  if (!reference.Present()) return nullptr;
  int image = data_.textures[reference.texture].source;
  if (image == gltf::kNone) return nullptr;
  auto key = std::make_pair(image, srgb);
  if (auto it = textureCache_.find(key); it != textureCache_.end()) return it->second;

  std::shared_ptr<Texture> texture;
  if (auto cooked = cooked_.find(key); cooked != cooked_.end() && !cooked->second.empty()) {
    ++cookedTextureCount;
    texture = Texture::FromMipChain(cooked->second, srgb);
  }
  if (!texture && prepared_) {
    if (auto decoded = prepared_->images.find(image); decoded != prepared_->images.end())
      texture = Texture::FromPixels(decoded->second.pixels.data(), decoded->second.width, decoded->second.height, srgb);
  }
  if (auto decoded = readyImages_.find(image); !texture && decoded != readyImages_.end()) {
    DecodedImage& ready = decoded->second;
    if (--readyImageUses_[image] > 0) {
      texture = Texture::FromPixels(ready.pixels.data(), ready.width, ready.height, srgb);
    } else {
      texture = Texture::FromPixels(std::move(ready.pixels), ready.width, ready.height, srgb);
      readyImages_.erase(decoded);
    }
  }
  if (!texture) {
    // Buffer view, data URI or file: a data URI is decoded here, not taken for a file name.
    std::vector<uint8_t> bytes;
    const gltf::Image& source = data_.images[image];
    const bool file = !source.uri.empty() && !gltf::IsDataUri(source.uri);
    const std::string name = file                   ? gltf::DecodeUri(source.uri)
                             : !source.name.empty() ? source.name
                                                    : "image " + std::to_string(image);
    if (gltf::ImageBytes(data_, image, bytes)) {
      texture = Texture::FromMemory(bytes.data(), bytes.size(), srgb, name);
    } else if (gltf::IsDataUri(source.uri)) {
      Log(kLogWarn, "Could not decode image: invalid data URI in image %d", image);
    } else if (file && !source.file.empty()) {  // without a file the URI was refused and logged
      // A folder or a device by that name is there, not missing: say what it is instead.
      std::error_code ignored;
      const auto status = std::filesystem::status(source.file, ignored);
      if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        Log(kLogWarn, "Texture file is not a regular file: %s", name.c_str());
      else
        Log(kLogWarn, "Missing texture file: %s", name.c_str());
    }
  }
  textureCache_.emplace(key, texture);
  return texture;
}

}  // namespace qv
