# Boards without an operating system, flashed and run on their own: no
# semihosting (on a board without a debugger a semihosting call faults), the
# console on the board's UART. The preset names the board and its core:
#   VELM_BOARD            the board's folder under port/board/ (board.cpp, board.ld)
#   VELM_BOARD_ARCH       the core's folder under port/board/ (cortex-m, riscv)
#   VELM_CORE_FLAGS       the core's code generation flags
#   VELM_BOARD_CLOCK_HZ   the core clock that the board's set-up gives
#   VELM_BOARD_BAUD       the console's baud rate (8N1)
# and, for the tools and tests, VELM_BOARD_SERIAL, VELM_QEMU, VELM_QEMU_MACHINE
# and VELM_BOARD_QEMU_CLOCK_HZ (see CMakeLists.txt's velm-target.json).
set(CMAKE_SYSTEM_NAME Generic)
if(VELM_BOARD_ARCH STREQUAL "riscv")
  set(CMAKE_SYSTEM_PROCESSOR riscv32)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELM_CORE_FLAGS VELM_BOARD_ARCH VELM_BOARD)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(velm_board_dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT EXISTS ${velm_board_dir}/${VELM_BOARD}/board.cpp)
  message(FATAL_ERROR "VELM_BOARD '${VELM_BOARD}': no board in ${velm_board_dir}/${VELM_BOARD}")
endif()
if(NOT EXISTS ${velm_board_dir}/${VELM_BOARD_ARCH}/start.cpp)
  message(FATAL_ERROR "VELM_BOARD_ARCH '${VELM_BOARD_ARCH}': no core in ${velm_board_dir}")
endif()

# No exceptions or RTTI, and no C++ library: the program uses the C
# library's headers alone (there is no libstdc++ for every board's core).
set(CMAKE_CXX_FLAGS_INIT "${VELM_CORE_FLAGS} -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-nostartfiles -nodefaultlibs -Wl,--gc-sections -L ${velm_board_dir}/${VELM_BOARD_ARCH} -T ${velm_board_dir}/${VELM_BOARD}/board.ld")
if(VELM_BOARD_ARCH STREQUAL "riscv")
  # picolibc, whose printf prints floating point (its specs, in the flags
  # that compile and link alike).
  string(APPEND CMAKE_CXX_FLAGS_INIT " --specs=picolibc.specs")
else()
  # newlib-nano with its printf float support, without semihosting.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " --specs=nano.specs -u _printf_float")
endif()
# The C library, its maths and the compiler's support, without libstdc++.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--start-group -lc -lm -lgcc -Wl,--end-group"
    CACHE STRING "The libraries of a board's program")
set(CMAKE_EXECUTABLE_SUFFIX_CXX .elf)

set(VELM_PORT board CACHE STRING "Platform port: a folder under port/")
# The board layer's start-up, console and cycle counter, the core's and the
# board's own parts (see port/board/board.h).
set(VELM_BOARD_SOURCES
    ${velm_board_dir}/run.cpp
    ${velm_board_dir}/${VELM_BOARD_ARCH}/start.cpp
    ${velm_board_dir}/${VELM_BOARD}/board.cpp)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
