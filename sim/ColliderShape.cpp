#include "sim/ColliderShape.h"

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionShapes/btScaledBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <LinearMath/btConvexHullComputer.h>
#include <btBulletCollisionCommon.h>
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

#include "render/core/Mesh.h"
#include "sim/BulletMath.h"

namespace qv {

ColliderShape::ColliderShape() = default;
ColliderShape::~ColliderShape() = default;
ColliderShape::ColliderShape(ColliderShape&&) noexcept = default;
ColliderShape& ColliderShape::operator=(ColliderShape&&) noexcept = default;

namespace {

template <class Shape, class... Args>
Shape* AddShape(ColliderShape& collider, Args&&... args) {
  auto shape = std::make_unique<Shape>(std::forward<Args>(args)...);
  Shape* raw = shape.get();
  collider.shapes.push_back(std::move(shape));
  collider.root = raw;
  return raw;
}

/// Wraps the root into a compound with the root as its one child at `offset`.
void WrapAt(ColliderShape& collider, const glm::vec3& offset) {
  btCollisionShape* child = collider.root;
  auto* compound = AddShape<btCompoundShape>(collider, false, 1);
  btTransform at = btTransform::getIdentity();
  at.setOrigin(ToBt(offset));
  compound->addChildShape(at, child);
}

struct HullMass {
  float volume = 0.0f;
  float area = 0.0f;
  glm::vec3 centroid{0.0f};
};

/// Volume, surface area and centroid of a computed hull, from a fan of tetrahedra per face.
HullMass MeasureHull(const btConvexHullComputer& hull) {
  HullMass mass;
  if (hull.vertices.size() < 4) return mass;
  const glm::vec3 apex = ToGlm(hull.vertices[0]);
  double volume = 0.0;
  glm::dvec3 moment(0.0);
  for (int f = 0; f < hull.faces.size(); ++f) {
    const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
    const glm::vec3 a = ToGlm(hull.vertices[first->getSourceVertex()]);
    const btConvexHullComputer::Edge* edge = first->getNextEdgeOfFace();
    while (edge->getTargetVertex() != first->getSourceVertex()) {
      const glm::vec3 b = ToGlm(hull.vertices[edge->getSourceVertex()]);
      const glm::vec3 c = ToGlm(hull.vertices[edge->getTargetVertex()]);
      mass.area += 0.5f * glm::length(glm::cross(b - a, c - a));
      const double v = glm::dot(a - apex, glm::cross(b - apex, c - apex)) / 6.0;
      volume += v;
      moment += v * glm::dvec3(apex + a + b + c) / 4.0;
      edge = edge->getNextEdgeOfFace();
    }
  }
  mass.volume = static_cast<float>(std::fabs(volume));
  if (std::fabs(volume) > 0.0) mass.centroid = glm::vec3(moment / volume);
  return mass;
}

/// A convex hull whose rounded surface passes through the outermost points, or null when the
/// points span no volume.
bool BuildHull(ColliderShape& collider, std::span<const glm::vec3> points, float maxRadius) {
  if (points.size() < 4) return false;
  btConvexHullComputer hull;
  const int stride = sizeof(glm::vec3);
  const int count = static_cast<int>(points.size());
  if (hull.compute(&points[0].x, stride, count, 0.0f, 0.0f) < 0.0f) return false;
  const HullMass mass = MeasureHull(hull);
  // Thickness of a slab of that volume and half that surface: flat point sets give about 0.
  if (mass.area <= 0.0f || 2.0f * mass.volume / mass.area < kHullTolerance) return false;
  // Bullet rounds a hull by growing it by its margin, so the hull is first shrunk by the same
  // amount: the outer surface stays where the points are. Thin hulls get a smaller radius.
  const float radius = hull.compute(&points[0].x, stride, count, maxRadius, 0.5f);
  if (radius < 0.0f || hull.vertices.size() < 4) return false;
  auto* shape = AddShape<btConvexHullShape>(collider);
  for (int i = 0; i < hull.vertices.size(); ++i) shape->addPoint(hull.vertices[i], false);
  shape->recalcLocalAabb();
  shape->setMargin(radius);
  collider.centreOfMass = mass.centroid;
  return true;
}

/// Triangles without area give contacts without a normal: mesh colliders leave them out.
bool HasArea(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
  return glm::length(glm::cross(b - a, c - a)) > 1e-12f;
}

/// The tree and the internal-edge information over the collider's triangles.
void BuildMeshShape(ColliderShape& collider, btStridingMeshInterface* triangles) {
  collider.meshShape = std::make_shared<btBvhTriangleMeshShape>(triangles, true, true);
  collider.root = collider.meshShape.get();
  // Smooths contacts on the shared edges of neighbouring triangles, so that bodies slide over
  // a mesh floor without catching on its inner edges.
  collider.edgeInfo = std::make_shared<btTriangleInfoMap>();
  btGenerateInternalEdgeInfo(collider.meshShape.get(), collider.edgeInfo.get());
  collider.isMesh = true;
}

void BuildMesh(ColliderShape& collider, std::span<const glm::vec3> points, std::span<const uint32_t> indices,
               bool mirrored, std::string& error) {
  collider.mesh = std::make_shared<btTriangleMesh>(true, false);
  collider.mesh->preallocateVertices(static_cast<int>(points.size()));
  for (const glm::vec3& p : points) collider.mesh->findOrAddVertex(ToBt(p), false);
  const size_t count = points.size();
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
    if (i0 >= count || i1 >= count || i2 >= count) {
      error = "triangle index out of range";
      return;
    }
    if (mirrored) std::swap(i1, i2);
    if (!HasArea(points[i0], points[i1], points[i2])) continue;
    collider.mesh->addTriangleIndices(static_cast<int>(i0), static_cast<int>(i1), static_cast<int>(i2));
  }
  if (collider.mesh->getNumTriangles() == 0) {
    error = "the mesh has no triangles";
    return;
  }
  BuildMeshShape(collider, collider.mesh.get());
}

/// A render mesh's positions (88-byte vertices) and indices as Bullet reads triangles; owns the
/// mesh, and a copy of the indices only when some triangles had to be left out.
class MeshTriangles final : public btTriangleIndexVertexArray {
 public:
  MeshTriangles(std::shared_ptr<const Mesh> mesh, std::vector<uint32_t> kept)
      : mesh_(std::move(mesh)), kept_(std::move(kept)) {
    const std::vector<uint32_t>& indices = kept_.empty() ? mesh_->Indices() : kept_;
    btIndexedMesh part;
    part.m_numTriangles = static_cast<int>(indices.size() / 3);
    part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices.data());
    part.m_triangleIndexStride = 3 * sizeof(uint32_t);
    part.m_numVertices = static_cast<int>(mesh_->Vertices().size());
    part.m_vertexBase = reinterpret_cast<const unsigned char*>(&mesh_->Vertices()[0].position);
    part.m_vertexStride = sizeof(Vertex);
    part.m_indexType = PHY_INTEGER;
    part.m_vertexType = PHY_FLOAT;
    addIndexedMesh(part, PHY_INTEGER);
  }

 private:
  std::shared_ptr<const Mesh> mesh_;
  std::vector<uint32_t> kept_;
};

}  // namespace

void ColliderShape::Recentre(const glm::vec3& offset) {
  if (offset == glm::vec3(0.0f)) return;
  // Bullet sweeps a fast body (continuous collision) only when its root shape is convex, so the
  // shape stays unwrapped wherever it can: a hull moves its points, and a lone child that lands
  // on the origin becomes the root again.
  if (root->isCompound()) {
    auto* compound = static_cast<btCompoundShape*>(root);
    for (int i = 0; i < compound->getNumChildShapes(); ++i) {
      btTransform child = compound->getChildTransform(i);
      child.setOrigin(child.getOrigin() - ToBt(offset));
      compound->updateChildTransform(i, child, i + 1 == compound->getNumChildShapes());
    }
    if (compound->getNumChildShapes() == 1 && compound->getChildTransform(0).getOrigin().isZero() &&
        compound->getChildTransform(0).getBasis() == btMatrix3x3::getIdentity()) {
      root = compound->getChildShape(0);
      std::erase_if(shapes, [compound](const std::unique_ptr<btCollisionShape>& s) { return s.get() == compound; });
    }
  } else if (root->getShapeType() == CONVEX_HULL_SHAPE_PROXYTYPE) {
    auto* hull = static_cast<btConvexHullShape*>(root);
    btVector3* points = hull->getUnscaledPoints();
    for (int i = 0; i < hull->getNumPoints(); ++i) points[i] -= ToBt(offset);
    hull->recalcLocalAabb();
  } else {
    WrapAt(*this, -offset);
  }
  centreOfMass -= offset;
  boundsMin -= offset;
  boundsMax -= offset;
}

glm::vec3 ColliderShape::LocalInertia(float mass) const {
  // A compound's own estimate is the box of its bounds; a lone child knows better.
  const btCollisionShape* shape = root;
  if (shape->isCompound() && static_cast<const btCompoundShape*>(shape)->getNumChildShapes() == 1) {
    shape = static_cast<const btCompoundShape*>(shape)->getChildShape(0);
  }
  btVector3 inertia(0, 0, 0);
  shape->calculateLocalInertia(mass, inertia);
  return ToGlm(inertia);
}

std::unique_ptr<ColliderShape> ColliderShape::Share(const glm::vec3& ratio) const {
  if (!isMesh || !meshShape || !(ratio.x > 0.0f && ratio.y > 0.0f && ratio.z > 0.0f)) return nullptr;
  auto shared = std::make_unique<ColliderShape>();
  shared->mesh = mesh;
  shared->view = view;
  shared->edgeInfo = edgeInfo;
  shared->meshShape = meshShape;
  shared->isMesh = true;
  shared->centreOfMass = centreOfMass * ratio;
  shared->boundsMin = boundsMin * ratio;
  shared->boundsMax = boundsMax * ratio;
  const glm::vec3 h = glm::max(glm::vec3(0.01f), (shared->boundsMax - shared->boundsMin) * 0.5f);
  shared->innerRadius = std::min({h.x, h.y, h.z});
  shared->root = meshShape.get();
  // Bullet scales a shared triangle tree per body without copying it; its edge information is
  // found through the scaled shape's child.
  if (ratio != glm::vec3(1.0f)) AddShape<btScaledBvhTriangleMeshShape>(*shared, meshShape.get(), ToBt(ratio));
  return shared;
}

ShapeResult ColliderFromMesh(std::shared_ptr<const Mesh> mesh) {
  if (!mesh || mesh->Vertices().empty()) return {};
  const std::vector<Vertex>& vertices = mesh->Vertices();
  const std::vector<uint32_t>& indices = mesh->Indices();
  glm::vec3 lo = vertices[0].position, hi = vertices[0].position;
  for (const Vertex& v : vertices) {
    if (!IsFinite(v.position)) return {};
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  // The triangles ColliderFromPoints keeps; a copy of the indices only when it leaves some out.
  std::vector<uint32_t> kept;
  bool allKept = true;
  const size_t whole = indices.size() - indices.size() % 3;
  for (size_t i = 0; i < whole; i += 3) {
    const uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
    if (i0 >= vertices.size() || i1 >= vertices.size() || i2 >= vertices.size()) return {};
    const bool area = HasArea(vertices[i0].position, vertices[i1].position, vertices[i2].position);
    if (!area && allKept) {
      allKept = false;
      kept.assign(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (area && !allKept) kept.insert(kept.end(), {i0, i1, i2});
  }
  if (allKept ? whole == 0 : kept.empty()) return {};

  const glm::vec3 h = glm::max(glm::vec3(0.01f), (hi - lo) * 0.5f);
  const glm::vec3 c = (lo + hi) * 0.5f;
  auto collider = std::make_unique<ColliderShape>();
  collider->boundsMin = c - h;
  collider->boundsMax = c + h;
  collider->innerRadius = std::min({h.x, h.y, h.z});
  collider->view = std::make_shared<MeshTriangles>(std::move(mesh), std::move(kept));
  BuildMeshShape(*collider, collider->view.get());
  return {std::move(collider), {}};
}

ShapeResult ColliderFromPoints(std::span<const glm::vec3> points, std::span<const uint32_t> indices, bool mirrored,
                               BodyShape kind) {
  ShapeResult result;
  for (const glm::vec3& p : points) {
    if (!IsFinite(p)) {
      result.error = "a vertex is not a finite number";
      return result;
    }
  }
  glm::vec3 lo(-0.5f), hi(0.5f);
  if (!points.empty()) {
    lo = hi = points[0];
    for (const glm::vec3& p : points) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  } else if (kind == BodyShape::Mesh || kind == BodyShape::Convex) {
    kind = BodyShape::Box;
  }
  const glm::vec3 h = glm::max(glm::vec3(0.01f), (hi - lo) * 0.5f);
  const glm::vec3 c = (lo + hi) * 0.5f;
  const float smallest = std::min({h.x, h.y, h.z});
  const float radius = std::min(kMaxConvexRadius, 0.5f * smallest);

  auto collider = std::make_unique<ColliderShape>();
  collider->boundsMin = c - h;
  collider->boundsMax = c + h;
  collider->innerRadius = smallest;
  switch (kind) {
    case BodyShape::Mesh:
      BuildMesh(*collider, points, indices, mirrored, result.error);
      if (!result.error.empty()) return result;
      break;
    case BodyShape::Convex:
      if (!BuildHull(*collider, points, radius)) {
        // The points span no volume: a box of their size, centred on the body origin.
        auto* box = AddShape<btBoxShape>(*collider, ToBt(h));
        box->setMargin(0.0f);
        collider->boundsMin = -h;
        collider->boundsMax = h;
      }
      break;
    case BodyShape::Sphere: {
      const float r = std::max({h.x, h.y, h.z});
      AddShape<btSphereShape>(*collider, r);
      collider->innerRadius = r;
      collider->boundsMin = c - glm::vec3(r);
      collider->boundsMax = c + glm::vec3(r);
      break;
    }
    case BodyShape::Capsule: {
      const float r = std::max(h.x, h.z);
      const float halfHeight = std::max(0.01f, h.y - r);
      AddShape<btCapsuleShape>(*collider, r, 2.0f * halfHeight);
      collider->innerRadius = r;
      collider->boundsMin = c - glm::vec3(r, halfHeight + r, r);
      collider->boundsMax = c + glm::vec3(r, halfHeight + r, r);
      break;
    }
    default: {  // box, and any unknown kind
      auto* box = AddShape<btBoxShape>(*collider, ToBt(h));
      box->setMargin(radius);
      break;
    }
  }
  if (kind != BodyShape::Mesh && kind != BodyShape::Convex) {
    if (glm::length(c) > 1e-4f) {
      WrapAt(*collider, c);
      collider->centreOfMass = c;
    }
  }
  return {std::move(collider), {}};
}

}  // namespace qv
