# The static x86_64 build of scripts/cross-build.sh x86_64, for the x86_64
# virtual machines.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZERKA_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/static-linux.cmake)
