# Linux on another architecture: Debian's cross g++ for VELM_CROSS_TRIPLE
# (for example aarch64-linux-gnu), its programs run under QEMU's user-mode
# emulator VELM_QEMU with the cross libraries' root. The port is the host's.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VELM_CROSS_TRIPLE}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELM_CROSS_TRIPLE)

# A compiler given on the command line takes precedence.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${VELM_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${VELM_CROSS_TRIPLE}-g++)
endif()

set(velm_sysroot /usr/${VELM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${velm_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VELM_PORT linux CACHE STRING "Platform port: a folder under port/")
# ctest runs the target's programs through this script.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-qemu-user
    --qemu ${VELM_QEMU} --sysroot ${velm_sysroot})
