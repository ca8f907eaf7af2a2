# Instruments every target of the build (library, tests, example) with the
# sanitizer chosen by LINEREPAIR_SANITIZER, and with libFuzzer coverage when
# LINEREPAIR_FUZZ is on. Third-party libraries stay uninstrumented.
set(LINEREPAIR_SANITIZER "" CACHE STRING "Sanitizer for all targets: empty, address (ASan+UBSan) or thread")
set_property(CACHE LINEREPAIR_SANITIZER PROPERTY STRINGS "" address thread)
option(LINEREPAIR_FUZZ "Build the libFuzzer target (clang only)" OFF)

if(LINEREPAIR_SANITIZER STREQUAL "address")
  # float-cast-overflow is not part of gcc's "undefined" group, and the
  # raster stage casts doubles to int.
  set(linerepair_sanitizer_flags -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # clang keeps the vptr check's runtime in its C++-only part, which the C
  # executables (the example, the C smoke test) do not link.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND linerepair_sanitizer_flags -fno-sanitize=vptr)
  endif()
elseif(LINEREPAIR_SANITIZER STREQUAL "thread")
  set(linerepair_sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT LINEREPAIR_SANITIZER STREQUAL "")
  message(FATAL_ERROR "LINEREPAIR_SANITIZER must be empty, address or thread, not '${LINEREPAIR_SANITIZER}'")
endif()

if(LINEREPAIR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LINEREPAIR_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
  endif()
  list(APPEND linerepair_sanitizer_flags -fsanitize=fuzzer-no-link)
endif()

if(linerepair_sanitizer_flags)
  add_compile_options(${linerepair_sanitizer_flags})
  add_link_options(${linerepair_sanitizer_flags})
endif()

# clang links the sanitizer runtime into executables only, so a shared
# library built with it has undefined runtime symbols until it is loaded.
if(linerepair_sanitizer_flags AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(LINEREPAIR_NO_UNDEFINED "")
else()
  set(LINEREPAIR_NO_UNDEFINED "LINKER:--no-undefined")
endif()
