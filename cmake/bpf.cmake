# Live capture: BPF programs at the system-call and scheduler tracepoints,
# compiled with CO-RE against the kernel types kept in the repository
# (live/bpf/kernel_types.h), so the build reads nothing of the build host's
# kernel and libbpf fits the offsets to the running kernel's BTF at load; and
# a bpftool skeleton that the loader (live/loader.cpp) opens, loads and
# attaches. Sets ZERKA_LIVE (ON when all of it is here) and, then, the library
# zerka_bpf. Without clang, bpftool or libbpf, live capture is left out with a
# message saying what is missing and how to get it, and the rest builds.
option(ZERKA_LIVE_CAPTURE "build live capture of this host when its tools are here" ON)
set(ZERKA_LIVE OFF)

# The one place that says which processors live capture runs on: the user
# side plays the host's system calls on the engine of the host's target,
# x86_64's or AArch64's.
set(ZERKA_LIVE_PROCESSORS "^(x86_64|AMD64|aarch64|arm64|ARM64)$")

# The architecture the programs are built for (the registers they read at
# the system-call tracepoints), from the build's target processor.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(bpf_arch_default x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(bpf_arch_default arm64)
else()
  set(bpf_arch_default "")
endif()
set(ZERKA_BPF_ARCH "${bpf_arch_default}" CACHE STRING
    "the BPF programs' target architecture, x86 or arm64 (default: from the target processor)")

if(NOT ZERKA_LIVE_CAPTURE)
  message(STATUS "live capture is left out of the build: ZERKA_LIVE_CAPTURE is OFF")
else()
  find_program(ZERKA_BPF_CLANG NAMES clang clang-14 clang-15 clang-16)
  find_program(ZERKA_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin /usr/local/sbin)
  find_path(ZERKA_LIBBPF_INCLUDE bpf/libbpf.h)
  find_library(ZERKA_LIBBPF NAMES bpf)
  set(missing "")
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "${ZERKA_LIVE_PROCESSORS}")
    list(APPEND missing "an x86_64 or AArch64 target, the ones live capture runs on (this build is for '${CMAKE_SYSTEM_PROCESSOR}')")
  endif()
  if(NOT ZERKA_BPF_ARCH MATCHES "^(x86|arm64)$")
    list(APPEND missing "a BPF target architecture (ZERKA_BPF_ARCH x86 or arm64, not '${ZERKA_BPF_ARCH}')")
  endif()
  if(NOT ZERKA_BPF_CLANG)
    list(APPEND missing "clang, which compiles the BPF programs (Debian: apt-get install clang)")
  endif()
  if(NOT ZERKA_BPFTOOL)
    list(APPEND missing "bpftool, which makes their skeleton (Debian: apt-get install bpftool)")
  endif()
  if(NOT ZERKA_LIBBPF_INCLUDE OR NOT ZERKA_LIBBPF)
    list(APPEND missing "libbpf, which loads them (Debian: apt-get install libbpf-dev)")
  endif()
  if(missing)
    list(JOIN missing "; " missing)
    message(STATUS "live capture is left out of the build: missing ${missing}; "
                   "or configure with -DZERKA_LIVE_CAPTURE=OFF to leave it out on purpose")
  else()
    set(ZERKA_LIVE ON)
  endif()
endif()

if(ZERKA_LIVE)
  set(bpf_dir ${CMAKE_BINARY_DIR}/live/bpf)
  file(MAKE_DIRECTORY ${bpf_dir})
  # The project's own sources under its warnings; libbpf's headers are
  # system headers.
  set(ZERKA_BPF_CFLAGS -target bpf -O2 -g -Wall -I${CMAKE_SOURCE_DIR} -isystem ${ZERKA_LIBBPF_INCLUDE})
  if(ZERKA_WERROR)
    list(APPEND ZERKA_BPF_CFLAGS -Werror)
  endif()
  # Each program file compiles on its own against live/bpf/common.bpf.h;
  # bpftool links the objects into the one the skeleton is made of.
  set(ZERKA_BPF_SOURCES common zerka proc)
  set(ZERKA_BPF_HEADERS ${CMAKE_SOURCE_DIR}/live/bpf/common.bpf.h ${CMAKE_SOURCE_DIR}/live/bpf/kernel_types.h
      ${CMAKE_SOURCE_DIR}/live/facts.h ${CMAKE_SOURCE_DIR}/live/facts_proc.h
      ${CMAKE_SOURCE_DIR}/kernel/plan_items.h)
  set(bpf_objects "")
  foreach(src IN LISTS ZERKA_BPF_SOURCES)
    add_custom_command(
      OUTPUT ${bpf_dir}/${src}.o
      COMMAND ${ZERKA_BPF_CLANG} ${ZERKA_BPF_CFLAGS} -D__TARGET_ARCH_${ZERKA_BPF_ARCH}
              -c ${CMAKE_SOURCE_DIR}/live/bpf/${src}.bpf.c -o ${bpf_dir}/${src}.o
      DEPENDS ${CMAKE_SOURCE_DIR}/live/bpf/${src}.bpf.c ${ZERKA_BPF_HEADERS}
      COMMENT "BPF programs of live capture: ${src}.bpf.c (${ZERKA_BPF_ARCH})"
      VERBATIM)
    list(APPEND bpf_objects ${bpf_dir}/${src}.o)
  endforeach()
  add_custom_command(
    OUTPUT ${bpf_dir}/zerka.bpf.o
    COMMAND ${ZERKA_BPFTOOL} gen object ${bpf_dir}/zerka.bpf.o ${bpf_objects}
    DEPENDS ${bpf_objects}
    COMMENT "BPF programs of live capture, linked"
    VERBATIM)
  add_custom_command(
    OUTPUT ${bpf_dir}/zerka.skel.h
    COMMAND ${ZERKA_BPFTOOL} gen skeleton ${bpf_dir}/zerka.bpf.o name zerka_bpf > ${bpf_dir}/zerka.skel.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${bpf_dir}/zerka.skel.h.tmp ${bpf_dir}/zerka.skel.h
    DEPENDS ${bpf_dir}/zerka.bpf.o
    COMMENT "skeleton of the BPF programs"
    VERBATIM)
  add_custom_target(zerka_bpf_skeleton DEPENDS ${bpf_dir}/zerka.skel.h)

  add_library(zerka_bpf STATIC live/loader.cpp live/loader.h live/facts.h)
  add_dependencies(zerka_bpf zerka_bpf_skeleton)
  # The skeleton is generated C; it is read as a system header so its style
  # does not meet the project's warnings.
  target_include_directories(zerka_bpf SYSTEM PRIVATE ${bpf_dir} ${ZERKA_LIBBPF_INCLUDE})
  target_link_libraries(zerka_bpf PUBLIC ${ZERKA_LIBBPF} Threads::Threads)
  target_compile_definitions(zerka_bpf PUBLIC ZERKA_LIVE=1)
endif()
