// Meshes in the shared GPU pool: drawn correctly after the pool's arenas grew, and read back.
#include <gtest/gtest.h>

#include <glm/gtc/type_precision.hpp>

#include "render/core/Mesh.h"
#include "render/GlUpload.h"
#include "render/MeshPool.h"
#include "render/Shader.h"
#include "tests/render/gpu/GpuTestWindow.h"

namespace qv {
namespace {

// Draws and reads back meshes whose vertices and indices live as ranges inside the buffers of one
// shared MeshPool. Quad builds the test geometry, optionally behind padding large enough to make
// the pool grow, and the tests then compare buffer names, range offsets, pixels and buffer
// contents. The pool is a singleton, so its state carries over from one mesh to the next, and the
// first test has to note the buffer names before it makes the mesh that replaces them.
constexpr const char* kVertex = R"(#version 450 core
layout(location = 0) in vec3 aPosition;
layout(location = 7) in vec2 aLightmapUV;
out vec2 vLightmapUV;
void main() { vLightmapUV = aLightmapUV; gl_Position = vec4(aPosition, 1.0); }
)";
constexpr const char* kFragment = R"(#version 450 core
uniform vec4 uColor;
in vec2 vLightmapUV;
out vec4 oColor;
void main() { oColor = uColor + vec4(0.0, 0.0, 0.0, vLightmapUV.x + 2.0); }
)";

// A quad over x0..x1 in clip space, full height, not lightmapped (u = -1, so alpha comes out 1).
std::shared_ptr<Mesh> Quad(float x0, float x1, size_t padVertices, size_t padIndices) {
  std::vector<Vertex> vertices(padVertices);
  // The quad's first corner comes after the padding, so with 1000 padding vertices its indices run
  // from 1000 to 1003.
  const auto base = static_cast<uint32_t>(vertices.size());
  for (const glm::vec2 p : {glm::vec2(x0, -1), glm::vec2(x1, -1), glm::vec2(x1, 1), glm::vec2(x0, 1)}) {
    Vertex v;
    v.position = glm::vec3(p, 0.0f);
    vertices.push_back(v);
  }
  // padIndices must be a multiple of three, or the quad's six indices would be regrouped into the
  // wrong triangles. The caller rounds down for this: a capacity of 1000 gives 999, and the quad's
  // six still push the total past 1000.
  std::vector<uint32_t> indices(padIndices, 0);  // degenerate triangles: draw nothing
  indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

glm::u8vec4 PixelAt(int x, int y) {
  glm::u8vec4 pixel;
  gl::glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
  return pixel;
}

TEST(MeshGpu, MeshesMadeBeforeAPoolGrowthStillDrawAfterIt) {
  Shader shader(test::LinkProgram(kVertex, kFragment));
  shader.Use();
  const auto left = Quad(-1.0f, 0.0f, 0, 0);
  MeshPool& pool = MeshPool::Instance();
  const uint32_t vertexBufferBefore = pool.vertices.buffer;
  const uint32_t indexBufferBefore = pool.indices.buffer;
  const uint64_t leftVertexOffset = left->VertexOffset();

  // Padding larger than either arena forces both to grow; the quad sits at the end.
  auto right = Quad(0.0f, 1.0f, pool.vertices.capacity, pool.indices.capacity - (pool.indices.capacity % 3));
  EXPECT_NE(pool.vertices.buffer, vertexBufferBefore);
  EXPECT_NE(pool.indices.buffer, indexBufferBefore);
  EXPECT_GE(pool.vertices.capacity, 2 * MeshPool::kInitialVertices);
  // The left mesh took its offset before the growth and is not told about it, so its range must
  // sit at the same place in the new buffer.
  EXPECT_EQ(left->VertexOffset(), leftVertexOffset);

  gl::glViewport(0, 0, test::kGpuTestSize, test::kGpuTestSize);
  gl::glClearColor(0, 0, 0, 0);
  gl::glClear(GL_COLOR_BUFFER_BIT);
  shader.Set("uColor", glm::vec4(0, 1, 0, 0));
  DrawMesh(*left);
  shader.Set("uColor", glm::vec4(0, 0, 1, 0));
  DrawMesh(*right);
  // The quads meet at clip x = 0, so the two samples must fall on either side of the viewport's
  // middle column.
  EXPECT_EQ(PixelAt(32, 64), glm::u8vec4(0, 255, 0, 255));
  EXPECT_EQ(PixelAt(96, 64), glm::u8vec4(0, 0, 255, 255));

  // Ranges go back to the pool when the last owner lets go, and are reused first fit.
  const uint64_t rightOffset = right->VertexOffset();
  const uint64_t rightCount = right->Vertices().size();
  right.reset();
  bool grew = false;
  EXPECT_EQ(pool.vertices.Alloc(rightCount, grew), rightOffset);
  EXPECT_FALSE(grew);
  // This range was taken by hand and no mesh owns it, so it has to be given back here or it stays
  // taken in the shared pool.
  pool.vertices.Free(rightOffset, rightCount);
}

TEST(MeshGpu, MorphTargetsAndClustersGoToTheGpu) {
  const auto mesh = Quad(-1.0f, 1.0f, 0, 0);
  mesh->SetMorphTargets({{glm::vec3(1, 2, 3)}}, {});
  ASSERT_NE(mesh->MorphBuffer(), 0u);
  EXPECT_TRUE(mesh->MorphDeltas().empty());
  // Eight vec4s make two for each of the quad's four vertices. One delta was given, so the record
  // at index 2, beyond it, must read as zero.
  glm::vec4 records[8];
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, mesh->MorphBuffer());
  gl::glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof(records), records);
  EXPECT_EQ(records[0], glm::vec4(1, 2, 3, 0));
  EXPECT_EQ(records[2], glm::vec4(0));

  mesh->SetClusters({Cluster{}}, {3, 2, 1});
  EXPECT_EQ(mesh->ClusterIndexCount(), 3u);
  EXPECT_TRUE(mesh->ClusterIndices().empty());
  uint32_t stored[3] = {};
  gl::glBindBuffer(GL_COPY_READ_BUFFER, MeshPool::Instance().indices.buffer);
  // The offset counts indices, and each takes 4 bytes.
  gl::glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(mesh->ClusterIndexOffset() * 4), sizeof(stored),
                         stored);
  EXPECT_EQ(stored[0], 3u);
  EXPECT_EQ(stored[2], 1u);
}

}  // namespace
}  // namespace qv
