# The 32-bit build of the PEI side, made inside this build at build/host32. Its tests are part of
# this build's ctest run.
include(ExternalProject)
set(CORVANIX_HOST32_DIR ${CMAKE_BINARY_DIR}/host32)
ExternalProject_Add(host32
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CORVANIX_HOST32_DIR}
  CMAKE_ARGS -DCORVANIX_BUILD=host32 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
# Its tests are the 32-bit half of the suite.
add_dependencies(corvanix-tests host32)
file(WRITE ${CMAKE_BINARY_DIR}/host32-tests.cmake
  "if(EXISTS \"${CORVANIX_HOST32_DIR}/CTestTestfile.cmake\")\n  subdirs(\"${CORVANIX_HOST32_DIR}\")\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/host32-tests.cmake)
