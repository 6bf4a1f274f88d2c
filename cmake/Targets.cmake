# The few ways in which this project makes a target.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# qavra_find_package(<NAME> <pkg-config module>...) defines PkgConfig::<NAME> for the whole project.
function(qavra_find_package name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endfunction()

# qavra_add_module(<name> SOURCES <file>... [LINK <target>...]) makes the static library qavra_<name>.
function(qavra_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  add_library(qavra_${name} STATIC ${arg_SOURCES})
  target_include_directories(qavra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/runtime/core
                                                  ${PROJECT_SOURCE_DIR}/runtime)
  target_link_libraries(qavra_${name} PUBLIC Threads::Threads ${arg_LINK})
endfunction()

# qavra_export_only(<shared library> <list file>) exports the listed symbols and no other.
# A listed symbol that nothing defines fails the link.
function(qavra_export_only target list_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} names)
  list(JOIN names ";\n    " globals)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n")
  list(TRANSFORM names PREPEND "LINKER:--require-defined=")
  target_link_options(${target} PRIVATE LINKER:--version-script=${script} ${names})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# qavra_add_test_support(<name> SOURCES <file>... [LINK <target>...]) makes the fixture library qavra_test_<name>.
function(qavra_add_test_support name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  add_library(qavra_test_${name} STATIC ${arg_SOURCES})
  target_link_libraries(qavra_test_${name} PUBLIC qavra_test_settings ${arg_LINK})
endfunction()

# qavra_add_test_program(<name> SOURCES <file>... [LINK <target>...]) makes a program for tests to start.
function(qavra_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE qavra_test_settings ${arg_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin
                                           BUILD_RPATH ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  # An RPATH, unlike a RUNPATH, also serves a dlopen that a sanitizer has intercepted.
  target_link_options(${name} PRIVATE LINKER:--disable-new-dtags)
endfunction()

# qavra_add_test(<name> SOURCES <file>... [LINK <target>...] [NEEDS <target>...]) makes the GoogleTest program
# <name>_tests. CTest runs each of its tests in a process of its own, as "<name>.Suite.Test".
# NEEDS names the programs and libraries that the tests start or load.
function(qavra_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK;NEEDS")
  qavra_add_test_program(${name}_tests SOURCES ${arg_SOURCES} LINK qavra_test_main qavra_test_support ${arg_LINK})
  if(arg_NEEDS)
    add_dependencies(${name}_tests ${arg_NEEDS})
  endif()
  gtest_discover_tests(${name}_tests TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()
