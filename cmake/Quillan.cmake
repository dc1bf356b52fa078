# Build helpers shared by every folder.

# Adds each named folder that holds a CMakeLists.txt.
function(quillan_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every child folder of the current one that holds a CMakeLists.txt.
function(quillan_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# quillan_library(<name> SOURCES ... [DEPS ...] [DEFINES ...])
# A static library; DEPS are linked publicly.
function(quillan_library name)
  cmake_parse_arguments(QL "" "" "SOURCES;DEPS;DEFINES" ${ARGN})
  add_library(${name} STATIC ${QL_SOURCES})
  if(QL_DEPS)
    target_link_libraries(${name} PUBLIC ${QL_DEPS})
  endif()
  if(QL_DEFINES)
    target_compile_definitions(${name} PUBLIC ${QL_DEFINES})
  endif()
endfunction()

# quillan_test(<name> SOURCES ... [DEPS ...] [LABELS label] [TIMEOUT s] [TSAN])
# A GoogleTest program; each test case becomes its own CTest test (so each
# runs in its own process with its own state root). LABELS is one of unit
# (the default), system (needs root or real processes) or slow.
# TSAN marks a test of threaded code: the ThreadSanitizer build
# (QUILLAN_TSAN=ON) builds and runs only such tests, through the target
# tsan_tests.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
function(quillan_test name)
  cmake_parse_arguments(QT "TSAN" "TIMEOUT;LABELS" "SOURCES;DEPS" ${ARGN})
  if(QUILLAN_TSAN AND NOT QT_TSAN)
    return()
  endif()
  if(NOT QT_LABELS)
    set(QT_LABELS unit)
  endif()
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 300)
  endif()
  add_executable(${name} ${QT_SOURCES})
  if(QT_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${QT_DEPS} qtest_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QTEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${QT_LABELS} TIMEOUT ${QT_TIMEOUT})
endfunction()

# quillan_variant_library(<name> SOURCES ... [DEPS ...] [VARIANT_DEPS ...])
# A library in the service's build (<name>) and in the web control's and the
# adapter utility's older builds (<name>_control with QUILLAN_BUILD_CONTROL,
# <name>_utility with QUILLAN_BUILD_UTILITY), all from the same sources. Each
# VARIANT_DEPS library is linked in the same build (fnd_os gives fnd_os,
# fnd_os_control, fnd_os_utility); DEPS are linked as they stand.
function(quillan_variant_library name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS;VARIANT_DEPS" ${ARGN})
  foreach(variant "" _control _utility)
    set(defines)
    if(variant STREQUAL "_control")
      set(defines QUILLAN_BUILD_CONTROL)
    elseif(variant STREQUAL "_utility")
      set(defines QUILLAN_BUILD_UTILITY)
    endif()
    set(deps)
    foreach(dep IN LISTS QV_VARIANT_DEPS)
      list(APPEND deps ${dep}${variant})
    endforeach()
    quillan_library(${name}${variant} SOURCES ${QV_SOURCES} DEPS ${deps} ${QV_DEPS} DEFINES ${defines})
  endforeach()
endfunction()
