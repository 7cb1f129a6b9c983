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
# library's headers alone (there is no libstdc++ for every board's core). A
# link that warns (objects that disagree on the size of an enum, say) fails.
# The compiler is the preset's GCC, or Clang on that GCC's C library, start
# files and binutils (see port/compiler.cmake).
set(velm_flags ${VELM_CORE_FLAGS})
set(velm_link -nostartfiles -nodefaultlibs -Wl,--gc-sections -Wl,--fatal-warnings
    -L ${velm_board_dir}/${VELM_BOARD_ARCH} -T ${velm_board_dir}/${VELM_BOARD}/board.ld)
if(VELM_BOARD_ARCH STREQUAL "riscv")
  # picolibc, whose printf prints floating point (its specs, in the flags
  # that compile and link alike).
  set(velm_gcc riscv64-unknown-elf-g++)
  list(APPEND velm_flags --specs=picolibc.specs)
  set(velm_clang_target riscv32-unknown-elf)
else()
  # newlib-nano with its printf float support, without semihosting.
  set(velm_gcc arm-none-eabi-g++)
  list(APPEND velm_link --specs=nano.specs -u _printf_float)
  set(velm_clang_target arm-none-eabi)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${velm_gcc})
endif()
# The C library, its maths and the compiler's support, without libstdc++.
include(${velm_board_dir}/../compiler.cmake)
velm_cross_compiler(GCC ${velm_gcc} TARGET ${velm_clang_target} FLAGS ${velm_flags}
                    LINK ${velm_link} LIBRARIES -Wl,--start-group -lc -lm -lgcc -Wl,--end-group)
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-exceptions -fno-rtti")
# Clang 17 and later keep the CSR instructions apart (Zicsr) and mark its
# objects without them, which binutils' objdump then shows as data: the
# extension is named in its -march where it knows it (Clang 14 does not).
if(VELM_COMPILER_FAMILY STREQUAL clang AND VELM_BOARD_ARCH STREQUAL "riscv")
  string(REGEX MATCH "-march=[^ ]+" velm_march "${CMAKE_CXX_FLAGS_INIT}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} --target=${velm_clang_target} ${velm_march}_zicsr
                          -fsyntax-only -x c++ /dev/null
                  RESULT_VARIABLE velm_zicsr OUTPUT_QUIET ERROR_QUIET)
  if(velm_zicsr EQUAL 0)
    string(REPLACE "${velm_march}" "${velm_march}_zicsr" CMAKE_CXX_FLAGS_INIT
           "${CMAKE_CXX_FLAGS_INIT}")
  endif()
endif()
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
