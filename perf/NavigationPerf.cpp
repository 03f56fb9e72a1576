// The navigation's figures: Navigation::Build of a generated terrain of about 300,000 triangles
// over 30 x 30 tiles, beside Recast's own tiled build of the same triangles with the same settings
// (the practical limit; target: the build within 1.5 times it); Navigation::Update with 256
// agents walking (per frame); and one frame that re-carves a crate.
#include <benchmark/benchmark.h>

#include <recastnavigation/DetourNavMeshBuilder.h>
#include <recastnavigation/Recast.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/core/WorkerPool.h"
#include "render/GlObjects.h"
#include "render/core/Mesh.h"
#include "scene/Scene.h"
#include "sim/NavigationImpl.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

using S = NavBuildSettings;

/// Quads along each side of the terrain: 2 x 388^2 = 301,088 triangles.
constexpr int kQuads = 388;
/// Side of the terrain (m): 30 tiles of 9.6 m.
constexpr float kSide = 288.0f;

float Height(float x, float z) { return 0.6f * std::sin(0.11f * x) * std::cos(0.07f * z) + 0.3f * std::sin(0.23f * z); }

// Builds a grid whose neighbouring quads share vertices: 389 x 389 positions stored row by row
// along x, so the vertex at column x of row z has index z * (kQuads + 1) + x.
std::shared_ptr<Mesh> TerrainMesh() {
  std::vector<Vertex> vertices;
  vertices.reserve((kQuads + 1) * (kQuads + 1));
  const float step = kSide / kQuads;
  for (int z = 0; z <= kQuads; ++z)
    for (int x = 0; x <= kQuads; ++x) {
      Vertex v;
      v.position = {x * step, Height(x * step, z * step), z * step};
      vertices.push_back(v);
    }
  std::vector<uint32_t> indices;
  indices.reserve(6 * kQuads * kQuads);
  for (int z = 0; z < kQuads; ++z)
    for (int x = 0; x < kQuads; ++x) {
      // a and b lie on row z, c and d on the next row. For the first quad they are 0, 1, 389 and
      // 390.
      const uint32_t a = z * (kQuads + 1) + x, b = a + 1, c = a + kQuads + 1, d = c + 1;
      // Both triangles are wound so that their normals point up (+y). Recast takes the slope from
      // the winding, so the reverse order would make the ground unwalkable.
      indices.insert(indices.end(), {a, c, d, a, d, b});
    }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

void AddTerrain(Scene& scene, const std::shared_ptr<Mesh>& mesh) {
  const Entity ground = scene.CreateEntity("Terrain");
  scene.registry.Emplace<MeshRenderer>(ground).parts.push_back({mesh, nullptr});
  scene.registry.Emplace<PhysicsBody>(ground);
  scene.UpdateWorldTransforms();
}

/// Recast's plain tiled build of the same triangles: every tile rasterised, filtered, compacted,
/// eroded, split into regions, contoured, polygonised and turned into Detour tile data.
int RecastTiledBuild(const std::vector<float>& verts, const std::vector<int>& tris) {
  // Passing false turns off Recast's logging and timers, which would otherwise add to the measured
  // time.
  rcContext context(false);
  const int nv = static_cast<int>(verts.size() / 3), nt = static_cast<int>(tris.size() / 3);
  float bmin[3], bmax[3];
  rcCalcBounds(verts.data(), nv, bmin, bmax);
  int gw = 0, gh = 0;
  rcCalcGridSize(bmin, bmax, S::kCellSize, &gw, &gh);
  // Rounds up, so a partly filled last row or column still gets a tile: kTileSize + 1 cells make 2
  // tiles.
  const int tw = (gw + S::kTileSize - 1) / S::kTileSize, th = (gh + S::kTileSize - 1) / S::kTileSize;
  rcConfig cfg{};
  cfg.cs = S::kCellSize;
  cfg.ch = S::kCellHeight;
  cfg.walkableSlopeAngle = S::kSlopeDegrees;
  cfg.walkableHeight = S::kWalkableHeight;
  cfg.walkableClimb = S::kWalkableClimb;
  cfg.walkableRadius = S::kWalkableRadius;
  cfg.maxEdgeLen = S::kMaxEdgeLength;
  cfg.maxSimplificationError = S::kMaxSimplificationError;
  cfg.minRegionArea = S::kMinRegionArea;
  cfg.mergeRegionArea = S::kMergeRegionArea;
  cfg.maxVertsPerPoly = S::kMaxVertsPerPoly;
  cfg.tileSize = S::kTileSize;
  cfg.borderSize = S::kBorder;
  // The grid has to cover a tile plus its border on both sides, the same extent as tmin to tmax
  // below.
  cfg.width = cfg.height = S::kTileCells;
  // Triangles binned once into the tiles their padded box reaches, as the navigation does.
  const std::vector<std::vector<int>> binned = BinTrianglesIntoTiles(verts, tris, bmin, tw, th, WorkerPool::Instance());
  // Sized for the worst case, a tile that holds every triangle, and reused from tile to tile.
  std::vector<unsigned char> areas(static_cast<std::size_t>(nt));
  int polygons = 0;
  for (int ty = 0; ty < th; ++ty)
    for (int tx = 0; tx < tw; ++tx) {
      // The box reaches one border beyond the tile on each side in x and z, so that erosion and
      // regions at the tile's edge see the neighbouring ground. In y it spans the whole terrain.
      float tmin[3] = {bmin[0] + tx * S::kTileMetres - S::kBorderMetres, bmin[1],
                       bmin[2] + ty * S::kTileMetres - S::kBorderMetres};
      float tmax[3] = {bmin[0] + (tx + 1) * S::kTileMetres + S::kBorderMetres, bmax[1],
                       bmin[2] + (ty + 1) * S::kTileMetres + S::kBorderMetres};
      std::vector<int> tileTris;
      // Bins are stored row by row and hold triangle numbers; triangle 5 copies indices 15 to 17.
      // A triangle that reaches several padded boxes is copied for each of those tiles.
      for (int t : binned[static_cast<std::size_t>(ty) * tw + tx])
        tileTris.insert(tileTris.end(), tris.begin() + 3 * t, tris.begin() + 3 * t + 3);
      if (tileTris.empty()) continue;
      const int count = static_cast<int>(tileTris.size() / 3);
      rcHeightfield* hf = rcAllocHeightfield();
      rcCreateHeightfield(&context, *hf, cfg.width, cfg.height, tmin, tmax, cfg.cs, cfg.ch);
      // rcMarkWalkableTriangles writes just the walkable entries, so without this reset a steep
      // triangle would keep the mark left by the previous tile.
      std::fill(areas.begin(), areas.begin() + count, 0);
      rcMarkWalkableTriangles(&context, cfg.walkableSlopeAngle, verts.data(), nv, tileTris.data(), count, areas.data());
      rcRasterizeTriangles(&context, verts.data(), nv, tileTris.data(), areas.data(), count, *hf, cfg.walkableClimb);
      // This filter must run before the ledge filter, because it can make spans walkable again
      // that the ledge filter had ruled out.
      rcFilterLowHangingWalkableObstacles(&context, cfg.walkableClimb, *hf);
      rcFilterLedgeSpans(&context, cfg.walkableHeight, cfg.walkableClimb, *hf);
      rcFilterWalkableLowHeightSpans(&context, cfg.walkableHeight, *hf);
      rcCompactHeightfield* chf = rcAllocCompactHeightfield();
      rcBuildCompactHeightfield(&context, cfg.walkableHeight, cfg.walkableClimb, *hf, *chf);
      // The compact heightfield holds its own copy of the spans, so the solid one can go as soon
      // as it is built.
      rcFreeHeightField(hf);
      rcErodeWalkableArea(&context, cfg.walkableRadius, *chf);
      // rcBuildRegions grows its regions from this distance field, so it has to be computed after
      // the erosion and before the regions.
      rcBuildDistanceField(&context, *chf);
      rcBuildRegions(&context, *chf, cfg.borderSize, cfg.minRegionArea, cfg.mergeRegionArea);
      rcContourSet* cset = rcAllocContourSet();
      rcBuildContours(&context, *chf, cfg.maxSimplificationError, cfg.maxEdgeLen, *cset);
      rcPolyMesh* pmesh = rcAllocPolyMesh();
      rcBuildPolyMesh(&context, *cset, cfg.maxVertsPerPoly, *pmesh);
      // rcBuildPolyMesh leaves the flags at zero, and Detour's query filters reject polygons
      // without a flag.
      for (int i = 0; i < pmesh->npolys; ++i) pmesh->flags[i] = 1;
      // Zero-initialised, so there is no detail mesh and there are no off-mesh links; Detour then
      // triangulates the polygons itself.
      dtNavMeshCreateParams params{};
      params.verts = pmesh->verts;
      params.vertCount = pmesh->nverts;
      params.polys = pmesh->polys;
      params.polyAreas = pmesh->areas;
      params.polyFlags = pmesh->flags;
      params.polyCount = pmesh->npolys;
      params.nvp = pmesh->nvp;
      // Detour takes the agent's sizes in world units, whereas the rcConfig fields above count
      // height, climb and radius in cells.
      params.walkableHeight = S::kAgentHeight;
      params.walkableRadius = S::kAgentRadius;
      params.walkableClimb = S::kAgentClimb;
      params.tileX = tx;
      params.tileY = ty;
      rcVcopy(params.bmin, pmesh->bmin);
      rcVcopy(params.bmax, pmesh->bmax);
      params.cs = cfg.cs;
      params.ch = cfg.ch;
      params.buildBvTree = true;
      unsigned char* data = nullptr;
      int size = 0;
      // On success the caller owns the data. It is freed at once, since just the cost of making it
      // matters here. params points into pmesh, so the mesh must outlive this call.
      if (pmesh->npolys > 0 && dtCreateNavMeshData(&params, &data, &size)) dtFree(data);
      polygons += pmesh->npolys;
      rcFreePolyMesh(pmesh);
      rcFreeContourSet(cset);
      rcFreeCompactHeightfield(chf);
    }
  return polygons;
}

void BM_NavigationBuildTerrain(benchmark::State& state) {
  SetGlObjectsEnabled(false);
  const std::shared_ptr<Mesh> mesh = TerrainMesh();
  Scene scene;
  AddTerrain(scene, mesh);
  Navigation navigation;
  std::vector<float> verts;
  // Flattened before the timed loop into the plain float and int arrays Recast reads, so the
  // conversion counts towards neither build.
  for (const Vertex& v : mesh->Vertices()) verts.insert(verts.end(), {v.position.x, v.position.y, v.position.z});
  const std::vector<int> tris(mesh->Indices().begin(), mesh->Indices().end());
  double ours = 0.0, recast = 0.0;
  int runs = 0;
  // The benchmark's own time covers both builds, so separate clock readings split each iteration
  // into the navigation's part and Recast's.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool built = navigation.Build(scene);
    auto middle = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(RecastTiledBuild(verts, tris));
    auto end = std::chrono::steady_clock::now();
    if (!built) state.SkipWithError("the terrain built no navigation mesh");
    ours += std::chrono::duration<double, std::milli>(middle - start).count();
    recast += std::chrono::duration<double, std::milli>(end - middle).count();
    ++runs;
  }
  state.counters["triangles"] = static_cast<double>(tris.size() / 3);
  state.counters["polygons"] = navigation.polygonCount;
  state.counters["build_ms"] = ours / runs;
  state.counters["recast_ms"] = recast / runs;
  // A ratio of totals, equal to the ratio of the two means: 3000 ms against 2000 ms over two runs
  // gives 1.5.
  state.counters["build_vs_recast"] = ours / recast;
}
BENCHMARK(BM_NavigationBuildTerrain)->Iterations(2)->Unit(benchmark::kMillisecond);

/// A 60 m floor with 256 agents crossing it in both directions, and a crate.
struct CrowdLevel {
  // Members are destroyed in reverse order, so navigation and physics go before the scene they
  // were started on.
  Scene scene;
  PhysicsWorld physics;
  Navigation navigation;
  Entity crate = kNullEntity;

  CrowdLevel() {
    SetGlObjectsEnabled(false);
    // The box is 0.5 m thick either way from its centre, so its top lies at y = 0, where the
    // agents start and the crate rests.
    const Entity floor = scene.CreateEntity("Floor", Transform{{0, -0.5f, 0}});
    scene.registry.Emplace<MeshRenderer>(floor).parts.push_back({Mesh::MakeBox({30, 0.5f, 30}, 1.0f), nullptr});
    scene.registry.Emplace<PhysicsBody>(floor);
    crate = scene.CreateEntity("Crate", Transform{{0, 0.5f, 0}});
    scene.registry.Emplace<MeshRenderer>(crate).parts.push_back({Mesh::MakeBox(glm::vec3(0.5f), 1.0f), nullptr});
    scene.registry.Emplace<PhysicsBody>(crate).type = BodyType::Dynamic;
    for (int i = 0; i < kNavMaxAgents; ++i) {
      // Agents stand in rows of 16, 3.4 m apart, from -26 to 25 along x. Agent 17 is in column 1
      // of row 1, at (-22.6, 0, -22.6).
      const Entity e = scene.CreateEntity("Agent", Transform{{-26.0f + 3.4f * (i % 16), 0, -26.0f + 3.4f * (i / 16)}});
      scene.registry.Emplace<NavAgent>(e);
    }
    scene.UpdateWorldTransforms();
    physics.StartLevel(scene);
    // Built after the transforms are updated and physics has started, and before any MoveTo, which
    // needs a mesh to find its path on.
    navigation.Build(scene);
    for (Entity e : scene.registry.View<NavAgent, Transform>()) {
      const glm::vec3 p = scene.registry.Get<Transform>(e).position;
      // The goal is the start mirrored through the origin: from (-26, -26) to (26, 26). The
      // straight routes all cross at the centre, where the crate stands.
      navigation.MoveTo(scene, e, {-p.x, 0, -p.z});
    }
  }
};

// An iteration is one frame of 1/60 s, so 600 of them simulate 10 s. The transform update is timed
// along with the navigation, but the physics world is not stepped.
void BM_NavigationUpdate256Agents(benchmark::State& state) {
  CrowdLevel level;
  for (auto _ : state) {
    level.navigation.Update(level.scene, &level.physics, 1.0f / 60.0f);
    level.scene.UpdateWorldTransforms();
  }
  state.counters["agents"] = static_cast<double>(level.scene.registry.Count<NavAgent>());
}
BENCHMARK(BM_NavigationUpdate256Agents)->Iterations(600)->Unit(benchmark::kMillisecond);

/// One frame in which the resting crate moved 1 m: the old carving is removed, the new one added
/// and the tile cache rebuilds the touched tiles (one per update, so the frames until it is up to
/// date are timed together).
void BM_NavigationRecarve(benchmark::State& state) {
  CrowdLevel level;
  // Half a second of simulated frames runs untimed, so that the start-up work of the crowd and the
  // crate's first carving stay out of the figure.
  for (int i = 0; i < 30; ++i) level.navigation.Update(level.scene, &level.physics, 1.0f / 60.0f);
  float x = 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    // Flips between 0 and 1, so every iteration moves the crate by 1 m. The exact comparison holds
    // because x takes no other values.
    x = x == 0.0f ? 1.0f : 0.0f;
    level.scene.registry.Get<Transform>(level.crate).position = {x, 0.5f, 0};
    // The body is moved along with the Transform, so that the scene and the physics world, both
    // passed to Update, agree on where the crate is.
    level.physics.SetBodyTransform(level.crate, {x, 0.5f, 0}, glm::quat(1, 0, 0, 0));
    level.scene.UpdateWorldTransforms();
    state.ResumeTiming();
    bool upToDate = false;
    while (!upToDate) {
      level.navigation.Update(level.scene, &level.physics, 1.0f / 60.0f);
      dtTileCache* cache = level.navigation.ImplForTests().tileCache;
      // Called directly to learn whether work is still queued. The call also does a step of that
      // work itself, and its cost is part of the timed figure.
      cache->update(0.0f, level.navigation.ImplForTests().navMesh, &upToDate);
    }
  }
  // Read once after the last iteration, as a check that obstacles are still carved at the end.
  state.counters["carved"] = static_cast<double>(level.navigation.CarvedObstacleCount());
}
BENCHMARK(BM_NavigationRecarve)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
