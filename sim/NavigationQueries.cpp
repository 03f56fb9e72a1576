// Path and point queries of the scripts, the random numbers behind them, and the counts the
// statistics read.
#include <algorithm>
#include <cmath>
#include <random>

#include "sim/Finite.h"
#include "sim/NavigationImpl.h"

namespace qv {

namespace {

// Longest corridor FindPath can hold. A longer route comes back cut off at its far end, so its
// last polygon is not the target's and it is handled like an unreachable target.
constexpr int kMaxPathPolygons = 512;
constexpr int kMaxPathPoints = 256;

}  // namespace

float NavRandomFloat() {
  // Per thread and with a fixed seed: random points repeat from run to run.
  thread_local std::mt19937 generator(12345);
  // The top 24 of the generator's 32 bits, divided by 2^24. A float holds 24 bits exactly, so
  // nothing rounds up: the largest result is 16777215/16777216, and 1.0 never comes out.
  return static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
}

std::vector<glm::vec3> Navigation::FindPath(const glm::vec3& from, const glm::vec3& to) {
  dtNavMeshQuery* query = impl_->query;
  if (!query || !IsFinite(from) || !IsFinite(to)) return {};
  const dtQueryFilter& filter = impl_->filter;
  dtPolyRef startRef = 0, endRef = 0;
  float start[3], end[3];
  // The search can succeed and still find no polygon in the box, which leaves the reference at 0,
  // hence both tests. The path runs between the snapped points, not from and to themselves.
  if (dtStatusFailed(query->findNearestPoly(&from.x, &kNavSearchExtents.x, &filter, &startRef, start)) || !startRef ||
      dtStatusFailed(query->findNearestPoly(&to.x, &kNavSearchExtents.x, &filter, &endRef, end)) || !endRef)
    return {};
  std::vector<dtPolyRef> polygons(kMaxPathPolygons);
  int polygonCount = 0;
  // The status is not read: a search that fails outright leaves the count at 0, and a partial path
  // is still useful below.
  query->findPath(startRef, endRef, start, end, &filter, polygons.data(), &polygonCount, kMaxPathPolygons);
  if (polygonCount <= 0) return {};
  // Unreachable: walk to the point of the last polygon reached that lies nearest the target.
  if (polygons[polygonCount - 1] != endRef) {
    float reachable[3];
    // The straight path needs an end that lies in the corridor's last polygon, so the nearest
    // point replaces end. If the lookup fails, end stays as it was.
    if (dtStatusSucceed(query->closestPointOnPoly(polygons[polygonCount - 1], end, reachable, nullptr)))
      std::copy(reachable, reachable + 3, end);
  }

  std::vector<float> points(3 * kMaxPathPoints);
  int pointCount = 0;
  // Pulls the corridor tight: with no options set, points come only at the start, the corners and
  // the end, three floats each.
  query->findStraightPath(start, end, polygons.data(), polygonCount, points.data(), nullptr, nullptr, &pointCount,
                          kMaxPathPoints, 0);
  std::vector<glm::vec3> path;
  path.reserve(static_cast<std::size_t>(std::max(pointCount, 0)));
  for (int i = 0; i < pointCount; ++i) path.emplace_back(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
  return path;
}

std::optional<glm::vec3> Navigation::NearestPoint(const glm::vec3& point) {
  if (!impl_->query || !IsFinite(point)) return std::nullopt;
  dtPolyRef ref = 0;
  float nearest[3];
  if (dtStatusFailed(impl_->query->findNearestPoly(&point.x, &kNavSearchExtents.x, &impl_->filter, &ref, nearest)) ||
      !ref)
    return std::nullopt;
  return glm::vec3(nearest[0], nearest[1], nearest[2]);
}

std::optional<glm::vec3> Navigation::RandomPoint(const std::optional<glm::vec3>& centre, float radius) {
  dtNavMeshQuery* query = impl_->query;
  if (!query) return std::nullopt;
  dtPolyRef ref = 0;
  float point[3];
  if (centre) {
    // A centre that is given but unusable yields nothing; it does not fall back to a point
    // anywhere on the mesh.
    if (!IsFinite(*centre) || !std::isfinite(radius) || radius < 0.0f) return std::nullopt;
    dtPolyRef startRef = 0;
    float start[3];
    if (dtStatusFailed(query->findNearestPoly(&centre->x, &kNavSearchExtents.x, &impl_->filter, &startRef, start)) ||
        !startRef ||
        dtStatusFailed(
            query->findRandomPointAroundCircle(startRef, start, radius, &impl_->filter, NavRandomFloat, &ref, point)))
      return std::nullopt;
  } else if (dtStatusFailed(query->findRandomPoint(&impl_->filter, NavRandomFloat, &ref, point))) {
    return std::nullopt;
  }
  return glm::vec3(point[0], point[1], point[2]);
}

bool Navigation::IsPolyClosed(std::uint64_t polygon) const {
  unsigned short flags = 0;
  // The range check comes before the cast, which could otherwise cut a large value down to another
  // polygon's reference. An unknown polygon counts as not closed.
  return impl_->navMesh && polygon <= UINT32_MAX &&
         dtStatusSucceed(impl_->navMesh->getPolyFlags(static_cast<dtPolyRef>(polygon), &flags)) &&
         (flags & kNavFlagClosed) != 0;
}

std::size_t Navigation::ObstacleCount() const { return impl_->movingObstacles.size(); }

// Counts the closed flags as UpdateObstacleAreas last left them; no body is looked at here.
std::size_t Navigation::ClosedObstacleCount() const {
  return static_cast<std::size_t>(std::count_if(impl_->movingObstacles.begin(), impl_->movingObstacles.end(),
                                                [](const MovingObstacle& o) { return o.closed; }));
}

std::size_t Navigation::CarvedObstacleCount() const { return impl_->carvedObstacles.size(); }

}  // namespace qv
