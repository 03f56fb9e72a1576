# Every dependency comes from Debian's archive (scripts/setup installs them). Each is exposed as
# an imported target named dep::<name> so folders link by name and never by path.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenGL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(glm REQUIRED)

pkg_check_modules(QV_GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(QV_LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(QV_ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(QV_BULLET REQUIRED IMPORTED_TARGET bullet)

add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
add_library(dep::glfw ALIAS PkgConfig::QV_GLFW)
add_library(dep::lua ALIAS PkgConfig::QV_LUA)
add_library(dep::enet ALIAS PkgConfig::QV_ENET)
add_library(dep::bullet ALIAS PkgConfig::QV_BULLET)

add_library(dep_glm INTERFACE)
target_link_libraries(dep_glm INTERFACE glm::glm)
# Radians everywhere, clip depth -1..1 (OpenGL), and the experimental helpers (quaternion and
# matrix decomposition) the engine uses.
target_compile_definitions(dep_glm INTERFACE GLM_FORCE_RADIANS GLM_ENABLE_EXPERIMENTAL)
add_library(dep::glm ALIAS dep_glm)

add_library(dep_stb INTERFACE)
target_include_directories(dep_stb SYSTEM INTERFACE /usr/include/stb)
target_link_libraries(dep_stb INTERFACE stb)
add_library(dep::stb ALIAS dep_stb)

# Dear ImGui 1.86 with its GLFW, OpenGL 3 and Vulkan backends (Debian ships them in libimgui).
add_library(dep_imgui INTERFACE)
target_include_directories(dep_imgui SYSTEM INTERFACE /usr/include/imgui /usr/include/imgui/backends)
target_link_libraries(dep_imgui INTERFACE imgui stb dep::glfw)
add_library(dep::imgui ALIAS dep_imgui)

# Header-only libraries from newer suites, unpacked into QV_DEPS_PREFIX.
set(QV_NEWER_INCLUDE ${QV_DEPS_PREFIX}/usr/include)
if(NOT EXISTS ${QV_NEWER_INCLUDE}/miniaudio.h)
  message(FATAL_ERROR "Newer-suite libraries are missing from ${QV_DEPS_PREFIX}: run scripts/setup")
endif()

add_library(dep_miniaudio INTERFACE)
target_include_directories(dep_miniaudio SYSTEM INTERFACE ${QV_NEWER_INCLUDE})
target_link_libraries(dep_miniaudio INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(dep::miniaudio ALIAS dep_miniaudio)

add_library(dep_sol2 INTERFACE)
target_include_directories(dep_sol2 SYSTEM INTERFACE ${QV_NEWER_INCLUDE})
# Without the safeties a release build accepts wrong argument kinds from scripts.
target_compile_definitions(dep_sol2 INTERFACE SOL_ALL_SAFETIES_ON=1 SOL_PRINT_ERRORS=0)
target_link_libraries(dep_sol2 INTERFACE dep::lua)
add_library(dep::sol2 ALIAS dep_sol2)

# meshoptimizer 0.22 (trixie), unpacked into QV_DEPS_PREFIX: a shared library outside the
# loader's paths, so everything that links it carries an rpath to the prefix.
set(QV_NEWER_LIBDIR ${QV_DEPS_PREFIX}/usr/lib/x86_64-linux-gnu)
find_library(QV_MESHOPTIMIZER_LIBRARY NAMES meshoptimizer PATHS ${QV_NEWER_LIBDIR} NO_DEFAULT_PATH)
if(NOT QV_MESHOPTIMIZER_LIBRARY OR NOT EXISTS ${QV_NEWER_INCLUDE}/meshoptimizer.h)
  message(FATAL_ERROR "meshoptimizer is missing from ${QV_DEPS_PREFIX}: run scripts/setup")
endif()
add_library(dep_meshoptimizer INTERFACE)
target_include_directories(dep_meshoptimizer SYSTEM INTERFACE ${QV_NEWER_INCLUDE})
target_link_libraries(dep_meshoptimizer INTERFACE ${QV_MESHOPTIMIZER_LIBRARY})
target_link_options(dep_meshoptimizer INTERFACE "LINKER:-rpath,${QV_NEWER_LIBDIR}")
add_library(dep::meshoptimizer ALIAS dep_meshoptimizer)

# The updater's transfers, digests and signatures, and its zip reader; X11 for the key map the
# launcher reads before it has a window.
pkg_check_modules(QV_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QV_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(QV_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(QV_X11 REQUIRED IMPORTED_TARGET x11)
add_library(dep::curl ALIAS PkgConfig::QV_CURL)
add_library(dep::crypto ALIAS PkgConfig::QV_CRYPTO)
add_library(dep::archive ALIAS PkgConfig::QV_ARCHIVE)
add_library(dep::x11 ALIAS PkgConfig::QV_X11)

# The OpenXR loader: it finds the installed runtime (XR_RUNTIME_JSON or the active-runtime file).
pkg_check_modules(QV_OPENXR REQUIRED IMPORTED_TARGET openxr)
add_library(dep::openxr ALIAS PkgConfig::QV_OPENXR)

# Vulkan: headers only (the loader is opened at run time through volk, never linked), volk's
# loader source and Vulkan Memory Allocator from the prefix, glslang with its SPIR-V generator.
find_package(Vulkan REQUIRED)
find_package(glslang CONFIG REQUIRED)
if(NOT EXISTS ${QV_NEWER_INCLUDE}/volk.c OR NOT EXISTS ${QV_NEWER_INCLUDE}/vk_mem_alloc.h)
  message(FATAL_ERROR "volk or Vulkan Memory Allocator is missing from ${QV_DEPS_PREFIX}: run scripts/setup")
endif()
add_library(dep_vulkan INTERFACE)
target_include_directories(dep_vulkan SYSTEM INTERFACE ${Vulkan_INCLUDE_DIRS} ${QV_NEWER_INCLUDE})
target_compile_definitions(dep_vulkan INTERFACE VK_NO_PROTOTYPES)
target_link_libraries(dep_vulkan INTERFACE ${CMAKE_DL_LIBS})
add_library(dep::vulkan ALIAS dep_vulkan)
add_library(dep_glslang INTERFACE)
target_link_libraries(dep_glslang INTERFACE glslang::glslang glslang::SPIRV glslang::glslang-default-resource-limits)
add_library(dep::glslang ALIAS dep_glslang)

# Recast/Detour with its tile cache and crowd: bookworm's librecast-dev has neither a CMake nor a
# pkg-config file, so its headers and four libraries are found by name.
find_path(QV_RECAST_INCLUDE_DIR recastnavigation/Recast.h REQUIRED)
set(QV_RECAST_LIBRARIES)
foreach(lib Recast Detour DetourTileCache DetourCrowd)
  find_library(QV_RECAST_${lib} NAMES ${lib} REQUIRED)
  list(APPEND QV_RECAST_LIBRARIES ${QV_RECAST_${lib}})
endforeach()
add_library(dep_recast INTERFACE)
target_include_directories(dep_recast SYSTEM INTERFACE ${QV_RECAST_INCLUDE_DIR})
target_link_libraries(dep_recast INTERFACE ${QV_RECAST_LIBRARIES})
add_library(dep::recast ALIAS dep_recast)
