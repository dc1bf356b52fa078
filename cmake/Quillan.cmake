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

# quillan_script_test(<name> COMMAND ... [LABELS label] [TIMEOUT s])
# A test run by a script (python3, bash) rather than a GoogleTest program.
# Not part of the ThreadSanitizer build.
function(quillan_script_test name)
  cmake_parse_arguments(QS "" "TIMEOUT;LABELS" "COMMAND" ${ARGN})
  if(QUILLAN_TSAN)
    return()
  endif()
  if(NOT QS_LABELS)
    set(QS_LABELS unit)
  endif()
  if(NOT QS_TIMEOUT)
    set(QS_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${QS_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${QS_LABELS} TIMEOUT ${QS_TIMEOUT}
    ENVIRONMENT "QTEST_BINARY_DIR=${PROJECT_BINARY_DIR};QTEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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

# COM server modules and their hosts. The platform stand-ins are the
# process's one "operating system": a host carries them whole and exports
# them; a server module (libquillan.so) links its own code and foundation
# builds only and takes every platform symbol from its host, so queues,
# apartments, handles and dialog records are the host's. These are the
# stand-ins a module may call.
set(QUILLAN_COM_PLATFORM plat_com plat_desktop plat_reg plat_sync plat_error plat_paths plat_process
    plat_profile plat_svc plat_security plat_sock plat_file plat_debug plat_pipe plat_urlcanon
    plat_conntab plat_identity plat_inet)
# The control's downloads, signatures and cabinets.
list(APPEND QUILLAN_COM_PLATFORM plat_wintrust plat_cabinet plat_wininet plat_fileops plat_cert plat_module)
# The clipboard the workspace packages empty (and the session it belongs to).
list(APPEND QUILLAN_COM_PLATFORM plat_ntobj plat_clipboard)

# quillan_com_host(<target>): the target hosts COM server modules.
function(quillan_com_host target)
  set(files)
  foreach(lib IN LISTS QUILLAN_COM_PLATFORM)
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${files} -Wl,--no-whole-archive ${QUILLAN_COM_PLATFORM})
  add_dependencies(${target} ${QUILLAN_COM_PLATFORM})
endfunction()

# quillan_com_module(<name> SOURCES ... [ARCHIVES ...] [OUTPUT_NAME n]): a
# server module (shared library) of these sources and these static
# libraries (linked by their files, without their platform dependencies).
function(quillan_com_module name)
  cmake_parse_arguments(QM "" "OUTPUT_NAME" "SOURCES;ARCHIVES" ${ARGN})
  add_library(${name} SHARED ${QM_SOURCES})
  set(files)
  foreach(lib IN LISTS QM_ARCHIVES)
    list(APPEND files $<TARGET_FILE:${lib}>)
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs)
      target_compile_definitions(${name} PRIVATE ${defs})
    endif()
  endforeach()
  if(QM_ARCHIVES)
    target_link_libraries(${name} PRIVATE -Wl,--start-group ${files} -Wl,--end-group)
    add_dependencies(${name} ${QM_ARCHIVES})
  endif()
  if(QM_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${QM_OUTPUT_NAME})
  endif()
  # The sanitizers' runtime comes with the host.
  target_link_options(${name} PRIVATE -Wl,--allow-shlib-undefined)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# A program that loads the co-installer: the platform functions the
# co-installer calls are exported from the program itself.
function(quillan_setup_host target)
  set(QUILLAN_SETUP_PLATFORM plat_setupapi plat_reg plat_debug plat_error)
  set(files)
  foreach(lib IN LISTS QUILLAN_SETUP_PLATFORM)
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${files} -Wl,--no-whole-archive ${QUILLAN_SETUP_PLATFORM})
  add_dependencies(${target} ${QUILLAN_SETUP_PLATFORM})
endfunction()
