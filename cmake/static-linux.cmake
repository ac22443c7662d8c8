# What the toolchain files of scripts/cross-build.sh share: a program linked
# statically, so that it runs on a bare system (the virtual machines of
# scripts/vm-test.sh hold busybox and nothing else), with the libraries of
# the target's (multiarch) directory. Set CMAKE_SYSTEM_PROCESSOR and
# ZERKA_TRIPLET first. The build's tools (clang for the BPF programs,
# bpftool) are the build host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZERKA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZERKA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZERKA_TRIPLET})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# libbpf as its static archive (a search would find the shared one first),
# and its own dependencies, which the archive does not carry: they come last
# on every link line.
set(ZERKA_LIBBPF /usr/lib/${ZERKA_TRIPLET}/libbpf.a CACHE FILEPATH "libbpf's static archive")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lelf -lz")
# The test programs may not run on the build host, so their tests are listed
# when they run (in the virtual machine), not when they are built.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
