// Start-up and shutdown of the device context, the validation callback and the vendor name.
#include "vk/Context.h"

#include <GLFW/glfw3.h>

#include <atomic>
#include <unordered_map>

#include "app/core/Log.h"
#include "platform/Environment.h"
#include "vk/DeviceChoice.h"
#include "vk/EmbeddedSpirv.h"

namespace qv::vk {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// Given to both the instance and the allocator, so that VMA works with the same core version the
// instance was made for.
constexpr uint32_t kApiVersion = VK_API_VERSION_1_3;

void LogFailure(const char* step, VkResult result) {
  Log(kLogError, "Vulkan: %s failed (%d)", step, static_cast<int>(result));
}

// Asked before the layer is requested, because vkCreateInstance fails as a whole when a named
// layer is absent. The first call only gets the count that sizes the array for the second.
bool LayerInstalled(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateInstanceLayerProperties(&count, layers.data());
  for (const VkLayerProperties& layer : layers) {
    // The view makes this a comparison of the texts; two char pointers would compare by address.
    if (std::string_view(layer.layerName) == name) return true;
  }
  return false;
}

std::vector<std::string> DeviceExtensions(VkPhysicalDevice device) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> listed(count);
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, listed.data());
  std::vector<std::string> names;
  names.reserve(count);
  for (const VkExtensionProperties& e : listed) names.emplace_back(e.extensionName);
  return names;
}

// Gathers what ChooseDevice judges a GPU by: its API version, its type and one flag per queue
// family. The flags keep the order Vulkan lists the families in, so a position in the list is also
// the family's index.
DeviceCandidate Describe(VkPhysicalDevice device, VkSurfaceKHR surface) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(device, &props);
  DeviceCandidate candidate;
  candidate.apiVersion = props.apiVersion;
  candidate.type = props.deviceType;
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  for (uint32_t i = 0; i < count; ++i) {
    VkBool32 present = VK_FALSE;
    // Only a family with graphics is asked about the surface, and any other gets false: a single
    // queue has to both draw and present.
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surface, &present);
    }
    candidate.graphicsAndPresent.push_back(present == VK_TRUE);
  }
  return candidate;
}

}  // namespace

Context::~Context() {
  // CPU-side members only: the Vulkan objects were released by Shutdown (or never made).
  capture = nullptr;
  passTimings.clear();
  deviceName.clear();
  // Dropped without being called: a deletion needs a live device, and Shutdown has already run
  // those that were waiting when it released one.
  for (FrameSlot& slot : frames) slot.deferred.clear();
  renderFinished.clear();
  views.clear();
  images.clear();
}

// Works in the order the function pointers become available: volk first finds the loader, then the
// instance is created, then its functions are loaded, and only then can the debug messenger be
// made.
bool Context::CreateInstance() {
  // The loader library; its Windows name is the one a player's log shows.
  if (volkInitialize() != VK_SUCCESS) {
    LogFailure("loading vulkan-1.dll", VK_ERROR_INITIALIZATION_FAILED);
    return false;
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Quorvane";
  app.pEngineName = "Quorvane";
  app.apiVersion = kApiVersion;

  uint32_t glfwCount = 0;
  const char** glfwExtensions = glfwGetRequiredInstanceExtensions(&glfwCount);
  // GLFW returns null when it cannot make Vulkan surfaces on this machine; the range is then empty
  // whatever the count holds.
  std::vector<const char*> extensions(glfwExtensions, glfwExtensions + (glfwExtensions ? glfwCount : 0));
  std::vector<const char*> layers;

  const Validation validation = ParseValidation(platform::GetEnv("QV_VK_VALIDATION"));
  // The reserved binding slot is an addition to the GPU-assisted checks and is valid only together
  // with them. Both arrays must live until vkCreateInstance returns, since features only points at
  // one of them.
  VkValidationFeatureEnableEXT gpuChecks[] = {VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT,
                                              VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_RESERVE_BINDING_SLOT_EXT};
  VkValidationFeatureEnableEXT syncChecks[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  bool validationOn = false;
  if (validation != Validation::kOff) {
    if (!LayerInstalled(kValidationLayer)) {
      Log(kLogWarn, "QV_VK_VALIDATION=1, but the validation layer isn't installed (set VK_LAYER_PATH)");
    } else {
      // Set only once the layer was found. It later decides the feature chain and the messenger
      // too, so the messenger is created only when its extension was requested.
      validationOn = true;
      layers.push_back(kValidationLayer);
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      const bool gpu = validation == Validation::kGpu;
      // The count has to match the array picked on the next line: two entries for the GPU checks,
      // one for synchronization.
      features.enabledValidationFeatureCount = gpu ? 2 : 1;
      features.pEnabledValidationFeatures = gpu ? gpuChecks : syncChecks;
      Log(kLogInfo, "Vulkan validation on (%s)", gpu ? "GPU-assisted shader checks" : "with synchronization checks");
    }
  }

  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pNext = validationOn ? &features : nullptr;
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledLayerCount = static_cast<uint32_t>(layers.size());
  instanceInfo.ppEnabledLayerNames = layers.data();
  instanceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  instanceInfo.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateInstance(&instanceInfo, nullptr, &instance); r != VK_SUCCESS) {
    // A null handle makes a later Init try again and Shutdown skip the instance.
    instance = VK_NULL_HANDLE;
    LogFailure("vkCreateInstance", r);
    return false;
  }
  // Fills the instance-level functions only. Device-level ones stay unset until volkLoadDevice in
  // Init, so none of them may be called before that.
  volkLoadInstanceOnly(instance);

  if (validationOn) {
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType =
        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = DebugCallback;
    vkCreateDebugUtilsMessengerEXT(instance, &messenger, nullptr, &debugMessenger);
  }

  return true;
}

// The surface comes before the choice of GPU, because Describe asks whether each graphics family
// can present to it. Everything from the allocator on needs the device. A step that fails returns
// at once and leaves the earlier objects to Shutdown.
bool Context::Init(GLFWwindow* windowHandle, bool vsyncOn) {
  window = windowHandle;
  vsync = vsyncOn;
  if (!instance && !CreateInstance()) return false;

  if (VkResult r = glfwCreateWindowSurface(instance, window, nullptr, &surface); r != VK_SUCCESS) {
    surface = VK_NULL_HANDLE;
    LogFailure("creating the window surface", r);
    return false;
  }

  uint32_t deviceCount = 0;
  vkEnumeratePhysicalDevices(instance, &deviceCount, nullptr);
  std::vector<VkPhysicalDevice> devices(deviceCount);
  vkEnumeratePhysicalDevices(instance, &deviceCount, devices.data());
  std::vector<DeviceCandidate> candidates;
  // One candidate per device in the same order, so that choice.device can index the device list
  // below.
  for (VkPhysicalDevice d : devices) candidates.push_back(Describe(d, surface));
  const DeviceChoice choice = ChooseDevice(candidates);
  if (choice.device < 0) {
    Log(kLogError, "Vulkan: no GPU with Vulkan 1.3 that can show the window");
    return false;
  }
  physicalDevice = devices[choice.device];
  queueFamily = choice.queueFamily;

  // Kept as a member because more than this method reads it: LoadCaches passes it along when
  // reading the cache file, so it must be filled before that call.
  vkGetPhysicalDeviceProperties(physicalDevice, &properties);
  deviceName = properties.deviceName;
  vendorId = properties.vendorID;
  anisotropy = ChooseAnisotropy(properties.limits.maxSamplerAnisotropy);

  std::vector<const char*> deviceExtensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  const std::vector<std::string> listed = DeviceExtensions(physicalDevice);
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR rateFeatures{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
  // The shading rate is optional, unlike the features switched on further down. Its features and
  // limits are queried only when the extension is listed, and the extension is enabled only when
  // ShadingRateUsable accepts both.
  if (Listed(listed, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME)) {
    VkPhysicalDeviceFeatures2 supported{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    supported.pNext = &rateFeatures;
    vkGetPhysicalDeviceFeatures2(physicalDevice, &supported);
    VkPhysicalDeviceFragmentShadingRatePropertiesKHR rateProps{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props2.pNext = &rateProps;
    vkGetPhysicalDeviceProperties2(physicalDevice, &props2);
    shadingRateSupport = ShadingRateUsable(rateFeatures, rateProps);
    if (shadingRateSupport) deviceExtensions.push_back(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME);
  }
  rayQuerySupport = RayQueriesListed(listed);

  // Switched on without asking: a device that lacks one fails vkCreateDevice, which is the
  // clearest report of a GPU this renderer cannot use.
  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  features2.features.independentBlend = VK_TRUE;
  features2.features.multiDrawIndirect = VK_TRUE;
  // Without it an indirect draw must have firstInstance 0.
  features2.features.drawIndirectFirstInstance = VK_TRUE;
  features2.features.depthClamp = VK_TRUE;
  features2.features.samplerAnisotropy = VK_TRUE;
  features2.features.textureCompressionBC = VK_TRUE;
  features2.features.shaderClipDistance = VK_TRUE;
  VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  // Gives shaders the draw's index, base vertex and base instance.
  v11.shaderDrawParameters = VK_TRUE;
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  v12.drawIndirectCount = VK_TRUE;
  // This group serves the bindless texture array: shaders may index it with a value that differs
  // between invocations, its length is chosen when the set is allocated, slots may stay empty, and
  // unused ones may be written while the set is bound or in use by a pending frame.
  v12.descriptorIndexing = VK_TRUE;
  v12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
  v12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
  v12.descriptorBindingUpdateUnusedWhilePending = VK_TRUE;
  v12.descriptorBindingPartiallyBound = VK_TRUE;
  v12.descriptorBindingVariableDescriptorCount = VK_TRUE;
  v12.runtimeDescriptorArray = VK_TRUE;
  // Lets buffer blocks use tightly packed members, for example a vec3 array with a stride of 12
  // bytes instead of 16.
  v12.scalarBlockLayout = VK_TRUE;
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.shaderDemoteToHelperInvocation = VK_TRUE;
  // The barrier helpers declared in the header are built on synchronization2 and need this
  // feature.
  v13.synchronization2 = VK_TRUE;
  v13.dynamicRendering = VK_TRUE;
  // SPIR-V 1.6 states a compute shader's workgroup size with LocalSizeId, which needs it.
  v13.maintenance4 = VK_TRUE;
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR rateOn{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
  rateOn.pipelineFragmentShadingRate = VK_TRUE;
  rateOn.attachmentFragmentShadingRate = VK_TRUE;
  // Links the structures into one chain: features2, 1.1, 1.2, 1.3 and, when usable, the shading
  // rate. The last link must follow shadingRateSupport, because its features may be enabled only
  // along with the extension added above.
  features2.pNext = &v11;
  v11.pNext = &v12;
  v12.pNext = &v13;
  v13.pNext = shadingRateSupport ? &rateOn : nullptr;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The core features travel in this chain as VkPhysicalDeviceFeatures2, so pEnabledFeatures has
  // to stay null.
  deviceInfo.pNext = &features2;
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<uint32_t>(deviceExtensions.size());
  deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
  if (VkResult r = vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device); r != VK_SUCCESS) {
    // Shutdown takes a null device to mean that nothing below this point was made, and goes
    // straight on to the surface and the instance.
    device = VK_NULL_HANDLE;
    LogFailure("vkCreateDevice", r);
    return false;
  }
  // Loads the device-level functions straight from this device, which skips the loader's dispatch.
  // They are process-wide pointers, so they serve one device at a time. vkGetDeviceQueue on the
  // next line is the first to need them.
  volkLoadDevice(device);
  vkGetDeviceQueue(device, queueFamily, 0, &queue);

  // VMA gets just the two lookup functions and fetches the rest through them, as volk leaves no
  // linked Vulkan functions to use.
  VmaVulkanFunctions functions{};
  functions.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
  functions.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
  VmaAllocatorCreateInfo allocatorInfo{};
  allocatorInfo.vulkanApiVersion = kApiVersion;
  allocatorInfo.instance = instance;
  allocatorInfo.physicalDevice = physicalDevice;
  allocatorInfo.device = device;
  allocatorInfo.pVulkanFunctions = &functions;
  if (VkResult r = vmaCreateAllocator(&allocatorInfo, &allocator); r != VK_SUCCESS) {
    allocator = VK_NULL_HANDLE;
    LogFailure("vmaCreateAllocator", r);
    return false;
  }

  for (FrameSlot& slot : frames) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets a slot's command buffer be reset by itself and recorded anew each time the slot comes
    // round.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = queueFamily;
    vkCreateCommandPool(device, &poolInfo, nullptr, &slot.commandPool);
    VkCommandBufferAllocateInfo bufferInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    bufferInfo.commandPool = slot.commandPool;
    bufferInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bufferInfo.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &bufferInfo, &slot.commandBuffer);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // A slot's fence is waited on before the slot is used. Were it created unsignalled, the first
    // wait would be for work that was never submitted and would not end.
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    vkCreateFence(device, &fenceInfo, nullptr, &slot.fence);
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(device, &semaphoreInfo, nullptr, &slot.imageAvailable);
  }

  uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  // Zero valid bits mean that this queue family cannot write timestamps. GPU timing is optional:
  // without it queryPool stays null, timestampPeriod stays 0 and the start-up goes on.
  if (families[queueFamily].timestampValidBits != 0 && properties.limits.timestampPeriod > 0.0f) {
    VkQueryPoolCreateInfo queryInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    queryInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Both slots share one pool: 2 * (2 + 24) = 52 queries.
    queryInfo.queryCount = kQueryCount;
    if (vkCreateQueryPool(device, &queryInfo, nullptr, &queryPool) == VK_SUCCESS) {
      timestampPeriod = properties.limits.timestampPeriod;
    } else {
      queryPool = VK_NULL_HANDLE;
    }
  }

  VkCommandPoolCreateInfo uploadPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  uploadPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  uploadPoolInfo.queueFamilyIndex = queueFamily;
  vkCreateCommandPool(device, &uploadPoolInfo, nullptr, &uploadCommandPool);
  CreateUploadRing();

  LoadCaches();

  if (!CreateSwapchain()) return false;

  // The version packs the major number from bit 22 and the minor from bit 12. Vulkan 1.3 is
  // 4206592: shifted by 22 it gives 1, and shifted by 12 it gives 1027, whose low ten bits are 3.
  // The first mask drops the variant bits at the top.
  Log(kLogInfo, "Vulkan %u.%u on %s (variable rate shading: %s, ray queries: %s)",
      (properties.apiVersion >> 22) & 0x7Fu, (properties.apiVersion >> 12) & 0x3FFu, deviceName.c_str(),
      shadingRateSupport ? "yes" : "no", rayQuerySupport ? "yes" : "no");
  return true;
}

// Releases in reverse order of dependence. The upload ring and the caches go first, while the
// device still works; then the GPU is idled, its objects are destroyed, and the device, surface
// and instance follow. Handles are nulled on the way so that a second Init starts from nothing.
void Context::Shutdown() {
  if (device) {
    DestroyUploadRing();
    SaveCaches();
    // Nothing below may be destroyed while a frame still uses it, and the deferred deletions rely
    // on this wait instead of their slot's fence.
    vkDeviceWaitIdle(device);
    for (FrameSlot& slot : frames) {
      // Run before the allocator goes, since a deletion may release buffers or images through it.
      for (auto& deletion : slot.deferred) deletion();
      slot.deferred.clear();
      // Destroying the pool also frees the command buffer allocated from it, which is why that
      // handle is only nulled below.
      vkDestroyCommandPool(device, slot.commandPool, nullptr);
      vkDestroyFence(device, slot.fence, nullptr);
      vkDestroySemaphore(device, slot.imageAvailable, nullptr);
      slot.commandPool = VK_NULL_HANDLE;
      slot.commandBuffer = VK_NULL_HANDLE;
      slot.fence = VK_NULL_HANDLE;
      slot.imageAvailable = VK_NULL_HANDLE;
    }
    DestroyBuffer(readback);
    if (queryPool) vkDestroyQueryPool(device, queryPool, nullptr);
    queryPool = VK_NULL_HANDLE;
    vkDestroyCommandPool(device, uploadCommandPool, nullptr);
    uploadCommandPool = VK_NULL_HANDLE;
    if (pipelineCache) vkDestroyPipelineCache(device, pipelineCache, nullptr);
    pipelineCache = VK_NULL_HANDLE;
    DestroySwapchain();
    // Memory taken from the allocator has to be given back before this, the read-back buffer above
    // included.
    if (allocator) vmaDestroyAllocator(allocator);
    allocator = VK_NULL_HANDLE;
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
  }
  // A start-up that stopped before the device still made an instance (and maybe a surface): a
  // second Init in the same process must not inherit them.
  if (instance) {
    // A surface may be destroyed only after its swapchain, which went with the device above, and
    // before the instance it belongs to.
    if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
    // Null when validation was off; the extension's function may then not be loaded at all, so the
    // check also guards the call itself.
    if (debugMessenger) vkDestroyDebugUtilsMessengerEXT(instance, debugMessenger, nullptr);
    vkDestroyInstance(instance, nullptr);
  }
  surface = VK_NULL_HANDLE;
  debugMessenger = VK_NULL_HANDLE;
  instance = VK_NULL_HANDLE;
}

// Makes the cache from the saved file, or an empty one when there is no folder or no usable data.
// A failure here does not stop Init.
void Context::LoadCaches() {
  const std::filesystem::path folder = cacheDir;
  std::string data;
  if (!folder.empty()) data = ReadPipelineCacheFile(folder / kPipelineCacheFileName, properties);
  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  if (vkCreatePipelineCache(device, &info, nullptr, &pipelineCache) != VK_SUCCESS) {
    // The driver refused data that looked like its own: start empty rather than without a cache.
    Log(kLogWarn, "Vulkan: the driver refused the pipeline cache %s; starting a new one",
        (folder / kPipelineCacheFileName).string().c_str());
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    // Pipelines can be created with a null cache as well; they are then compiled without one.
    if (vkCreatePipelineCache(device, &info, nullptr, &pipelineCache) != VK_SUCCESS) pipelineCache = VK_NULL_HANDLE;
  }
}

// Has to run while the device and the pipeline cache exist, so Shutdown calls it before destroying
// either.
void Context::SaveCaches() {
  if (cacheDir.empty()) return;
  if (pipelineCache) {
    size_t size = 0;
    std::string data;
    if (vkGetPipelineCacheData(device, pipelineCache, &size, nullptr) == VK_SUCCESS && size > 0) {
      data.resize(size);
      // The first call gave the size and this one the bytes, storing the length actually written
      // in size. Any other result, VK_INCOMPLETE included, empties the data, so a partial cache is
      // not written and an existing file stays as it was.
      if (vkGetPipelineCacheData(device, pipelineCache, &size, data.data()) != VK_SUCCESS) size = 0;
      data.resize(size);
    }
    if (!data.empty()) WritePipelineCacheFile(cacheDir / kPipelineCacheFileName, data);
  }
}

// Every successful call makes a new module, which the caller has to destroy.
VkShaderModule Context::CreateShaderModule(const std::string& name, bool glDialect) {
  const SpirvModule* spirv = FindSpirv(name, glDialect);
  if (!spirv) {
    Log(kLogError, "Vulkan: no shader %s", name.c_str());
    return VK_NULL_HANDLE;
  }
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants bytes here, while the embedded shader counts 32-bit words: 300 words give 1200.
  info.codeSize = spirv->wordCount * sizeof(uint32_t);
  info.pCode = spirv->words;
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS) {
    Log(kLogError, "Vulkan: %s failed (%d)", "vkCreateShaderModule", static_cast<int>(r));
    return VK_NULL_HANDLE;
  }
  return module;
}

std::string Context::VendorName() const {
  switch (vendorId) {
    case 0x1002: return "AMD";
    case 0x10DE: return "NVIDIA Corporation";
    case 0x8086: return "Intel";
    default: return "Unknown";
  }
}

// The seam comes before the test for a lost device, so a test can bring about a loss that did not
// happen or hide one that did. Other errors are only returned, for the caller to act on.
VkResult Context::Checked(const char* call, VkResult result) {
  if (resultSeam) result = resultSeam(call, result);
  if (result == VK_ERROR_DEVICE_LOST) Stop(call, result);
  return result;
}

void Context::Stop(const char* call, VkResult result) {
  // The first failure is the one worth logging; calls that fail after it would only repeat its
  // consequences.
  if (deviceLost_) return;
  deviceLost_ = true;
  LogFailure(call, result);
}

namespace {
// Atomic because the layer calls back on the thread that made the Vulkan call, while the count may
// be read from another.
std::atomic<uint64_t> validationMessages{0};
}  // namespace

uint64_t ValidationMessageCount() { return validationMessages.load(); }

const void* TakeReadback(const Context& ctx, const Buffer (&readback)[2], bool (&pending)[2]) {
  const int slot = ctx.currentSlot;
  if (!pending[slot]) return nullptr;
  // Cleared before the mapping is checked, so a copy is handed out at most once and an unmapped
  // buffer uses up its flag too.
  pending[slot] = false;
  const Buffer& buffer = readback[slot];
  if (!buffer.mapped) return nullptr;
  // Memory that is not host-coherent may still show the CPU stale bytes after the GPU's copy; this
  // makes the new ones visible.
  vmaInvalidateAllocation(ctx.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
  return buffer.mapped;
}

VKAPI_ATTR VkBool32 VKAPI_CALL DebugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  // The same warning every frame would bury everything else: the 1st, 100th, 200th ... only.
  static auto* counts = new std::unordered_map<int32_t, uint64_t>();
  ++validationMessages;
  // Counted by message id, whatever the text says: 250 messages with one id give three log
  // entries, at 1, 100 and 200.
  const uint64_t count = ++(*counts)[data->messageIdNumber];
  if (count == 1 || count % 100 == 0) {
    const char* level = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ? kLogError : kLogWarn;
    Log(level, "Vulkan validation: %s", data->pMessage ? data->pMessage : "");
  }
  // False lets the Vulkan call that caused the message go ahead; true would make it fail with a
  // validation error.
  return VK_FALSE;
}

}  // namespace qv::vk
