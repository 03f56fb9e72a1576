# Helpers that keep every folder's CMakeLists.txt a few lines long.

# CI builds with QV_WERROR=ON (.ci/run), so a warning fails it there and only warns elsewhere.
option(QV_WERROR "Treat compiler warnings in our own code as errors" OFF)
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Everything the executables and test programs link: one interface target that gathers each
# folder's library, so a folder added later needs no edit here.
add_library(qv_all INTERFACE)

# qv_add_library(<folder> [DEPS targets...] [EXCLUDE files...])
# Builds qv_<folder> ("/" becomes "_": app/core gives qv_app_core) from every .cpp in the folder
# and its sub-folders, minus EXCLUDE and minus every sub-folder with a CMakeLists.txt of its own
# (a library of its own). DEPS are what the folder includes: each library links exactly the
# libraries below it that it uses, so the linker needs no second pass and a cycle fails the build.
function(qv_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" name "qv_${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested)
    get_filename_component(subfolder ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${subfolder}/")
  endforeach()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${excluded}$")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  qv_warnings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(qv_all INTERFACE ${name})
endfunction()

# qv_add_tests(<name> [GPU] [DEPS targets...] [LIBS targets...])
# One GoogleTest executable from every .cpp in the calling folder; GPU tests carry the label
# "gpu" and are run under xvfb-run by scripts/test. The program links every library, or with
# LIBS only those (and what they link), so it builds on its own, as the thread-sanitizer build
# does with the worker-pool and scene tests.
include(GoogleTest)
# Builds every test program that needs no display (scripts/test-sanitized builds only these).
add_custom_target(qv_headless_tests)
function(qv_add_tests name)
  cmake_parse_arguments(ARG "GPU" "" "DEPS;LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS qv_all)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  qv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(labels unit)
  if(ARG_GPU)
    set(labels gpu)
  else()
    add_dependencies(qv_headless_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
