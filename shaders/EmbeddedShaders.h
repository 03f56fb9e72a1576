#pragma once
// The GLSL sources and include files of both renderers, compiled into the program from this
// folder and sorted by file name. Stage sources of the OpenGL renderer begin with
// "#version 450 core", Vulkan ones with "#version 460"; ".glsl" files are includes without a
// version line.
#include <span>

#include "platform/EmbeddedFile.h"

namespace qv::embedded {
std::span<const EmbeddedFile> EmbeddedShaders();
}  // namespace qv::embedded
