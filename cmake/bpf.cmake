# Live capture: BPF programs at the system-call tracepoints, compiled at build
# time with CO-RE against a vmlinux.h that bpftool makes from the running
# kernel's BTF (into the build tree, never the source tree), and a bpftool
# skeleton that the loader (live/loader.cpp) opens, loads and attaches with
# libbpf. Sets ZERKA_LIVE (ON when all of it is here) and, then, the library
# zerka_bpf. Without clang, bpftool, libbpf or the kernel's BTF, live capture
# is left out with a message saying what is missing and the rest builds.
option(ZERKA_LIVE_CAPTURE "build live capture of this host when its tools are here" ON)
set(ZERKA_BTF_FILE /sys/kernel/btf/vmlinux CACHE FILEPATH "the kernel BTF vmlinux.h is made from")
set(ZERKA_LIVE OFF)

if(NOT ZERKA_LIVE_CAPTURE)
  message(STATUS "live capture is left out of the build: ZERKA_LIVE_CAPTURE is OFF")
else()
  find_program(ZERKA_BPF_CLANG NAMES clang clang-14 clang-15 clang-16)
  find_program(ZERKA_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin /usr/local/sbin)
  find_path(ZERKA_LIBBPF_INCLUDE bpf/libbpf.h)
  find_library(ZERKA_LIBBPF NAMES bpf)
  set(missing "")
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    list(APPEND missing "an x86_64 host")
  endif()
  if(NOT ZERKA_BPF_CLANG)
    list(APPEND missing "clang")
  endif()
  if(NOT ZERKA_BPFTOOL)
    list(APPEND missing "bpftool")
  endif()
  if(NOT ZERKA_LIBBPF_INCLUDE OR NOT ZERKA_LIBBPF)
    list(APPEND missing "libbpf (libbpf-dev)")
  endif()
  if(NOT EXISTS ${ZERKA_BTF_FILE})
    list(APPEND missing "kernel BTF (${ZERKA_BTF_FILE})")
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "live capture is left out of the build: missing ${missing}")
  else()
    set(ZERKA_LIVE ON)
  endif()
endif()

if(ZERKA_LIVE)
  set(bpf_dir ${CMAKE_BINARY_DIR}/live/bpf)
  file(MAKE_DIRECTORY ${bpf_dir})
  add_custom_command(
    OUTPUT ${bpf_dir}/vmlinux.h
    COMMAND ${ZERKA_BPFTOOL} btf dump file ${ZERKA_BTF_FILE} format c > ${bpf_dir}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${bpf_dir}/vmlinux.h.tmp ${bpf_dir}/vmlinux.h
    COMMENT "vmlinux.h from the kernel's BTF"
    VERBATIM)
  set(bpf_src ${CMAKE_SOURCE_DIR}/live/bpf/zerka.bpf.c)
  add_custom_command(
    OUTPUT ${bpf_dir}/zerka.bpf.o
    COMMAND ${ZERKA_BPF_CLANG} -target bpf -O2 -g -D__TARGET_ARCH_x86 -Wall -Werror
            -isystem ${bpf_dir} -I${CMAKE_SOURCE_DIR} -idirafter ${ZERKA_LIBBPF_INCLUDE}
            -c ${bpf_src} -o ${bpf_dir}/zerka.bpf.o
    DEPENDS ${bpf_src} ${CMAKE_SOURCE_DIR}/live/bpf/proc.bpf.c ${CMAKE_SOURCE_DIR}/live/facts.h
            ${CMAKE_SOURCE_DIR}/live/facts_proc.h ${bpf_dir}/vmlinux.h
    COMMENT "BPF programs of live capture"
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
