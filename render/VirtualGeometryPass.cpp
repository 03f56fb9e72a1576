/*
 * Uploads culling jobs, has a compute shader turn them into indirect draw commands, and issues
 * those commands one material group at a time. Init must succeed before Cull does any work, and
 * Draw submits nothing until a Cull with jobs has run. Both index the counters by group and view
 * set, so the job list must stay unchanged between them.
 */
#include "render/VirtualGeometryPass.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include "render/Gl.h"
#include "render/GpuReadback.h"
#include "render/core/Material.h"
#include "render/Shader.h"
#include "render/frame/DrawLists.h"
#include "scene/Camera.h"

namespace qv {
namespace {

constexpr GLuint kClusterBinding = 6;
constexpr GLuint kJobBinding = 7;
constexpr GLuint kCommandBinding = 8;
constexpr GLuint kStatisticsBinding = 10;
constexpr GLuint kCountBinding = 11;
constexpr GLuint kParameterBinding = 16;
constexpr size_t kStatisticsBytes = 8;  // drawn clusters, drawn triangles
constexpr size_t kScratchBytes = 65536;
constexpr size_t kCommandBytes = sizeof(DrawElementsIndirectCommand);

GLuint MakeBuffer(size_t bytes) {
  GLuint buffer = 0;
  gl::glGenBuffers(1, &buffer);
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
  return buffer;
}

// Respecifying the whole store lets the driver hand out fresh memory while earlier commands still
// read the old one. An empty upload allocates 16 bytes and copies nothing, which leaves a
// non-empty buffer to bind.
void Fill(GLuint buffer, size_t bytes, const void* data) {
  gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(bytes, 16)), nullptr,
                   GL_DYNAMIC_DRAW);
  if (bytes) gl::glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

}  // namespace

VirtualGeometryPass::VirtualGeometryPass()
    : program_(std::make_unique<Shader>()), statistics_(std::make_unique<GpuReadback>()) {}
VirtualGeometryPass::~VirtualGeometryPass() = default;

// A failed link returns before any buffer is made, so clusterBuffer_ stays 0 and Cull returns
// early. The command buffer is left for Cull, which knows how many slots the jobs need.
bool VirtualGeometryPass::Init() {
  if (!program_->LinkCompute("vg_cull.comp")) return false;
  clusterBuffer_ = MakeBuffer(16);
  parameterBuffer_ = MakeBuffer(sizeof(VgCullParameters));
  jobBuffer_ = MakeBuffer(16);
  countBuffer_ = MakeBuffer(16);
  scratchBuffer_ = MakeBuffer(kScratchBytes);
  commandBuffer_ = 0;
  commandCapacity_ = 0;
  return true;
}

void VirtualGeometryPass::Shutdown() {
  for (uint32_t* buffer :
       {&clusterBuffer_, &jobBuffer_, &commandBuffer_, &countBuffer_, &scratchBuffer_, &parameterBuffer_}) {
    if (*buffer) gl::glDeleteBuffers(1, buffer);
    *buffer = 0;
  }
  commandCapacity_ = 0;
  statistics_->Destroy();
  jobs_.Reset();
  culled_ = false;
}

// The GPU buffers are kept for reuse; clearing culled_ stops Draw from submitting commands of the
// forgotten jobs.
void VirtualGeometryPass::Reset() {
  jobs_.Reset();
  statistics_->ClearFences();
  lastClusters_ = 0;
  lastTriangles_ = 0;
  culled_ = false;
}

void VirtualGeometryPass::PollStatistics(RenderStats& stats) {
  for (GpuReadback::ReadbackCopy& copy : statistics_->copies) {
    if (!copy.fence) continue;
    // A zero timeout only asks whether the copy has finished; a pending one keeps its fence for a
    // later call.
    if (gl::glClientWaitSync(copy.fence, 0, 0) == GL_TIMEOUT_EXPIRED) continue;
    const auto* counters = static_cast<const uint32_t*>(copy.mapped);
    lastClusters_ = static_cast<int32_t>(counters[0]);
    lastTriangles_ = counters[1];
    gl::glDeleteSync(copy.fence);
    copy.fence = nullptr;
  }
  stats.vg_clusters = lastClusters_;
  stats.vg_triangles = lastTriangles_;
}

void VirtualGeometryPass::Cull(const Camera& camera, const glm::mat4& viewProj, float internalHeight,
                               const std::array<glm::mat4, 4>& cascades, float vgError, RenderStats& stats) {
  lastDispatches_ = 0;
  culled_ = false;
  if (!clusterBuffer_) return;
  PollStatistics(stats);
  const std::vector<VgJob>& jobs = jobs_.Jobs();
  if (jobs.empty()) {
    stats.vg_clusters = 0;
    stats.vg_triangles = 0;
    return;
  }

  if (jobs_.ClustersDirty()) {
    Fill(clusterBuffer_, jobs_.Clusters().size() * sizeof(Cluster), jobs_.Clusters().data());
    jobs_.MarkUploaded();
  }
  Fill(jobBuffer_, jobs.size() * sizeof(VgJob), jobs.data());
  const std::vector<uint32_t> zeroes(jobs_.Groups().size() * VirtualGeometryJobs::kSets, 0u);
  Fill(countBuffer_, zeroes.size() * 4, zeroes.data());
  const uint64_t commandBytes = jobs_.CommandSlots() * kCommandBytes;
  // Growing by half spares reallocation for small increases: a need of 2000 bytes allocates 3000,
  // so 2800 later fits, while 3200 allocates 4800. The old contents may go, as the dispatches
  // below write the commands anew.
  if (commandBytes > commandCapacity_) {
    commandCapacity_ = static_cast<size_t>(static_cast<double>(commandBytes) * 1.5);
    if (!commandBuffer_) gl::glGenBuffers(1, &commandBuffer_);
    gl::glBindBuffer(GL_SHADER_STORAGE_BUFFER, commandBuffer_);
    gl::glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(commandCapacity_), nullptr, GL_DYNAMIC_DRAW);
  }
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kClusterBinding, clusterBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kJobBinding, jobBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCommandBinding, commandBuffer_);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCountBinding, countBuffer_);
  // A negative slot means no read-back can be started now; the scratch buffer then fills the
  // binding and the parameters carry counting as false.
  const int slot = statistics_->Begin(kStatisticsBytes);
  const bool counting = slot >= 0;
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kStatisticsBinding,
                       counting ? statistics_->gpuBuffer : scratchBuffer_);

  const VgCullParameters parameters =
      MakeVgCullParameters(camera, viewProj, cascades, internalHeight, vgError, GpuFeatures::indirectCount, counting);
  Fill(parameterBuffer_, sizeof(parameters), &parameters);
  gl::glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kParameterBinding, parameterBuffer_);

  Shader& program = *program_;
  program.Use();
  // Rounds up to cover a last partial group: were kGroupSize 64, 100 clusters would give 163 / 64
  // = 2 columns. The largest mesh sets the width for every job's row.
  const uint32_t columns = (jobs_.LargestClusterCount() + kGroupSize - 1) / kGroupSize;
  uint32_t offset = 0;
  // Work group rows restart at 0 in each dispatch, so the shader needs the number of jobs already
  // covered: with rows of 1000 and 200, the second dispatch gets offset 1000.
  for (uint32_t rows : DispatchRows(jobs.size())) {
    program.Set("uJobOffset", offset);
    gl::glDispatchCompute(columns, rows, 1);
    offset += rows;
    ++lastDispatches_;
  }
  // Without the command bit, the indirect draws could fetch commands from before the shader's
  // writes.
  gl::glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
  if (counting) statistics_->Copy(slot);
  culled_ = true;
}

void VirtualGeometryPass::Draw(int set, Masked masked, const std::function<void(const Material*)>& perMaterial,
                               RenderStats& stats) const {
  const std::vector<VgGroup>& groups = jobs_.Groups();
  if (groups.empty() || !commandBuffer_ || !culled_ || set < 0 || set >= VirtualGeometryJobs::kSets) return;
  const bool countOnGpu = GpuFeatures::indirectCount;
  gl::glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commandBuffer_);
  if (countOnGpu) gl::glBindBuffer(GL_PARAMETER_BUFFER_ARB, countBuffer_);
  for (size_t g = 0; g < groups.size(); ++g) {
    const VgGroup& group = groups[g];
    const uint32_t count = group.commandCount[set];
    if (count == 0) continue;
    const bool alphaMasked = group.material && group.material->alphaMode == AlphaMode::Mask;
    // kSkip drops masked groups, kOnly drops the others and kDraw drops none; a group without a
    // material counts as unmasked.
    if (masked == Masked::kSkip ? alphaMasked : masked == Masked::kOnly && !alphaMasked) continue;
    perMaterial(group.material);
    const auto* first = reinterpret_cast<const void*>(uint64_t{group.firstCommand[set]} * kCommandBytes);
    if (countOnGpu) {
      // Counters are four bytes each, ordered by group, then set: with six sets, group 2 and set 1
      // use counter 13 at byte 52.
      const auto countOffset = static_cast<GLintptr>((g * VirtualGeometryJobs::kSets + static_cast<size_t>(set)) * 4);
      gl::glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, GL_UNSIGNED_INT, first, countOffset,
                                              static_cast<GLsizei>(count), 0);
    } else {
      // Here the group's whole count is submitted, not a GPU counter capped by it; Cull passes the
      // same feature flag to the shader.
      gl::glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT, first, static_cast<GLsizei>(count), 0);
    }
    ++stats.draws;
  }
  // Left bound, the count buffer would be read by later plain indirect draws on some drivers.
  if (countOnGpu) gl::glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

}  // namespace qv
