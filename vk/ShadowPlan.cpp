#include "vk/ShadowPlan.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "render/frame/SunCascades.h"
#include "scene/Camera.h"

namespace qv::vk {

SunCascadePlan PlanSunCascades(glm::vec3 direction, const Camera& camera, float aspect, float shadowDistance) {
  SunCascadePlan plan;
  const float nearest = std::max(kCascadeMinNear, camera.nearPlane);
  const float farthest = std::min(camera.farPlane, shadowDistance);
  // A shadow distance at or inside the near plane leaves no slice to fit: the splits would
  // repeat one distance (or run backwards) and every matrix would be NaN.
  if (!std::isfinite(shadowDistance) || !(farthest > nearest) || !std::isfinite(glm::dot(direction, direction)))
    return plan;
  plan.splits = CascadeSplits(nearest, farthest);
  const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
  for (int i = 0; i < 4; ++i) {
    const CascadeSphere sphere = CascadeSlice(camera, aspect, plan.splits[i], plan.splits[i + 1]);
    const float r = sphere.radius;
    glm::mat4 view = glm::lookAt(sphere.centre - direction * r, sphere.centre, up);
    // Whole texels only: the map slides by texels as the camera moves, so edges do not crawl.
    const float texel = 2.0f * r / static_cast<float>(kCascadeResolution);
    view[3][0] -= std::fmod(view[3][0], texel);
    view[3][1] -= std::fmod(view[3][1], texel);
    const glm::mat4 projection = glm::ortho(-r, r, -r, r, 0.0f, 2.0f * r);
    plan.viewProj[i] = projection * view;
    plan.far[i] = plan.splits[i + 1];
    plan.span[i] = 2.0f * r;
    plan.centre[i] = sphere.centre;
    plan.boxes[i] = glm::vec4(view[3][0], view[3][1], view[3][2], r);
    const FrustumPlaneSet planes = FrustumPlanes(plan.viewProj[i]);
    for (int p = 0; p < 4; ++p) plan.sidePlanes[i][p] = planes[p];
  }
  plan.valid = true;
  return plan;
}

}  // namespace qv::vk
