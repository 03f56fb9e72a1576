#pragma once
// The inside of Navigation: the Recast/Detour objects and the objects the tile cache needs from
// us (allocator, compressor, mesh-process callback), the moving and carved obstacles. Only sim/,
// its tests and the benchmark include this.
#include <recastnavigation/DetourCrowd.h>
#include <recastnavigation/DetourNavMesh.h>
#include <recastnavigation/DetourNavMeshBuilder.h>
#include <recastnavigation/DetourNavMeshQuery.h>
#include <recastnavigation/DetourTileCache.h>
#include <recastnavigation/DetourTileCacheBuilder.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "scene/Aabb.h"
#include "scene/Entity.h"
#include "sim/Navigation.h"

namespace qv {

static_assert(sizeof(dtPolyRef) == 4, "the navigation packs tile and polygon numbers into 32-bit references");

// Areas and polygon flags. Area 63 is Recast's walkable area, 1 to 62 belong to moving
// obstacles, 0 is not walkable. Both filters include kNavFlagWalk and exclude kNavFlagClosed.
inline constexpr unsigned char kNavWalkableArea = 63;
inline constexpr int kNavObstacleAreas = 62;
inline constexpr unsigned short kNavFlagWalk = 1;
inline constexpr unsigned short kNavFlagClosed = 2;

/// The build's Recast settings: cell sizes in metres, the rest in cells where Recast counts cells.
struct NavBuildSettings {
  static constexpr float kCellSize = 0.2f;
  static constexpr float kCellHeight = 0.1f;
  static constexpr float kAgentHeight = 1.8f;
  static constexpr float kAgentRadius = 0.35f;
  static constexpr float kAgentClimb = 0.45f;
  static constexpr float kSlopeDegrees = 45.0f;
  static constexpr int kWalkableHeight = 18;  // ceil(1.8 / 0.1)
  static constexpr int kWalkableClimb = 4;    // floor(0.45 / 0.1)
  static constexpr int kWalkableRadius = 2;   // ceil(0.35 / 0.2)
  static constexpr int kTileSize = 48;
  static constexpr int kBorder = kWalkableRadius + 3;
  static constexpr int kTileCells = kTileSize + 2 * kBorder;  // heightfield side per tile
  static constexpr float kTileMetres = kTileSize * kCellSize;
  static constexpr float kBorderMetres = kBorder * kCellSize;
  static constexpr int kMaxEdgeLength = 60;
  static constexpr float kMaxSimplificationError = 1.3f;
  static constexpr int kMinRegionArea = 64;
  static constexpr int kMergeRegionArea = 400;
  static constexpr int kMaxVertsPerPoly = 6;
  static constexpr int kMaxLayersPerTile = 8;
  /// Tile references and polygon numbers share 22 bits of the 32-bit polygon reference.
  static constexpr int kMaxTileBits = 14;
  static constexpr int kTileAndPolyBits = 22;
};

/// For each tile of a tw x th grid whose origin is levelMin (row by row), the numbers of the
/// triangles whose x and z range, grown by the tile border, reaches into it, in triangle order.
/// Runs of the triangles are binned on `pool`; the lists do not depend on it.
std::vector<std::vector<int>> BinTrianglesIntoTiles(const std::vector<float>& vertices,
                                                    const std::vector<int>& triangles, const float levelMin[3], int tw,
                                                    int th, WorkerPool& pool);

/// The tile cache's temporary memory: one 32 MiB buffer handed out in 16-byte steps and rewound
/// by reset; nothing is freed piecemeal.
class LinearAllocator final : public dtTileCacheAlloc {
 public:
  static constexpr std::size_t kCapacity = 32u << 20;
  static constexpr std::size_t kStep = 16;

  /// Allocates the buffer, aligned to 32 bytes and zero-filled. The zeros come from calloc, so
  /// the pages become resident only as tiles use them.
  LinearAllocator();
  ~LinearAllocator() override;
  LinearAllocator(const LinearAllocator&) = delete;
  LinearAllocator& operator=(const LinearAllocator&) = delete;

  void reset() override { top_ = 0; }
  /// The next `size` bytes rounded up to kStep, or null (nothing changes) when they do not fit.
  void* alloc(std::size_t size) override;
  void free(void*) override {}

  /// Bytes handed out since the last reset.
  std::size_t Top() const { return top_; }

 private:
  void* block_ = nullptr;  // what calloc returned: buffer_ rounded up to 32 bytes lies inside it
  unsigned char* buffer_ = nullptr;
  std::size_t capacity_ = 0;  // 0 when the buffer could not be allocated
  std::size_t top_ = 0;
};

/// Stores tile layers raw, so rebuilding a tile after an obstacle change costs no decompression.
class PassThroughCompressor final : public dtTileCacheCompressor {
 public:
  int maxCompressedSize(int bufferSize) override { return bufferSize; }
  /// Copies the source; fails, writing nothing, when the destination is smaller.
  dtStatus compress(const unsigned char* source, int sourceSize, unsigned char* destination, int destinationCapacity,
                    int* outSize) override;
  dtStatus decompress(const unsigned char* source, int sourceSize, unsigned char* destination, int destinationCapacity,
                      int* outSize) override;
};

/// A body whose area of the navigation mesh closes while it stands where it stood at the build
/// (a door in its doorway, a lift at its landing).
struct MovingObstacle {
  Entity entity = kNullEntity;
  /// 1 to 62; the 63rd obstacle shares area 1 with the first.
  unsigned char area = 0;
  /// Bounds of the body's meshes in its own space.
  Aabb localBox{glm::vec3(0.0f), glm::vec3(0.0f)};
  /// The local box's corners at the build, in world space.
  Aabb restBox{glm::vec3(0.0f), glm::vec3(0.0f)};
  /// Navigation-mesh polygons carrying the area.
  int polygons = 0;
  bool closed = false;
};

/// A resting dynamic body carved into the tile cache.
struct CarvedObstacle {
  dtObstacleRef obstacle = 0;
  /// Centre of the body's world box when it was carved.
  glm::vec3 centre{0.0f};
};

struct Navigation::Impl final : dtTileCacheMeshProcess {
  ~Impl() override;
  /// Destroys the library objects, forgets the carved obstacles and opens every area; the
  /// moving-obstacle list stays.
  void Reset();
  /// The tile cache's callback for every tile it builds: walkable polygons get kNavFlagWalk,
  /// those of a closed area kNavFlagWalk | kNavFlagClosed. Marks the mesh dirty.
  void process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) override;
  /// process without marking the mesh dirty: safe from several threads at once.
  void FlagPolygons(const dtNavMeshCreateParams& params, const unsigned char* polyAreas,
                    unsigned short* polyFlags) const;
  /// Sets the flags of every polygon of the area.
  void SetAreaFlags(unsigned char area, unsigned short flags);

  // Members, in order.
  dtNavMesh* navMesh = nullptr;
  dtNavMeshQuery* query = nullptr;
  dtCrowd* crowd = nullptr;
  dtTileCache* tileCache = nullptr;
  dtQueryFilter filter;
  PassThroughCompressor compressor;
  LinearAllocator allocator;
  std::array<bool, 64> closedAreas{};
  /// The tile cache rebuilt a tile since the debug lines were last rebuilt.
  bool meshDirty = false;
  std::vector<MovingObstacle> movingObstacles;
  std::unordered_map<Entity, CarvedObstacle> carvedObstacles;
};

}  // namespace qv
