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

# quillan_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program; each test case becomes its own CTest test (so each
# runs in its own process with its own state root). LABELS default to unit.
function(quillan_test name)
  cmake_parse_arguments(QT "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QT_LABELS)
    set(QT_LABELS unit)
  endif()
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 300)
  endif()
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_DEPS} qtest_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QTEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QTEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${QT_LABELS}" TIMEOUT ${QT_TIMEOUT})
endfunction()
