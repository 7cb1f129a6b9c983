# Linux on another architecture. A Linux target is its triple,
# VELM_CROSS_TRIPLE (for example aarch64-linux-gnu): it is built by Debian's
# cross g++ of that triple (or by Clang for the triple, on that g++'s
# libraries), and its programs run under QEMU's user-mode
# emulator of the triple's architecture, its first field (qemu-aarch64), with
# the cross libraries' root. A preset sets VELM_QEMU only for an emulator of
# another name. The port is the host's.
if(NOT VELM_CROSS_TRIPLE)
  message(FATAL_ERROR "a Linux target's preset sets VELM_CROSS_TRIPLE (aarch64-linux-gnu)")
endif()
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VELM_CROSS_TRIPLE}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELM_CROSS_TRIPLE)

# A compiler given on the command line takes precedence: another g++ of the
# triple, or Clang, which finds Debian's cross GCC of the triple (its
# libstdc++, libgcc, start files and ld) by itself (see port/compiler.cmake).
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${VELM_CROSS_TRIPLE}-g++)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../compiler.cmake)
velm_cross_compiler(GCC ${VELM_CROSS_TRIPLE}-g++ TARGET ${VELM_CROSS_TRIPLE})

set(velm_sysroot /usr/${VELM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${velm_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VELM_PORT linux CACHE STRING "Platform port: a folder under port/")
set(VELM_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} CACHE STRING
    "QEMU's user-mode emulator of the target's programs")
# ctest runs the target's programs through this script.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-qemu-user
    --qemu ${VELM_QEMU} --sysroot ${velm_sysroot})
