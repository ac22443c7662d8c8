# Cross build for AArch64 Linux with Debian's g++-aarch64-linux-gnu and the
# arm64 builds of the libraries: scripts/cross-build.sh aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZERKA_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/static-linux.cmake)
