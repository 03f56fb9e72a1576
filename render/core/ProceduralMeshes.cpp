// Boxes, UV spheres and capsules built by the engine itself, and tangents for meshes that come
// without them. Generated vertices match imported ones: counter-clockwise front faces seen from
// outside, no skinning, not lightmapped, tangent handedness +1.
#include <cmath>

#include <glm/geometric.hpp>

#include "render/core/Mesh.h"

namespace qv {
namespace {

// Turns a few dimensions into vertex and index lists and hands them to a new Mesh. The sphere and
// the capsule walk latitude rows from the top pole down and share one helper that joins
// neighbouring rows, so its winding relies on that row order and on the angle turning from +x
// towards +z. These shapes take their tangents straight from the surface formula. The tangent pass
// stands apart: it overwrites the tangents of existing vertices, using their positions, normals,
// texture coordinates and indices.
constexpr float kPi = 3.14159265358979f;

// The handedness is fixed here, so callers must pass a tangent along growing u for which
// cross(normal, tangent) points along growing v.
Vertex GeneratedVertex(glm::vec3 position, glm::vec3 normal, glm::vec2 uv, glm::vec3 tangent) {
  Vertex v;
  v.position = position;
  v.normal = normal;
  v.uv = uv;
  v.tangent = glm::vec4(tangent, 1.0f);
  v.joints = glm::vec4(0.0f);
  v.weights = glm::vec4(0.0f);
  v.lightmapUv = glm::vec2(-1.0f, -1.0f);
  return v;
}

// Rows of (segments + 1) vertices joined into quads of two triangles: row k to row k + 1.
void AppendRowQuads(std::vector<uint32_t>& indices, int rowPairs, int segments) {
  const uint32_t s = static_cast<uint32_t>(segments);
  for (uint32_t k = 0; k < static_cast<uint32_t>(rowPairs); ++k) {
    const uint32_t a = k * (s + 1);
    for (uint32_t j = 0; j < s; ++j) {
      // With s = 4, k = 1 and j = 0, a is 5 and the quad becomes 5, 6, 10 and 10, 6, 11.
      indices.insert(indices.end(), {a + j, a + j + 1, a + s + 1 + j, a + s + 1 + j, a + j + 1, a + s + 2 + j});
    }
  }
}

}  // namespace

// h holds half extents around the origin. Faces share no vertices, because normals differ across
// an edge.
std::shared_ptr<Mesh> Mesh::MakeBox(glm::vec3 h, float uvScale) {
  static constexpr glm::vec3 kNormals[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  static constexpr glm::vec2 kCorners[] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  vertices.reserve(24);
  indices.reserve(36);
  for (const glm::vec3& n : kNormals) {
    // A y-facing side needs another up axis: crossing y with itself would give a zero right
    // vector.
    const glm::vec3 up = std::abs(n.y) > 0.5f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    const glm::vec3 right = glm::cross(up, n);
    // Multiplying by h picks the half extent along that axis, which keeps texture density equal on
    // all faces. With h = (2, 1, 0.5) and uvScale 1, the +x face gets u from -0.5 to 0.5 and v
    // from -1 to 1.
    const float uSpan = glm::length(right * h) * uvScale;
    const float vSpan = glm::length(up * h) * uvScale;
    const auto base = static_cast<uint32_t>(vertices.size());
    for (const glm::vec2& c : kCorners) {
      vertices.push_back(GeneratedVertex((c.x * right + n + c.y * up) * h, n, {c.x * uSpan, c.y * vSpan}, right));
    }
    indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> Mesh::MakeSphere(float radius, int segments, int rings) {
  std::vector<Vertex> vertices;
  vertices.reserve(static_cast<size_t>(rings + 1) * (segments + 1));
  for (int i = 0; i <= rings; ++i) {
    const float theta = static_cast<float>(i) * kPi / static_cast<float>(rings);
    // The last column repeats the first one's position with u = 1; sharing vertices would squeeze
    // the whole texture backwards into the closing quad.
    for (int j = 0; j <= segments; ++j) {
      const float phi = static_cast<float>(j) * 2.0f * kPi / static_cast<float>(segments);
      const glm::vec3 normal(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      vertices.push_back(GeneratedVertex(normal * radius, normal,
                                         {static_cast<float>(j) / segments, static_cast<float>(i) / rings},
                                         {-std::sin(phi), 0.0f, std::cos(phi)}));
    }
  }
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(6) * rings * segments);
  AppendRowQuads(indices, rings, segments);
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> Mesh::MakeCapsule(float radius, float height, int segments, int rings) {
  // Only an even count has a ring at 90 degrees, where the cylinder joins: 7 becomes 8, with ring
  // 4 as the equator.
  if (rings % 2 != 0) ++rings;
  const float half = height * 0.5f;
  // Half the cylinder's length. A height below two radii clamps it to 0, leaving a sphere centred
  // at half the height.
  const float c = std::max(0.0f, half - radius);

  // Ring i of the sphere; the equator ring is emitted twice (top and bottom of the cylinder).
  struct Row {
    int ring;
    float offset;
  };
  std::vector<Row> rows;
  for (int i = 0; i <= rings; ++i) {
    if (i < rings / 2) {
      rows.push_back({i, c});
    } else if (i == rings / 2) {
      rows.push_back({i, c});
      rows.push_back({i, -c});
    } else {
      rows.push_back({i, -c});
    }
  }

  std::vector<Vertex> vertices;
  vertices.reserve(rows.size() * (segments + 1));
  for (size_t row = 0; row < rows.size(); ++row) {
    const float theta = static_cast<float>(rows[row].ring) * kPi / static_cast<float>(rings);
    for (int j = 0; j <= segments; ++j) {
      const float phi = static_cast<float>(j) * 2.0f * kPi / static_cast<float>(segments);
      const glm::vec3 normal(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      // Adding half stands the capsule on y = 0: radius 0.5 and height 2 give c = 0.5, so y runs
      // from 0 to 2.
      const glm::vec3 position(radius * std::sin(theta) * std::cos(phi),
                               rows[row].offset + half + radius * std::cos(theta),
                               radius * std::sin(theta) * std::sin(phi));
      vertices.push_back(GeneratedVertex(position, normal,
                                         {static_cast<float>(j) / segments, static_cast<float>(row) / (rings + 1)},
                                         {-std::sin(phi), 0.0f, std::cos(phi)}));
    }
  }
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(6) * (rings + 1) * segments);
  AppendRowQuads(indices, rings + 1, segments);
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  std::vector<glm::vec3> tangentSums(vertices.size(), glm::vec3(0.0f));
  std::vector<glm::vec3> bitangentSums(vertices.size(), glm::vec3(0.0f));
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
    // An index past the vertices (a broken file) names no vertex: skip its triangle.
    if (i0 >= vertices.size() || i1 >= vertices.size() || i2 >= vertices.size()) continue;
    const Vertex& v0 = vertices[i0];
    const Vertex& v1 = vertices[i1];
    const Vertex& v2 = vertices[i2];
    const glm::vec3 e1 = v1.position - v0.position;
    const glm::vec3 e2 = v2.position - v0.position;
    const glm::vec2 d1 = v1.uv - v0.uv;
    const glm::vec2 d2 = v2.uv - v0.uv;
    const float det = d1.x * d2.y - d2.x * d1.y;
    // Without area in texture space there is no direction to solve for, and the division would
    // spread infinities or NaN into every vertex the triangle shares.
    if (std::abs(det) < 1e-12f) continue;
    const float f = 1.0f / det;
    const glm::vec3 tangent = (e1 * d2.y - e2 * d1.y) * f;
    const glm::vec3 bitangent = (e2 * d1.x - e1 * d2.x) * f;
    for (uint32_t i : {i0, i1, i2}) {
      tangentSums[i] += tangent;
      bitangentSums[i] += bitangent;
    }
  }
  for (size_t i = 0; i < vertices.size(); ++i) {
    const glm::vec3 n = vertices[i].normal;
    // Removes the part along the normal, which must have unit length for the result to be
    // perpendicular.
    glm::vec3 t = tangentSums[i] - n * glm::dot(n, tangentSums[i]);
    if (glm::dot(t, t) < 1e-12f) {
      // Vertices without a usable sum get some perpendicular direction; the second form covers
      // normals near the y axis, where the first shrinks towards zero.
      t = std::abs(n.y) < 0.99f ? glm::vec3(n.z, 0.0f, -n.x) : glm::vec3(0.0f, -n.z, n.y);
    }
    t /= glm::length(t);
    // Mirrored texture coordinates give -1; an empty bitangent sum gives +1.
    const float handedness = glm::dot(glm::cross(n, t), bitangentSums[i]) < 0.0f ? -1.0f : 1.0f;
    vertices[i].tangent = glm::vec4(t, handedness);
  }
}

}  // namespace qv
