# Values fixed at build time. Code reads them from "build_settings.h" by linking qavra_settings.

set(QAVRA_DEFAULT_ENDPOINT "https://localhost:8443" CACHE STRING "Connection service used when qavra_init names none")
set(QAVRA_CONNECT_SCRAMBLE_TABLE "0x5a, 0x3c, 0x96, 0xe1, 0x27, 0x8d, 0x4b, 0xf0" CACHE STRING
    "The eight bytes that connect strings are XORed with; qavra-cloud and its clients must agree")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(qavra_settings INTERFACE)
target_include_directories(qavra_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
