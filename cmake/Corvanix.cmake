# Build functions shared by every folder.

# Flags of module code in the host builds: freestanding, no exceptions or RTTI, no sibling-call
# optimisation (so a host service always sees the module that called it, in both engines), and
# unwind tables so the board can end a module that powers off or hangs.
add_library(CorvanixModuleFlags INTERFACE)
target_compile_options(CorvanixModuleFlags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
  -fno-optimize-sibling-calls -fasynchronous-unwind-tables -fvisibility=hidden
  -fno-strict-aliasing)
target_include_directories(CorvanixModuleFlags INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_link_options(CorvanixModuleFlags INTERFACE -Wl,--no-undefined -Wl,--as-needed)

# Flags of the real images: built for size (PEI modules run in place from flash), with DWARF line
# and variable information in the objects. The image link drops it; the side file NAME.debug keeps
# it (see _corvanix_fw_image) for GDB, llvm-symbolizer and the simulator's diagnoses. The objects are compiled with it always: at -Oz clang 14 lays out a few IA32 call
# sites differently when debug information is on (add esp instead of pop), so code compiled
# without it would not be the code the side file describes. Functions carry no MSVC-mangled
# linkage names, which GDB cannot demangle, so that `break EcWriteRegister` finds them.
set(CORVANIX_FW_FLAGS
  -std=c++20 -Oz -g -gdwarf-4 -mllvm -dwarf-linkage-names=Abstract
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
  -mno-stack-arg-probe -fno-optimize-sibling-calls -fno-strict-aliasing -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror)
find_program(CORVANIX_CLANG NAMES clang++ clang++-14)
find_program(CORVANIX_LLD_LINK NAMES lld-link lld-link-14)

# Every test program and, through their dependencies, what the tests run (the CLI, the 32-bit
# build, the images): what the sanitizer tree builds, without the tools no test runs.
add_custom_target(corvanix-tests)

# corvanix_host_test(NAME sources... LIBS libs...): a GoogleTest executable registered with ctest.
function(corvanix_host_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CORVANIX_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    CORVANIX_FW_DIR="${CMAKE_BINARY_DIR}/fw"
    CORVANIX_BUILD_DIR="${CMAKE_BINARY_DIR}"
    CORVANIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  corvanix_test_pch(${name})
  add_dependencies(corvanix-tests ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${CORVANIX_BUILD}.")
endfunction()

# corvanix_whole_board_tests(TEST...): tests that boot the whole board on both engines need every
# module: the host shared objects, the 32-bit helper, the CLI and the real images. Call it after
# the modules are declared.
function(corvanix_whole_board_tests)
  get_property(fw_targets GLOBAL PROPERTY CORVANIX_FW_TARGETS)
  get_property(native GLOBAL PROPERTY CORVANIX_NATIVE_MODULES)
  foreach(t ${ARGN})
    add_dependencies(${t} host32 corvanix ${fw_targets} ${native})
  endforeach()
endfunction()

# corvanix_module_library(NAME SOURCES... [HOST_SOURCES...] [FW_SOURCES...] [FW_FLAGS...]): a
# library linked into modules. Each module gets its own copy (its own globals). FW_FLAGS follow
# the image flags when its sources are compiled for an image.
function(corvanix_module_library name)
  cmake_parse_arguments(L "" "" "SOURCES;HOST_SOURCES;FW_SOURCES;LIBRARIES;FW_FLAGS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM L_SOURCES PREPEND ${dir}/)
  list(TRANSFORM L_HOST_SOURCES PREPEND ${dir}/)
  list(TRANSFORM L_FW_SOURCES PREPEND ${dir}/)
  set_property(GLOBAL PROPERTY CORVANIX_LIB_${name}_DIR ${dir})
  set_property(GLOBAL PROPERTY CORVANIX_LIB_${name}_FW_SOURCES ${L_SOURCES} ${L_FW_SOURCES})
  foreach(src IN LISTS L_SOURCES L_FW_SOURCES)
    set_property(GLOBAL PROPERTY CORVANIX_FW_FLAGS_${src} ${L_FW_FLAGS})
  endforeach()
  set_property(GLOBAL PROPERTY CORVANIX_LIB_${name}_LIBRARIES ${L_LIBRARIES})
  if(L_SOURCES OR L_HOST_SOURCES)
    add_library(${name} STATIC ${L_SOURCES} ${L_HOST_SOURCES})
    set_target_properties(${name} PROPERTIES CORVANIX_MODULE_CODE ON)
    target_link_libraries(${name} PUBLIC CorvanixModuleFlags ${L_LIBRARIES})
    target_include_directories(${name} PUBLIC ${dir})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE CorvanixModuleFlags ${L_LIBRARIES})
    target_include_directories(${name} INTERFACE ${dir})
  endif()
endfunction()

# The library closure of a module, in link order.
function(_corvanix_library_closure out)
  set(result "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    if(NOT lib IN_LIST result)
      list(APPEND result ${lib})
      get_property(deps GLOBAL PROPERTY CORVANIX_LIB_${lib}_LIBRARIES)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A real image of a module: PE32 for PEI, PE32+ for DXE, compiled by clang and linked by lld-link.
function(_corvanix_fw_image name phase dir sources libs)
  if(CORVANIX_PREBUILT_FW)
    set(image ${CMAKE_BINARY_DIR}/fw/${name}.efi)
    add_custom_command(OUTPUT ${image}
      COMMAND ${CMAKE_COMMAND} -E copy ${CORVANIX_PREBUILT_FW}/${name}.efi ${image}
      COMMAND ${CMAKE_COMMAND} -E copy ${CORVANIX_PREBUILT_FW}/${name}.efi.sha256 ${image}.sha256
      COMMAND ${CMAKE_COMMAND} -E copy ${CORVANIX_PREBUILT_FW}/${name}.debug ${CMAKE_BINARY_DIR}/fw/${name}.debug
      DEPENDS ${CORVANIX_PREBUILT_FW}/${name}.efi ${CORVANIX_PREBUILT_FW}/${name}.efi.sha256
              ${CORVANIX_PREBUILT_FW}/${name}.debug
      COMMENT "fw ${name}.efi from ${CORVANIX_PREBUILT_FW}" VERBATIM)
    add_custom_target(fw_${name} ALL DEPENDS ${image})
    set_property(GLOBAL APPEND PROPERTY CORVANIX_FW_TARGETS fw_${name})
    return()
  endif()
  if(phase STREQUAL "pei")
    set(target i686-unknown-windows)
    set(extra "")
    # Run in place from flash: the constant data goes into the code section (read and execute,
    # never write), saving a section header and its alignment.
    set(link_extra /merge:.rdata=.text)
  else()
    set(target x86_64-unknown-windows)
    set(extra -mno-red-zone)
    set(link_extra "")
  endif()
  set(all_sources ${sources})
  set(includes -I${PROJECT_SOURCE_DIR}/Include -I${dir})
  _corvanix_library_closure(closure ${libs} BaseMemLib)
  foreach(lib IN LISTS closure)
    get_property(lib_sources GLOBAL PROPERTY CORVANIX_LIB_${lib}_FW_SOURCES)
    get_property(lib_dir GLOBAL PROPERTY CORVANIX_LIB_${lib}_DIR)
    list(APPEND all_sources ${lib_sources})
    list(APPEND includes -I${lib_dir})
  endforeach()
  set(objdir ${CMAKE_BINARY_DIR}/fw/obj/${name})
  set(objects "")
  foreach(src IN LISTS all_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${objdir}/${stem}.obj)
    get_property(source_flags GLOBAL PROPERTY CORVANIX_FW_FLAGS_${src})
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${CORVANIX_CLANG} --target=${target} ${CORVANIX_FW_FLAGS} ${extra} ${source_flags} ${includes}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "fw ${name}: ${stem}.cpp" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/fw/${name}.efi)
  # DXE images are copied into memory to run, so their headers can be packed after the link (no
  # DOS program, no unused data directories): 128 bytes less per image. PEI images run in place
  # from flash and keep their file offsets equal to their RVAs.
  set(post_link "")
  set(post_link_tool "")
  if(NOT phase STREQUAL "pei")
    set(post_link COMMAND corvanix-compact ${image})
    set(post_link_tool corvanix-compact)
  endif()
  # /align wants /driver, says lld-link; the images are not kernel drivers, the warning is known.
  # /timestamp:0: the header carries no link time, so the same sources give the same image.
  set(link ${CORVANIX_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:ModuleEntry
           /nodefaultlib /dll /align:32 /filealign:32 /opt:ref /ignore:4108 /timestamp:0 ${link_extra})
  # The side file NAME.debug: the shipped image followed by the DWARF of the same objects, which
  # two more links with /debug:dwarf give (at the image's base and at one a byte lane above it, to
  # tell the addresses in the DWARF; see Tools/corvanix-debugfile). The image link is untouched.
  if(phase STREQUAL "pei")
    set(moved_base 0x11000000)
  else()
    set(moved_base 0x280000000)
  endif()
  set(debug ${CMAKE_BINARY_DIR}/fw/${name}.debug)
  set(dwarf_link ${objdir}/${name}.dwarf.dll)
  set(moved_link ${objdir}/${name}.moved.dll)
  add_custom_command(OUTPUT ${image} ${image}.sha256 ${debug}
    COMMAND ${link} /out:${image} ${objects}
    ${post_link}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/ImageDigest.cmake
    COMMAND ${link} /debug:dwarf /out:${dwarf_link} ${objects}
    COMMAND ${link} /debug:dwarf /base:${moved_base} /out:${moved_link} ${objects}
    COMMAND corvanix-debugfile ${image} ${dwarf_link} ${moved_link} ${debug}
    DEPENDS ${objects} ${post_link_tool} corvanix-debugfile ${PROJECT_SOURCE_DIR}/cmake/ImageDigest.cmake
    COMMENT "fw ${name}.efi" VERBATIM)
  add_custom_target(fw_${name} ALL DEPENDS ${image})
  set_property(GLOBAL APPEND PROPERTY CORVANIX_FW_TARGETS fw_${name})
endfunction()

# The module descriptions in volume order: for each phase, the modules Volume.json names, in its
# order, then the other module folders of that phase by name; test drivers (under Library/) last.
# A name in Volume.json without a module folder stops the configuration.
function(_corvanix_volume_order out)
  # CONFIGURE_DEPENDS: a new module folder is picked up by the next build, with no configure by hand.
  file(GLOB descriptions LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/Pei/*/Module.json
       ${PROJECT_SOURCE_DIR}/Dxe/*/Module.json
       ${PROJECT_SOURCE_DIR}/Library/*/*/Module.json)
  list(SORT descriptions)
  set(volume_file ${PROJECT_SOURCE_DIR}/Volume.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${volume_file})
  file(READ ${volume_file} volume)
  set(ordered "")
  foreach(phase pei dxe)
    string(TOUPPER ${phase} dir)
    string(SUBSTRING ${dir} 0 1 first)
    string(SUBSTRING ${phase} 1 -1 rest)
    set(folder ${PROJECT_SOURCE_DIR}/${first}${rest})
    string(JSON n LENGTH ${volume} ${phase})
    if(n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON name GET ${volume} ${phase} ${i})
        set(desc ${folder}/${name}/Module.json)
        if(NOT desc IN_LIST descriptions)
          message(FATAL_ERROR "${volume_file}: ${phase} module ${name} has no ${desc}")
        endif()
        list(APPEND ordered ${desc})
      endforeach()
    endif()
    foreach(desc IN LISTS descriptions)
      if(desc MATCHES "^${folder}/" AND NOT desc IN_LIST ordered)
        list(APPEND ordered ${desc})
      endif()
    endforeach()
  endforeach()
  foreach(desc IN LISTS descriptions)
    if(NOT desc IN_LIST ordered)
      list(APPEND ordered ${desc})
    endif()
  endforeach()
  set(${out} ${ordered} PARENT_SCOPE)
endfunction()

# Every module folder holds a Module.json: name, phase (pei or dxe), file GUID, entry sources,
# libraries, DEPEX, what it produces and consumes, its tests. Each becomes a host shared object in
# the build of its phase and, in the host64 build, a real image. The module list of the build
# (modules.json) keeps volume order, which is the order the volume holds and the cores dispatch.
function(corvanix_add_modules)
  _corvanix_volume_order(descriptions)
  set(manifest "")
  foreach(desc IN LISTS descriptions)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${desc})
    get_filename_component(dir ${desc} DIRECTORY)
    file(READ ${desc} json)
    string(JSON name GET ${json} name)
    string(JSON phase GET ${json} phase)
    set(sources "")
    string(JSON n ERROR_VARIABLE err LENGTH ${json} sources)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON s GET ${json} sources ${i})
      list(APPEND sources ${dir}/${s})
    endforeach()
    set(libs "")
    string(JSON n ERROR_VARIABLE err LENGTH ${json} libraries)
    if(NOT err AND n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON s GET ${json} libraries ${i})
        list(APPEND libs ${s})
      endforeach()
    endif()
    set(tests "")
    string(JSON n ERROR_VARIABLE err LENGTH ${json} tests)
    if(NOT err AND n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON s GET ${json} tests ${i})
        if(EXISTS ${dir}/${s})
          list(APPEND tests ${dir}/${s})
        else()
          message(WARNING "${desc}: test ${s} does not exist")
        endif()
      endforeach()
    endif()

    if((phase STREQUAL "pei" AND CORVANIX_BUILD STREQUAL "host32") OR
       (phase STREQUAL "dxe" AND CORVANIX_BUILD STREQUAL "host64"))
      add_library(${name} MODULE ${sources})
      set_target_properties(${name} PROPERTIES PREFIX "")
      target_link_libraries(${name} PRIVATE CorvanixModuleFlags ${libs})
      target_include_directories(${name} PRIVATE ${dir})
      if(tests)
        set(sim CorvanixSimPei)
        if(phase STREQUAL "dxe")
          set(sim CorvanixSimDxe)
        endif()
        corvanix_host_test(${name}Test ${tests} LIBS ${sim})
        target_include_directories(${name}Test PRIVATE ${dir})
        add_dependencies(${name}Test ${name})
      endif()
      set_property(GLOBAL APPEND PROPERTY CORVANIX_NATIVE_MODULES ${name})
      # Who links each library, for a library's tests that run every module using it.
      foreach(lib IN LISTS libs)
        set_property(GLOBAL APPEND PROPERTY CORVANIX_LIB_${lib}_USERS ${name})
      endforeach()
    endif()
    if(CORVANIX_BUILD STREQUAL "host64")
      _corvanix_fw_image(${name} ${phase} ${dir} "${sources}" "${libs}")
    endif()
    string(JSON json SET ${json} "description" "\"${desc}\"")
    if(manifest)
      string(APPEND manifest ",\n")
    endif()
    string(APPEND manifest "${json}")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/modules.json "[\n${manifest}\n]\n")
endfunction()

# Every header of Include/ compiles, with its layout checks, for both image targets.
if(CORVANIX_BUILD STREQUAL "host64" AND NOT CORVANIX_PREBUILT_FW)
  file(GLOB_RECURSE include_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Include/*.h)
  set(stamp ${CMAKE_BINARY_DIR}/fw/obj/IncludeCheck.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fw/obj
    COMMAND ${CORVANIX_CLANG} --target=i686-unknown-windows ${CORVANIX_FW_FLAGS} -I${PROJECT_SOURCE_DIR}/Include
            -fsyntax-only ${PROJECT_SOURCE_DIR}/Include/IncludeCheck.cpp
    COMMAND ${CORVANIX_CLANG} --target=x86_64-unknown-windows ${CORVANIX_FW_FLAGS} -mno-red-zone
            -I${PROJECT_SOURCE_DIR}/Include -fsyntax-only ${PROJECT_SOURCE_DIR}/Include/IncludeCheck.cpp
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/Include/IncludeCheck.cpp ${include_headers}
    COMMENT "Include/ layout checks for the image targets" VERBATIM)
  add_custom_target(fw_include_check ALL DEPENDS ${stamp})
endif()
