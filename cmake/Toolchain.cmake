# Compiler settings shared by every target.

set(QAVRA_SANITIZERS "" CACHE STRING "Sanitizers to build with, as -fsanitize takes them")
option(QAVRA_WARNINGS_AS_ERRORS "Fail the build on a compiler warning" ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_RELEASE "-O2 -DNDEBUG")
  set(CMAKE_${language}_FLAGS_SANITIZE "-Og -g1 -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS")
  set(CMAKE_${language}_VISIBILITY_PRESET hidden)
  set(CMAKE_${language}_STANDARD_REQUIRED ON)
  set(CMAKE_${language}_EXTENSIONS OFF)
endforeach()
set(CMAKE_C_STANDARD 99)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# Records are filled with designated initialisers, which leave the other fields zero on purpose.
add_compile_options(-Wall -Wextra -Wshadow -Wformat -Wundef -Wno-missing-field-initializers
                    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(CMAKE_CXX_COMPILER_ID STREQUAL GNU AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)  # GCC bug 105329: false reports inside std::string
endif()
if(QAVRA_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
if(QAVRA_SANITIZERS)
  add_compile_options(-fsanitize=${QAVRA_SANITIZERS} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QAVRA_SANITIZERS})
endif()
add_link_options(LINKER:--as-needed)

find_program(QAVRA_CCACHE ccache)
if(QAVRA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${QAVRA_CCACHE})
endif()
