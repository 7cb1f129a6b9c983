# The compiler of a cross build: the port's GCC cross toolchain, or Clang on
# that toolchain's C library, libstdc++, libgcc, start files and binutils, so
# that only the compiler changes. A port's toolchain file states its facts
# once, as GCC takes them, and calls velm_cross_compiler:
#
#   velm_cross_compiler(GCC <the port's g++> [TARGET <Clang's triple>]
#                       [FLAGS <compile and link flags, specs among them>...]
#                       [LINK <link flags>...] [LIBRARIES <libraries>...])
#
# A compiler whose file name holds "clang" is Clang; any other is a GCC and
# is used as it stands. For Clang every fact comes from asking the GCC with
# the same flags, at configure time: its include search list (the multilib's
# C++ headers among them) and the definitions and options its specs add, its
# whole link line (start files, multilib library folders, libraries in their
# groups, linker options) and its GNU ld; the enum and wchar_t sizes of its
# ABI, and Thumb where GCC's code is Thumb. A Linux target's Clang finds
# Debian's cross GCC by the triple itself.
#
# VELM_LINKER picks Clang's linker: "gnu" (the default, the GCC's own ld) or
# "lld" (LLVM's, where it works: see docs/targets.md). The binutils (nm,
# objdump, objcopy, size) are always the GCC's, VELM_TOOL_PREFIX beside it
# (VELM_TOOL_DIR), and the GCC itself is VELM_GCC_COMPILER, which assembles
# the cycle models' worked examples whatever the compiler.
set(VELM_LINKER gnu CACHE STRING "The linker of a Clang build: gnu (GCC's ld) or lld")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELM_LINKER)

function(velm_gcc_run output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "the GCC cross toolchain cannot say its facts (${command}): ${err}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
  set(${output}_ERROR "${err}" PARENT_SCOPE)
endfunction()

# The link options of GCC's collect2 line as Clang's driver takes them: the
# objects and libraries as they are, a linker option behind -Wl, (with its
# argument, for those that take one apart; the library folders too, which
# the driver would move after a linker script that includes from them), the
# LTO plugin's left out.
function(velm_driver_link_options output)
  set(options "")
  set(pending "")
  foreach(word IN LISTS ARGN)
    if(pending)
      list(APPEND options "-Wl,${pending},${word}")
      set(pending "")
    elseif(word MATCHES "^-(plugin|plugin-opt=.*)$" OR word MATCHES "^-plugin-opt")
      if(word STREQUAL "-plugin")
        set(pending "-plugin-skip")
      endif()
    elseif(word MATCHES "^-[uTeoym]$" OR word MATCHES "^--(defsym|script|entry)$")
      set(pending "${word}")
    elseif(word MATCHES "^-l" OR word MATCHES "\\.(o|a)$")
      list(APPEND options "${word}")
    else()
      list(APPEND options "-Wl,${word}")
    endif()
  endforeach()
  list(FILTER options EXCLUDE REGEX "^-Wl,(-plugin-skip|-o),")
  set(${output} "${options}" PARENT_SCOPE)
endfunction()

macro(velm_cross_compiler)
  cmake_parse_arguments(velm_cc "" "GCC;TARGET" "FLAGS;LINK;LIBRARIES" ${ARGN})
  get_filename_component(velm_compiler_name "${CMAKE_CXX_COMPILER}" NAME)
  if(velm_compiler_name MATCHES "clang")
    set(VELM_COMPILER_FAMILY clang)
    set(velm_gcc ${velm_cc_GCC})
  else()
    set(VELM_COMPILER_FAMILY gcc)
    set(velm_gcc ${CMAKE_CXX_COMPILER})
  endif()
  find_program(velm_gcc_path ${velm_gcc} NO_CACHE)
  if(velm_gcc_path)
    velm_gcc_run(velm_gcc_triple ${velm_gcc_path} -dumpmachine)
    get_filename_component(velm_gcc_dir "${velm_gcc_path}" DIRECTORY)
  elseif(VELM_COMPILER_FAMILY STREQUAL clang)
    message(FATAL_ERROR "Clang builds on the GCC cross toolchain's libraries: ${velm_gcc} is not "
                        "installed (scripts/install-deps)")
  else()
    # A GCC that is missing, which CMake names as it looks for the compiler:
    # the binutils are the port's.
    string(REGEX REPLACE "-g\\+\\+$" "" velm_gcc_triple "${velm_cc_GCC}")
    set(velm_gcc_dir "")
  endif()
  set(VELM_TOOL_PREFIX "${velm_gcc_triple}-")
  set(VELM_GCC_COMPILER "${velm_gcc_path}")
  set(VELM_TOOL_DIR "${velm_gcc_dir}")

  string(JOIN " " velm_cc_common ${velm_cc_FLAGS})
  string(STRIP "${velm_cc_common}" velm_cc_common)
  separate_arguments(velm_cc_flag_list UNIX_COMMAND "${velm_cc_common}")
  if(VELM_COMPILER_FAMILY STREQUAL gcc)
    string(JOIN " " velm_cc_link ${velm_cc_LINK})
    set(CMAKE_CXX_FLAGS_INIT "${velm_cc_common}")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${velm_cc_link}")
    string(JOIN " " velm_cc_libraries ${velm_cc_LIBRARIES})
  else()
    set(velm_clang_target ${velm_cc_TARGET})
    if(NOT velm_clang_target)
      set(velm_clang_target ${velm_gcc_triple})
    endif()
    set(CMAKE_CXX_COMPILER_TARGET ${velm_clang_target})
    set(CMAKE_C_COMPILER_TARGET ${velm_clang_target})
    set(velm_clang_flags "")
    foreach(flag IN LISTS velm_cc_flag_list)
      if(NOT flag MATCHES "^-?-specs=")
        string(APPEND velm_clang_flags " ${flag}")
      endif()
    endforeach()
    # The ABI's enum and wchar_t sizes, as GCC has them for these flags, and
    # its instruction set where it is Thumb by default (Debian's armhf).
    velm_gcc_run(velm_gcc_macros ${velm_gcc_path} ${velm_cc_flag_list} -dM -E -x c++ /dev/null)
    if(velm_gcc_macros MATCHES "#define __ARM_SIZEOF_MINIMAL_ENUM 1")
      string(APPEND velm_clang_flags " -fshort-enums")
    endif()
    if(velm_gcc_macros MATCHES "#define __thumb__ 1" AND NOT velm_clang_flags MATCHES " -mthumb")
      string(APPEND velm_clang_flags " -mthumb")
    endif()
    if(velm_gcc_macros MATCHES "#define __ARM_SIZEOF_WCHAR_T 2")
      string(APPEND velm_clang_flags " -fshort-wchar")
    endif()
    set(velm_clang_link "")
    set(velm_clang_libraries "")
    if(NOT CMAKE_SYSTEM_NAME STREQUAL Linux)
      # Without an operating system: GCC's include search list but for GCC's
      # own headers (Clang has its own), and the definitions and code
      # options that its specs add.
      velm_gcc_run(velm_gcc_cpp ${velm_gcc_path} ${velm_cc_flag_list} -E -v -x c++ /dev/null
                   -o /dev/null)
      velm_gcc_run(velm_gcc_own_include ${velm_gcc_path} ${velm_cc_flag_list}
                   -print-file-name=include)
      string(REPLACE "\n" ";" velm_gcc_lines "${velm_gcc_cpp_ERROR}")
      set(velm_in_list FALSE)
      string(APPEND velm_clang_flags " -nostdinc++ -nostdlibinc")
      foreach(line IN LISTS velm_gcc_lines)
        if(line MATCHES "^#include <...> search starts here")
          set(velm_in_list TRUE)
        elseif(line MATCHES "^End of search list")
          set(velm_in_list FALSE)
        elseif(velm_in_list)
          string(STRIP "${line}" velm_dir)
          file(REAL_PATH "${velm_dir}" velm_dir)
          if(NOT velm_dir STREQUAL velm_gcc_own_include AND
             NOT velm_dir STREQUAL "${velm_gcc_own_include}-fixed")
            string(APPEND velm_clang_flags " -isystem ${velm_dir}")
          endif()
        elseif(line MATCHES "/cc1plus ")
          separate_arguments(velm_cc1 UNIX_COMMAND "${line}")
          foreach(word IN LISTS velm_cc1)
            if(word MATCHES "^-D" OR word MATCHES "^-ftls-model=")
              string(APPEND velm_clang_flags " ${word}")
            endif()
          endforeach()
        endif()
      endforeach()
      # GCC's link line: what comes before the object opens Clang's, what
      # comes after it (the libraries, the closing start files) ends it.
      velm_gcc_run(velm_gcc_link ${velm_gcc_path} ${velm_cc_flag_list} ${velm_cc_LINK}
                   "-###" velm-objects.o ${velm_cc_LIBRARIES} -o velm-image)
      string(REPLACE "\n" ";" velm_gcc_lines "${velm_gcc_link_ERROR}")
      foreach(line IN LISTS velm_gcc_lines)
        if(line MATCHES "/collect2\"? ")
          separate_arguments(velm_collect UNIX_COMMAND "${line}")
        endif()
      endforeach()
      if(NOT velm_collect)
        message(FATAL_ERROR "${velm_gcc} -### shows no link line")
      endif()
      list(POP_FRONT velm_collect)
      list(FIND velm_collect velm-objects.o velm_at)
      list(SUBLIST velm_collect 0 ${velm_at} velm_before)
      math(EXPR velm_at "${velm_at} + 1")
      list(SUBLIST velm_collect ${velm_at} -1 velm_after)
      velm_driver_link_options(velm_before ${velm_before})
      velm_driver_link_options(velm_after ${velm_after})
      string(JOIN " " velm_clang_link -nostdlib ${velm_before})
      string(JOIN " " velm_clang_libraries ${velm_after})
      if(VELM_LINKER STREQUAL gnu)
        velm_gcc_run(velm_gcc_ld ${velm_gcc_path} -print-prog-name=ld)
        file(REAL_PATH "${velm_gcc_ld}" velm_gcc_ld)
        # An image without an operating system has no stack permissions:
        # GNU ld's warning of objects without .note.GNU-stack (the C
        # library's, once Clang's carry the note) says nothing here.
        string(APPEND velm_clang_link " -fuse-ld=${velm_gcc_ld} -Wl,--no-warn-execstack")
      endif()
    endif()
    if(VELM_LINKER STREQUAL lld)
      string(APPEND velm_clang_link " -fuse-ld=lld")
    elseif(NOT VELM_LINKER STREQUAL gnu)
      message(FATAL_ERROR "VELM_LINKER '${VELM_LINKER}': gnu or lld")
    endif()
    string(STRIP "${velm_clang_flags}" CMAKE_CXX_FLAGS_INIT)
    string(STRIP "${velm_clang_link}" CMAKE_EXE_LINKER_FLAGS_INIT)
    set(velm_cc_libraries "${velm_clang_libraries}")
  endif()
  set(CMAKE_CXX_STANDARD_LIBRARIES "${velm_cc_libraries}")
endmacro()
