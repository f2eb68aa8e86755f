# Precompiled headers for the host code of the sanitizer tree: the simulator, the tools and the
# tests. Most of their sources include nlohmann/json (through the board settings) and the tests
# GoogleTest; parsing those once per build instead of once per source file takes a sixth off the
# instrumented build. Module code (freestanding, no exceptions or RTTI) never gets them: a module
# sees only the headers it names.
#
# The other builds parse their headers in each source file: with a precompiled header, g++ 12
# reports its false bounds findings inside the standard library's inlined string copies at -O2
# (-Warray-bounds), which the sanitizer tree has off anyway and warnings-as-errors would turn into
# a failed build.
#
# Three headers are made per build, each by a small object library, and every other target reuses
# one of them: CorvanixPchLibrary and CorvanixPchProgram (standard library and JSON) for libraries
# and programs, CorvanixPchTest (the same and GoogleTest) for the tests. Reusing needs the same
# compile flags, which every host target of a build has; a target whose flags differ (it links
# module flags) keeps parsing its headers itself.
set(_corvanix_pch_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
  set(_corvanix_pch_default ON)
endif()
option(CORVANIX_PCH "precompile the standard library, JSON and GoogleTest headers of host code"
       ${_corvanix_pch_default})

set(_corvanix_pch_std <algorithm> <array> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <optional> <set> <sstream> <string> <string_view>
    <vector>)

# _corvanix_pch(NAME PIC|PIE LIBS HEADERS...): an object library that makes the header from the
# headers of LIBS, compiled position independent as a library (PIC) or as a program (PIE) is, since
# g++ takes a header only into sources compiled the same way.
function(_corvanix_pch name pic libs)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/Pch.cpp)
  target_link_libraries(${name} PRIVATE ${libs})
  target_precompile_headers(${name} PRIVATE ${ARGN})
  if(pic STREQUAL "PIE")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
endfunction()

if(CORVANIX_PCH)
  set(json nlohmann_json::nlohmann_json)
  _corvanix_pch(CorvanixPchLibrary PIC "${json}" ${_corvanix_pch_std} <nlohmann/json.hpp>)
  _corvanix_pch(CorvanixPchProgram PIE "${json}" ${_corvanix_pch_std} <nlohmann/json.hpp>)
  _corvanix_pch(CorvanixPchTest PIE "${json};GTest::gtest" ${_corvanix_pch_std} <nlohmann/json.hpp>
                <gtest/gtest.h>)
endif()

# corvanix_test_pch(TARGET): the test header for a test executable.
function(corvanix_test_pch target)
  if(CORVANIX_PCH)
    target_precompile_headers(${target} REUSE_FROM CorvanixPchTest)
  endif()
endfunction()

# The host header for every library and program of the folders below DIR that has none yet and is
# not module code (module libraries are marked CORVANIX_MODULE_CODE by corvanix_module_library;
# module shared objects are MODULE libraries).
function(corvanix_host_pch dir)
  if(NOT CORVANIX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^CorvanixPch")
      continue()
    endif()
    get_target_property(module ${t} CORVANIX_MODULE_CODE)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(module OR reuse OR own OR "CorvanixModuleFlags" IN_LIST libs)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM CorvanixPchProgram)
    else()
      target_precompile_headers(${t} REUSE_FROM CorvanixPchLibrary)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    # GoogleTest's own sources (the 32-bit build compiles them) keep their flags; the fuzz targets
    # link module code and are built alone, a few files each.
    if(NOT sub MATCHES "^${PROJECT_SOURCE_DIR}/" OR sub STREQUAL "${PROJECT_SOURCE_DIR}/Fuzz")
      continue()
    endif()
    corvanix_host_pch(${sub})
  endforeach()
endfunction()
