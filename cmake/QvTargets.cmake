# Helpers that keep every folder's CMakeLists.txt a few lines long.

function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

# Everything the executables and test programs link: one interface target that gathers each
# folder's library, so a folder added later needs no edit here.
add_library(qv_all INTERFACE)

# qv_add_library(<folder> [DEPS targets...] [EXCLUDE files...])
# Builds qv_<folder> from every .cpp in the folder and its sub-folders (minus EXCLUDE).
function(qv_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${excluded}$")
  endforeach()
  add_library(qv_${folder} STATIC ${sources})
  target_include_directories(qv_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  qv_warnings(qv_${folder})
  target_link_libraries(qv_${folder} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES qv_${folder})
endfunction()

# Called once every folder is added: the folder libraries call each other in both directions
# (the application owns every service; services log through the application's log), so they
# are linked as one group that the linker rescans until nothing is left unresolved.
function(qv_finish_libraries)
  get_property(libraries GLOBAL PROPERTY QV_LIBRARIES)
  list(JOIN libraries "," joined)
  target_link_libraries(qv_all INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

# qv_add_tests(<name> [GPU] [DEPS targets...])
# One GoogleTest executable from every .cpp in the calling folder; GPU tests carry the label
# "gpu" and are run under xvfb-run by scripts/test.
include(GoogleTest)
function(qv_add_tests name)
  cmake_parse_arguments(ARG "GPU" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  qv_warnings(${name})
  target_link_libraries(${name} PRIVATE qv_all ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(labels unit)
  if(ARG_GPU)
    set(labels gpu)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
