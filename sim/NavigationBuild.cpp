// Building the navigation at level start: walkable input, moving-obstacle areas, tile layers in
// the tile cache, the navigation mesh, query and crowd; and the library objects the tile cache
// calls back into.
#include <recastnavigation/Recast.h>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/gtc/matrix_access.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>
#include <unordered_set>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/Finite.h"
#include "sim/NavigationImpl.h"

namespace qv {

namespace {

using S = NavBuildSettings;

/// The level's walkable triangles: one shared vertex list, three indices per triangle.
struct WalkableInput {
  std::vector<float> vertices;
  std::vector<int> triangles;
  int VertexCount() const { return static_cast<int>(vertices.size() / 3); }
  int TriangleCount() const { return static_cast<int>(triangles.size() / 3); }
};

/// One mesh through a world matrix: the walkable input's vertices and triangles it gives. A vertex
/// that is not finite, and every triangle that uses it or names an index past the mesh's
/// vertices, is left out: NaN would reach Recast's grid size as an undefined float-to-int
/// conversion. A mirroring matrix flips the winding back. With `vertexOut` and `triangleOut` it
/// writes them there, numbering the vertices from `base`; without, it only counts them.
struct MeshShare {
  int vertices = 0;
  int triangles = 0;
};
MeshShare TransformMesh(const Mesh& mesh, const glm::mat4& world, int base, float* vertexOut, int* triangleOut) {
  MeshShare share;
  if (!IsFinite(world)) return share;
  const auto& vertices = mesh.Vertices();
  const auto& indices = mesh.Indices();
  std::vector<int> remap(vertices.size(), -1);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const glm::vec3 p(world * glm::vec4(vertices[i].position, 1.0f));
    if (!IsFinite(p)) continue;
    if (vertexOut) std::copy(&p.x, &p.x + 3, vertexOut + 3 * share.vertices);
    remap[i] = base + share.vertices++;
  }
  const bool mirrored = glm::determinant(glm::mat3(world)) < 0.0f;
  for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
    int corner[3];
    bool usable = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t index = indices[t + k];
      corner[k] = index < remap.size() ? remap[index] : -1;
      usable = usable && corner[k] >= 0;
    }
    if (!usable) continue;
    if (mirrored) std::swap(corner[1], corner[2]);
    if (triangleOut) std::copy(corner, corner + 3, triangleOut + 3 * share.triangles);
    ++share.triangles;
  }
  return share;
}

/// A mesh part of the walkable input and the world matrix it is placed by.
struct WalkablePart {
  const Mesh* mesh;
  const glm::mat4* world;
};

/// The parts' vertices and triangles, in part order, as appending them one by one gives them:
/// the parts are counted on the worker pool, then written there, each at its place. False when
/// memory ran out.
bool GatherWalkableInput(const std::vector<WalkablePart>& parts, WorkerPool& pool, WalkableInput& input) {
  std::vector<MeshShare> shares(parts.size());
  std::atomic<bool> failed{false};
  auto each = [&](auto&& fn) {
    pool.ParallelFor(parts.size(), 1, [&](std::size_t begin, std::size_t end) {
      try {
        for (std::size_t i = begin; i < end; ++i) fn(i);
      } catch (const std::exception&) {  // out of memory for a part's vertex numbering
        failed = true;
      }
    });
  };
  each([&](std::size_t i) { shares[i] = TransformMesh(*parts[i].mesh, *parts[i].world, 0, nullptr, nullptr); });
  if (failed) return false;
  std::vector<MeshShare> starts(parts.size());
  MeshShare total;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    starts[i] = total;
    total.vertices += shares[i].vertices;
    total.triangles += shares[i].triangles;
  }
  input.vertices.resize(3 * static_cast<std::size_t>(total.vertices));
  input.triangles.resize(3 * static_cast<std::size_t>(total.triangles));
  each([&](std::size_t i) {
    TransformMesh(*parts[i].mesh, *parts[i].world, starts[i].vertices, input.vertices.data() + 3 * starts[i].vertices,
                  input.triangles.data() + 3 * starts[i].triangles);
  });
  return !failed;
}

/// True when the entity or one of its first 63 ancestors has a script or is animated.
bool HasScriptedAncestor(const Scene& scene, const std::unordered_set<Entity>& animated, Entity entity) {
  const Registry& registry = scene.registry;
  for (int examined = 0; examined < 64; ++examined) {
    if (registry.AllOf<Script>(entity) || animated.count(entity)) return true;
    const Parent* parent = registry.TryGet<Parent>(entity);
    if (!parent || !registry.Valid(parent->entity)) return false;
    entity = parent->entity;
  }
  return false;
}

/// Owners of Recast's per-tile objects, freed with the tile however its build ends.
struct RecastFree {
  void operator()(rcHeightfield* p) const { rcFreeHeightField(p); }
  void operator()(rcCompactHeightfield* p) const { rcFreeCompactHeightfield(p); }
  void operator()(rcHeightfieldLayerSet* p) const { rcFreeHeightfieldLayerSet(p); }
};
template <class T>
using RecastPtr = std::unique_ptr<T, RecastFree>;

/// What every tile shares.
struct TileJob {
  const WalkableInput& input;
  const std::vector<MovingObstacle>& obstacles;
  PassThroughCompressor& compressor;
  float levelMin[3];
  float levelMax[3];
};

/// One tile's layers as the tile cache takes them: blocks from dtAlloc, in layer order.
struct TileLayerData {
  std::vector<std::pair<unsigned char*, int>> layers;
  TileLayerData() = default;
  TileLayerData(TileLayerData&& other) noexcept : layers(std::move(other.layers)) {}
  TileLayerData& operator=(TileLayerData&&) = delete;
  ~TileLayerData() { Clear(); }
  void Clear() {
    for (auto& [data, size] : layers) dtFree(data);
    layers.clear();
  }
};

/// Rasterises one tile's triangles, filters them, marks the obstacle areas and builds the tile's
/// layers; a failing Recast step gives none. Touches only its own tile's data, so tiles are built
/// at the same time on several threads.
void BuildTileLayers(const TileJob& job, const std::vector<int>& triangleNumbers, int tx, int ty, TileLayerData& out) {
  rcContext context(false);
  float bmin[3] = {job.levelMin[0] + tx * S::kTileMetres - S::kBorderMetres, job.levelMin[1],
                   job.levelMin[2] + ty * S::kTileMetres - S::kBorderMetres};
  float bmax[3] = {job.levelMin[0] + (tx + 1) * S::kTileMetres + S::kBorderMetres, job.levelMax[1],
                   job.levelMin[2] + (ty + 1) * S::kTileMetres + S::kBorderMetres};

  RecastPtr<rcHeightfield> solid(rcAllocHeightfield());
  if (!solid ||
      !rcCreateHeightfield(&context, *solid, S::kTileCells, S::kTileCells, bmin, bmax, S::kCellSize, S::kCellHeight))
    return;
  std::vector<int> triangles;
  triangles.reserve(triangleNumbers.size() * 3);
  for (int t : triangleNumbers)
    triangles.insert(triangles.end(), job.input.triangles.begin() + 3 * t, job.input.triangles.begin() + 3 * t + 3);
  const int count = static_cast<int>(triangleNumbers.size());
  std::vector<unsigned char> areas(triangleNumbers.size(), 0);
  rcMarkWalkableTriangles(&context, S::kSlopeDegrees, job.input.vertices.data(), job.input.VertexCount(),
                          triangles.data(), count, areas.data());
  if (!rcRasterizeTriangles(&context, job.input.vertices.data(), job.input.VertexCount(), triangles.data(),
                            areas.data(), count, *solid, S::kWalkableClimb))
    return;
  rcFilterLowHangingWalkableObstacles(&context, S::kWalkableClimb, *solid);
  rcFilterLedgeSpans(&context, S::kWalkableHeight, S::kWalkableClimb, *solid);
  rcFilterWalkableLowHeightSpans(&context, S::kWalkableHeight, *solid);

  RecastPtr<rcCompactHeightfield> compact(rcAllocCompactHeightfield());
  if (!compact || !rcBuildCompactHeightfield(&context, S::kWalkableHeight, S::kWalkableClimb, *solid, *compact)) return;
  solid.reset();
  if (!rcErodeWalkableArea(&context, S::kWalkableRadius, *compact)) return;

  // Each moving obstacle's rest footprint grown by the agent radius, from 1 m below its lowest
  // point to a climb and a cell above it: the floor under a door, not the door.
  for (const MovingObstacle& obstacle : job.obstacles) {
    const Aabb& rest = obstacle.restBox;
    const float lo[3] = {rest.min.x - S::kAgentRadius, rest.min.y - 1.0f, rest.min.z - S::kAgentRadius};
    const float hi[3] = {rest.max.x + S::kAgentRadius, rest.min.y + S::kAgentClimb + S::kCellHeight,
                         rest.max.z + S::kAgentRadius};
    rcMarkBoxArea(&context, lo, hi, obstacle.area, *compact);
  }

  RecastPtr<rcHeightfieldLayerSet> layers(rcAllocHeightfieldLayerSet());
  if (!layers || !rcBuildHeightfieldLayers(&context, *compact, S::kBorder, S::kWalkableHeight, *layers)) return;

  for (int i = 0; i < std::min(layers->nlayers, S::kMaxLayersPerTile); ++i) {
    const rcHeightfieldLayer& layer = layers->layers[i];
    // Zeroed whole: the header is copied into the layer with its padding, and the layer's bytes
    // must not depend on what the stack held.
    dtTileCacheLayerHeader header;
    std::memset(&header, 0, sizeof(header));
    header.magic = DT_TILECACHE_MAGIC;
    header.version = DT_TILECACHE_VERSION;
    header.tx = tx;
    header.ty = ty;
    header.tlayer = i;
    std::memcpy(header.bmin, layer.bmin, sizeof(header.bmin));
    std::memcpy(header.bmax, layer.bmax, sizeof(header.bmax));
    header.hmin = static_cast<unsigned short>(layer.hmin);
    header.hmax = static_cast<unsigned short>(layer.hmax);
    header.width = static_cast<unsigned char>(layer.width);
    header.height = static_cast<unsigned char>(layer.height);
    header.minx = static_cast<unsigned char>(layer.minx);
    header.maxx = static_cast<unsigned char>(layer.maxx);
    header.miny = static_cast<unsigned char>(layer.miny);
    header.maxy = static_cast<unsigned char>(layer.maxy);
    unsigned char* data = nullptr;
    int size = 0;
    if (dtStatusFailed(
            dtBuildTileCacheLayer(&job.compressor, &header, layer.heights, layer.areas, layer.cons, &data, &size)))
      continue;
    out.layers.emplace_back(data, size);
  }
}

/// One tile-cache layer's navigation-mesh tile, made apart from the navigation mesh.
struct LayerMesh {
  dtStatus status = DT_FAILURE;
  unsigned char* data = nullptr;  // from dtAlloc; null for a layer without polygons
  int size = 0;
};

/// What the tile cache's buildNavMeshTile makes of one layer, up to (not including) adding it to
/// the navigation mesh, with scratch memory of the caller's: so layers are made on several
/// threads at once. The cache holds no obstacles at the build, so none are marked.
void MakeLayerMesh(const Navigation::Impl& impl, dtCompressedTileRef ref, LinearAllocator& scratch, LayerMesh& out) {
  const dtTileCache& cache = *impl.tileCache;
  const dtCompressedTile* tile = cache.getTileByRef(ref);
  if (!tile || !tile->header) {
    out.status = DT_FAILURE | DT_INVALID_PARAM;
    return;
  }
  const dtTileCacheParams& params = *cache.getParams();
  const int walkableClimbVx = static_cast<int>(params.walkableClimb / params.ch);
  scratch.reset();
  PassThroughCompressor compressor;
  dtTileCacheLayer* layer = nullptr;
  dtTileCacheContourSet* contours = nullptr;
  dtTileCachePolyMesh* polyMesh = nullptr;
  auto build = [&]() -> dtStatus {
    dtStatus status = dtDecompressTileCacheLayer(&scratch, &compressor, tile->data, tile->dataSize, &layer);
    if (dtStatusFailed(status)) return status;
    status = dtBuildTileCacheRegions(&scratch, *layer, walkableClimbVx);
    if (dtStatusFailed(status)) return status;
    contours = dtAllocTileCacheContourSet(&scratch);
    if (!contours) return DT_FAILURE | DT_OUT_OF_MEMORY;
    status = dtBuildTileCacheContours(&scratch, *layer, walkableClimbVx, params.maxSimplificationError, *contours);
    if (dtStatusFailed(status)) return status;
    polyMesh = dtAllocTileCachePolyMesh(&scratch);
    if (!polyMesh) return DT_FAILURE | DT_OUT_OF_MEMORY;
    status = dtBuildTileCachePolyMesh(&scratch, *contours, *polyMesh);
    if (dtStatusFailed(status) || polyMesh->npolys == 0) return status;

    dtNavMeshCreateParams create{};
    create.verts = polyMesh->verts;
    create.vertCount = polyMesh->nverts;
    create.polys = polyMesh->polys;
    create.polyAreas = polyMesh->areas;
    create.polyFlags = polyMesh->flags;
    create.polyCount = polyMesh->npolys;
    create.nvp = DT_VERTS_PER_POLYGON;
    create.walkableHeight = params.walkableHeight;
    create.walkableRadius = params.walkableRadius;
    create.walkableClimb = params.walkableClimb;
    create.tileX = tile->header->tx;
    create.tileY = tile->header->ty;
    create.tileLayer = tile->header->tlayer;
    create.cs = params.cs;
    create.ch = params.ch;
    create.buildBvTree = false;
    std::copy(tile->header->bmin, tile->header->bmin + 3, create.bmin);
    std::copy(tile->header->bmax, tile->header->bmax + 3, create.bmax);
    impl.FlagPolygons(create, polyMesh->areas, polyMesh->flags);
    if (!dtCreateNavMeshData(&create, &out.data, &out.size)) return DT_FAILURE;
    return DT_SUCCESS;
  };
  out.status = build();
  dtFreeTileCachePolyMesh(&scratch, polyMesh);
  dtFreeTileCacheContourSet(&scratch, contours);
  dtFreeTileCacheLayer(&scratch, layer);
}

/// The navigation-mesh tiles of every layer in the tile cache. Layers are made on the worker
/// pool and added in the order buildNavMeshTilesAt adds them, grid cell by grid cell, so tile
/// and polygon references are those of a build one layer at a time; a failing layer leaves out
/// the rest of its cell, as buildNavMeshTilesAt does.
void BuildNavMeshTiles(Navigation::Impl& impl, int tw, int th, WorkerPool& pool) {
  std::vector<dtCompressedTileRef> refs;
  std::vector<std::size_t> cellStart;  // where each grid cell's layers begin in refs
  dtCompressedTileRef cell[S::kMaxLayersPerTile];
  for (int ty = 0; ty < th; ++ty)
    for (int tx = 0; tx < tw; ++tx) {
      cellStart.push_back(refs.size());
      const int n = impl.tileCache->getTilesAt(tx, ty, cell, S::kMaxLayersPerTile);
      refs.insert(refs.end(), cell, cell + n);
    }
  cellStart.push_back(refs.size());

  std::vector<LayerMesh> meshes(refs.size());
  pool.ParallelFor(refs.size(), 1, [&](std::size_t begin, std::size_t end) {
    LinearAllocator scratch;  // calloc'd: only the pages a layer uses become resident
    for (std::size_t i = begin; i < end; ++i) {
      try {
        MakeLayerMesh(impl, refs[i], scratch, meshes[i]);
      } catch (const std::exception&) {  // out of memory: the layer fails like a failing Detour step
        meshes[i] = LayerMesh{};
      }
    }
  });

  for (std::size_t c = 0; c + 1 < cellStart.size(); ++c) {
    bool failed = false;
    for (std::size_t i = cellStart[c]; i < cellStart[c + 1]; ++i) {
      LayerMesh& mesh = meshes[i];
      if (!failed && dtStatusFailed(mesh.status)) failed = true;
      if (failed || !mesh.data) {
        dtFree(mesh.data);
        continue;
      }
      if (dtStatusFailed(impl.navMesh->addTile(mesh.data, mesh.size, DT_TILE_FREE_DATA, 0, nullptr))) {
        dtFree(mesh.data);
        failed = true;
      }
    }
  }
}

}  // namespace

std::vector<std::vector<int>> BinTrianglesIntoTiles(const std::vector<float>& vertices,
                                                    const std::vector<int>& triangles, const float levelMin[3], int tw,
                                                    int th, WorkerPool& pool) {
  const std::size_t tileCount = static_cast<std::size_t>(tw) * th;
  const std::size_t triangleCount = triangles.size() / 3;
  auto range = [](float lo, float hi, float origin, int count) {
    const int first = std::max(0, static_cast<int>(std::floor((lo - S::kBorderMetres - origin) / S::kTileMetres)));
    const int last =
        std::min(count - 1, static_cast<int>(std::floor((hi + S::kBorderMetres - origin) / S::kTileMetres)));
    return std::pair{first, last};
  };
  // Calls visit(tile) for each tile triangle t reaches.
  auto eachTile = [&](std::size_t t, auto&& visit) {
    const float* v[3];
    for (int k = 0; k < 3; ++k) v[k] = &vertices[3 * static_cast<std::size_t>(triangles[3 * t + k])];
    const auto [x0, x1] =
        range(std::min({v[0][0], v[1][0], v[2][0]}), std::max({v[0][0], v[1][0], v[2][0]}), levelMin[0], tw);
    const auto [z0, z1] =
        range(std::min({v[0][2], v[1][2], v[2][2]}), std::max({v[0][2], v[1][2], v[2][2]}), levelMin[2], th);
    for (int z = z0; z <= z1; ++z)
      for (int x = x0; x <= x1; ++x) visit(static_cast<std::size_t>(z) * tw + x);
  };
  // Runs of consecutive triangles, binned on the worker pool: each run counts its triangles per
  // tile, the counts give every run its place in each tile's list, and each run writes there, so
  // every list is in triangle order, as one pass over the triangles gives it.
  const std::size_t runs = std::max<std::size_t>(1, std::min(triangleCount, 4 * (pool.WorkerCount() + 1)));
  const std::size_t runLength = (triangleCount + runs - 1) / std::max<std::size_t>(runs, 1);
  std::vector<std::vector<int>> counts(runs, std::vector<int>(tileCount, 0));
  pool.ParallelFor(runs, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r)
      for (std::size_t t = r * runLength; t < std::min(triangleCount, (r + 1) * runLength); ++t)
        eachTile(t, [&](std::size_t tile) { ++counts[r][tile]; });
  });
  std::vector<std::vector<int>> tiles(tileCount);
  for (std::size_t tile = 0; tile < tileCount; ++tile) {
    int total = 0;
    for (std::vector<int>& run : counts) total += std::exchange(run[tile], total);
    tiles[tile].resize(static_cast<std::size_t>(total));
  }
  pool.ParallelFor(runs, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r)
      for (std::size_t t = r * runLength; t < std::min(triangleCount, (r + 1) * runLength); ++t)
        eachTile(t, [&](std::size_t tile) {
          tiles[tile][static_cast<std::size_t>(counts[r][tile]++)] = static_cast<int>(t);
        });
  });
  return tiles;
}

// --- Library objects ---------------------------------------------------------------------------

LinearAllocator::LinearAllocator() {
  // Zeroed by calloc rather than by writing every byte: a block this large comes straight from
  // the system already zero, and untouched pages take no memory.
  constexpr std::size_t kAlign = 32;
  block_ = std::calloc(kCapacity + kAlign, 1);
  if (block_) {
    const auto address = reinterpret_cast<std::uintptr_t>(block_);
    buffer_ = static_cast<unsigned char*>(block_) + ((kAlign - address % kAlign) % kAlign);
    capacity_ = kCapacity;
  }
}

LinearAllocator::~LinearAllocator() { std::free(block_); }

void* LinearAllocator::alloc(std::size_t size) {
  // Compared with the room left, so neither the rounding nor top + n can wrap.
  if (size > SIZE_MAX - (kStep - 1)) return nullptr;
  const std::size_t rounded = (size + kStep - 1) & ~(kStep - 1);
  if (rounded > capacity_ - top_) return nullptr;
  void* block = buffer_ + top_;
  top_ += rounded;
  return block;
}

namespace {
dtStatus CopyLayer(const unsigned char* source, int sourceSize, unsigned char* destination, int destinationCapacity,
                   int* outSize) {
  if (sourceSize < 0 || destinationCapacity < sourceSize) return DT_FAILURE | DT_BUFFER_TOO_SMALL;
  if (sourceSize > 0) std::memcpy(destination, source, static_cast<std::size_t>(sourceSize));
  *outSize = sourceSize;
  return DT_SUCCESS;
}
}  // namespace

dtStatus PassThroughCompressor::compress(const unsigned char* source, int sourceSize, unsigned char* destination,
                                         int destinationCapacity, int* outSize) {
  return CopyLayer(source, sourceSize, destination, destinationCapacity, outSize);
}

dtStatus PassThroughCompressor::decompress(const unsigned char* source, int sourceSize, unsigned char* destination,
                                           int destinationCapacity, int* outSize) {
  return CopyLayer(source, sourceSize, destination, destinationCapacity, outSize);
}

Navigation::Impl::~Impl() { Reset(); }

void Navigation::Impl::Reset() {
  if (crowd) dtFreeCrowd(crowd);
  if (query) dtFreeNavMeshQuery(query);
  if (tileCache) dtFreeTileCache(tileCache);
  if (navMesh) dtFreeNavMesh(navMesh);
  crowd = nullptr;
  query = nullptr;
  tileCache = nullptr;
  navMesh = nullptr;
  carvedObstacles.clear();
  closedAreas.fill(false);
}

void Navigation::Impl::process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) {
  FlagPolygons(*params, polyAreas, polyFlags);
  meshDirty = true;
}

void Navigation::Impl::FlagPolygons(const dtNavMeshCreateParams& params, const unsigned char* polyAreas,
                                    unsigned short* polyFlags) const {
  for (int i = 0; i < params.polyCount; ++i) {
    const unsigned char area = polyAreas[i];
    if (area == 0) continue;
    polyFlags[i] = area < closedAreas.size() && closedAreas[area] ? (kNavFlagWalk | kNavFlagClosed) : kNavFlagWalk;
  }
}

void Navigation::Impl::SetAreaFlags(unsigned char area, unsigned short flags) {
  if (!navMesh) return;
  const dtNavMesh& mesh = *navMesh;
  for (int i = 0; i < mesh.getMaxTiles(); ++i) {
    const dtMeshTile* tile = mesh.getTile(i);
    if (!tile || !tile->header) continue;
    const dtPolyRef base = mesh.getPolyRefBase(tile);
    for (int j = 0; j < tile->header->polyCount; ++j)
      if (tile->polys[j].getArea() == area) navMesh->setPolyFlags(base | static_cast<dtPolyRef>(j), flags);
  }
}

// --- Navigation --------------------------------------------------------------------------------

Navigation::Navigation() : impl_(std::make_unique<Impl>()) {}

Navigation::~Navigation() = default;

bool Navigation::HasNavmesh() const { return impl_->navMesh && impl_->query; }

void Navigation::Clear() {
  impl_->Reset();
  impl_->movingObstacles.clear();
  debugLines.clear();
  polygonCount = 0;
}

void Navigation::RebuildDebugLines() {
  debugLines.clear();
  polygonCount = 0;
  for (MovingObstacle& obstacle : impl_->movingObstacles) obstacle.polygons = 0;
  if (!impl_->navMesh) return;
  const dtNavMesh& mesh = *impl_->navMesh;
  for (int i = 0; i < mesh.getMaxTiles(); ++i) {
    const dtMeshTile* tile = mesh.getTile(i);
    if (!tile || !tile->header) continue;
    const dtPolyRef base = mesh.getPolyRefBase(tile);
    for (int j = 0; j < tile->header->polyCount; ++j) {
      const dtPoly& poly = tile->polys[j];
      if (poly.getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
      ++polygonCount;
      if (poly.getArea() != kNavWalkableArea) {
        for (MovingObstacle& obstacle : impl_->movingObstacles)
          if (obstacle.area == poly.getArea()) ++obstacle.polygons;
      }
      const std::uint64_t ref = base | static_cast<dtPolyRef>(j);
      for (int k = 0; k < poly.vertCount; ++k) {
        const float* a = &tile->verts[poly.verts[k] * 3];
        const float* b = &tile->verts[poly.verts[(k + 1) % poly.vertCount] * 3];
        debugLines.push_back({{a[0], a[1] + 0.05f, a[2]}, {b[0], b[1] + 0.05f, b[2]}, ref});
      }
    }
  }
}

bool Navigation::Build(Scene& scene) { return Build(scene, WorkerPool::Instance()); }

bool Navigation::Build(Scene& scene, WorkerPool& pool) {
  Clear();
  const auto start = std::chrono::steady_clock::now();
  Registry& registry = scene.registry;

  std::unordered_set<Entity> animated;
  for (const AnimationClip& clip : scene.clips)
    for (const AnimationChannel& channel : clip.channels) animated.insert(channel.target);

  // Walkable input: static, unscripted, unanimated bodies that are neither templates nor agents.
  std::vector<WalkablePart> parts;
  auto bodies = registry.View<PhysicsBody, MeshRenderer, WorldTransform>();
  for (Entity e : bodies) {
    const PhysicsBody& body = registry.Get<PhysicsBody>(e);
    if (body.type != BodyType::Static || body.navIgnore || registry.AnyOf<Template, NavAgent>(e) ||
        HasScriptedAncestor(scene, animated, e))
      continue;
    const glm::mat4& world = registry.Get<WorldTransform>(e).matrix;
    for (const MeshPart& part : registry.Get<MeshRenderer>(e).parts)
      if (part.mesh) parts.push_back({part.mesh.get(), &world});
  }
  WalkableInput input;
  if (!GatherWalkableInput(parts, pool, input)) {
    Log(kLogWarn, "Navmesh: out of memory for the walkable geometry; navigation disabled");
    return false;
  }
  if (input.triangles.empty()) return false;

  // Moving obstacles: kinematic bodies, and static ones that a script or an animation may move.
  for (Entity e : bodies) {
    const PhysicsBody& body = registry.Get<PhysicsBody>(e);
    const bool kinematic = body.type == BodyType::Kinematic;
    if ((body.type != BodyType::Static && !kinematic) || registry.AnyOf<Template, NavAgent>(e)) continue;
    if (!kinematic && !HasScriptedAncestor(scene, animated, e)) continue;
    MovingObstacle obstacle;
    obstacle.entity = e;
    obstacle.area = static_cast<unsigned char>(impl_->movingObstacles.size() % kNavObstacleAreas + 1);
    obstacle.localBox = Aabb{};
    for (const MeshPart& part : registry.Get<MeshRenderer>(e).parts) {
      if (!part.mesh) continue;
      obstacle.localBox.Grow(part.mesh->BoundsMin());
      obstacle.localBox.Grow(part.mesh->BoundsMax());
    }
    if (obstacle.localBox.Empty()) continue;
    obstacle.restBox = obstacle.localBox.Transformed(registry.Get<WorldTransform>(e).matrix);
    impl_->movingObstacles.push_back(obstacle);
  }

  // The grid in double precision: a huge level must give the too-large warning, not an
  // overflowed (or undefined) conversion to int.
  float levelMin[3];
  float levelMax[3];
  rcCalcBounds(input.vertices.data(), input.VertexCount(), levelMin, levelMax);
  auto tilesAlong = [](float lo, float hi) {
    const double cells = std::floor((static_cast<double>(hi) - lo) / S::kCellSize + 0.5);
    return std::floor((cells + S::kTileSize - 1) / S::kTileSize);
  };
  const double tilesX = tilesAlong(levelMin[0], levelMax[0]);
  const double tilesZ = tilesAlong(levelMin[2], levelMax[2]);
  if (tilesX * tilesZ * S::kMaxLayersPerTile > (1 << S::kMaxTileBits)) {
    auto shown = [](double tiles) { return static_cast<int>(std::min<double>(tiles, INT_MAX)); };
    Log(kLogWarn, "Level too large for the navmesh (%d x %d tiles); navigation disabled", shown(tilesX), shown(tilesZ));
    return false;
  }
  const int tw = static_cast<int>(tilesX);
  const int th = static_cast<int>(tilesZ);
  const int maxLayers = tw * th * S::kMaxLayersPerTile;
  int tileBits = 0;
  while ((1 << tileBits) < maxLayers) ++tileBits;
  const int polyBits = S::kTileAndPolyBits - tileBits;

  dtTileCacheParams cacheParams{};
  std::copy(levelMin, levelMin + 3, cacheParams.orig);
  cacheParams.cs = S::kCellSize;
  cacheParams.ch = S::kCellHeight;
  cacheParams.width = S::kTileSize;
  cacheParams.height = S::kTileSize;
  cacheParams.walkableHeight = S::kAgentHeight;
  cacheParams.walkableRadius = S::kAgentRadius;
  cacheParams.walkableClimb = S::kAgentClimb;
  cacheParams.maxSimplificationError = S::kMaxSimplificationError;
  cacheParams.maxTiles = maxLayers;
  cacheParams.maxObstacles = kNavMaxObstacles;
  impl_->tileCache = dtAllocTileCache();
  if (!impl_->tileCache ||
      dtStatusFailed(impl_->tileCache->init(&cacheParams, &impl_->allocator, &impl_->compressor, impl_.get()))) {
    Clear();
    return false;
  }

  dtNavMeshParams meshParams{};
  std::copy(levelMin, levelMin + 3, meshParams.orig);
  meshParams.tileWidth = S::kTileMetres;
  meshParams.tileHeight = S::kTileMetres;
  meshParams.maxTiles = 1 << tileBits;
  meshParams.maxPolys = 1 << polyBits;
  impl_->navMesh = dtAllocNavMesh();
  if (!impl_->navMesh || dtStatusFailed(impl_->navMesh->init(&meshParams))) {
    Clear();
    return false;
  }

  const std::vector<std::vector<int>> tileTriangles =
      BinTrianglesIntoTiles(input.vertices, input.triangles, levelMin, tw, th, pool);

  TileJob tiles{input, impl_->movingObstacles, impl_->compressor, {}, {}};
  std::copy(levelMin, levelMin + 3, tiles.levelMin);
  std::copy(levelMax, levelMax + 3, tiles.levelMax);
  // Tiles are independent: their layers are built on the worker pool and added to the tile
  // cache here in tile order, so the cache and the navigation mesh are the same as when the
  // tiles are built one by one.
  std::vector<TileLayerData> tileLayers(tileTriangles.size());
  pool.ParallelFor(tileTriangles.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (tileTriangles[i].empty()) continue;
      try {
        BuildTileLayers(tiles, tileTriangles[i], static_cast<int>(i % tw), static_cast<int>(i / tw), tileLayers[i]);
      } catch (const std::exception&) {  // out of memory: the tile is left out, as a failing Recast step is
        tileLayers[i].Clear();
      }
    }
  });
  int layerTotal = 0;
  for (TileLayerData& tile : tileLayers) {
    for (auto& [data, size] : tile.layers) {
      if (dtStatusFailed(impl_->tileCache->addTile(data, size, DT_COMPRESSEDTILE_FREE_DATA, nullptr))) continue;
      data = nullptr;  // the tile cache owns it now
      ++layerTotal;
    }
  }
  BuildNavMeshTiles(*impl_, tw, th, pool);

  impl_->meshDirty = false;
  RebuildDebugLines();
  if (polygonCount == 0) {
    Log(kLogWarn, "Navmesh is empty (no walkable static geometry)");
    Clear();
    return false;
  }

  impl_->query = dtAllocNavMeshQuery();
  if (impl_->query) impl_->query->init(impl_->navMesh, 4096);
  impl_->crowd = dtAllocCrowd();
  if (impl_->crowd) impl_->crowd->init(kNavMaxAgents, kNavMaxAgentRadius, impl_->navMesh);
  for (dtQueryFilter* filter : {&impl_->filter, impl_->crowd ? impl_->crowd->getEditableFilter(0) : nullptr}) {
    if (!filter) continue;
    filter->setIncludeFlags(kNavFlagWalk);
    filter->setExcludeFlags(kNavFlagClosed);
  }

  auto& obstacles = impl_->movingObstacles;
  obstacles.erase(
      std::remove_if(obstacles.begin(), obstacles.end(), [](const MovingObstacle& o) { return o.polygons == 0; }),
      obstacles.end());
  UpdateObstacleAreas(scene, true);
  for (const MovingObstacle& obstacle : obstacles) {
    const NameComponent* name = registry.TryGet<NameComponent>(obstacle.entity);
    Log(kLogInfo, "  nav obstacle '%s': %d polygons, %s", name ? name->name.c_str() : "", obstacle.polygons,
        obstacle.closed ? "closed" : "open");
  }

  std::vector<Entity> agents;
  const Storage<NavAgent>& agentPool = registry.Pool<NavAgent>();
  for (std::size_t i = agentPool.Size(); i-- > 0;) {
    const Entity e = agentPool.At(i);
    if (!registry.AllOf<Template>(e)) agents.push_back(e);
  }
  for (Entity e : agents) AddAgent(scene, e);

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Log(kLogInfo,
      "Navmesh: %d polygons in %d tiles (%d layers) from %d triangles in %.0f ms, %zu agents, %zu moving obstacles",
      polygonCount, tw * th, layerTotal, input.TriangleCount(), ms, agents.size(), obstacles.size());
  return true;
}

}  // namespace qv
