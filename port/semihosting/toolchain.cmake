# Bare-metal ARM without an operating system: Debian's arm-none-eabi toolchain
# and newlib-nano, with console, clock and exit served by a debugging host
# through ARM semihosting; built by its g++, or by Clang on its libraries
# (port/compiler.cmake). The preset names the core and the board:
#   VELM_CORE_FLAGS     the core's code generation flags
#   VELM_QEMU           the emulator (qemu-system-arm)
#   VELM_QEMU_MACHINE   the emulated board, VELM_QEMU_CPU its core
#   VELM_QEMU_BOARD_NIC ON when the board has a network interface of its own
#   VELM_START_UP       the start-up source, when the C library's is not used
#   VELM_LINKER_SCRIPT  the board's memory map, with VELM_START_UP
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELM_CORE_FLAGS)

# A compiler given on the command line takes precedence: another ARM g++, or
# Clang on this toolchain's libraries (see port/compiler.cmake).
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
endif()
# The compilers cannot link a test program without the semihosting specs.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# No exceptions or RTTI, which the program does not use and which would only
# bloat the image. newlib-nano with its printf float support and semihosting
# (rdimon); a link that warns (objects that disagree on the size of an enum,
# say) fails.
set(velm_link --specs=nano.specs --specs=rdimon.specs -u _printf_float -Wl,--gc-sections
    -Wl,--fatal-warnings)
if(VELM_LINKER_SCRIPT)
  get_filename_component(velm_linker_script_dir ${VELM_LINKER_SCRIPT} DIRECTORY)
  list(APPEND velm_link -nostartfiles -L ${velm_linker_script_dir} -T ${VELM_LINKER_SCRIPT})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../compiler.cmake)
velm_cross_compiler(GCC arm-none-eabi-g++ FLAGS ${VELM_CORE_FLAGS} LINK ${velm_link})
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-exceptions -fno-rtti")
set(CMAKE_EXECUTABLE_SUFFIX_CXX .elf)

set(VELM_PORT semihosting CACHE STRING "Platform port: a folder under port/")
# ctest runs the target's programs through this script.
set(VELM_QEMU qemu-system-arm CACHE STRING "The emulator of the target's programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-semihosted
    --qemu ${VELM_QEMU} --machine ${VELM_QEMU_MACHINE} --cpu ${VELM_QEMU_CPU})
if(VELM_QEMU_BOARD_NIC)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --board-nic)
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
