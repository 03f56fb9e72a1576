#pragma once
// The Vulkan and device-memory allocator headers, in one place. Entry points are function
// pointers loaded at run time by volk (the program never links the Vulkan loader), so every file
// that calls Vulkan includes this instead of <vulkan/vulkan.h>.
#include <volk.h>

#include <vk_mem_alloc.h>
