# ARM926EJ-S (ARMv5TE) without an operating system: Debian's arm-none-eabi
# toolchain and newlib, with console, clock and exit served by a debugging
# host through ARM semihosting.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

# A compiler given on the command line (another ARM g++) takes precedence.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER arm-none-eabi-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
endif()
# The compilers cannot link a test program without the semihosting specs.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Software floating point; no exceptions or RTTI, which the program does not
# use and which would only bloat the image.
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm926ej-s -marm -mfloat-abi=soft -fno-exceptions -fno-rtti")
# newlib-nano with its printf float support and semihosting (rdimon).
set(CMAKE_EXE_LINKER_FLAGS_INIT "--specs=nano.specs --specs=rdimon.specs -u _printf_float -Wl,--gc-sections")
set(CMAKE_EXECUTABLE_SUFFIX_CXX .elf)

set(VELM_PORT arm926 CACHE STRING "Platform port: a folder under port/")
# ctest runs the target's programs through this script.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../port/arm926/run-semihosted)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
