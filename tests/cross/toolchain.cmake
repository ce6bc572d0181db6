# Cross build with one of Debian's cross compilers, whose programs run under
# qemu-user with the cross libraries as their root (binfmt is not relied on):
#
#   cmake -S . -B build/cross-aarch64 --toolchain tests/cross/toolchain.cmake \
#     -DBYTEDUMP_TRIPLET=aarch64-linux-gnu -DBYTEDUMP_QEMU=qemu-aarch64
#
# CMake runs the test programs it lists and registers through the emulator.
# GTest_DIR names a GoogleTest built with this file (tests/cross/run.sh).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${BYTEDUMP_TRIPLET}")
set(CMAKE_C_COMPILER ${BYTEDUMP_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BYTEDUMP_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${BYTEDUMP_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BYTEDUMP_QEMU} -L /usr/${BYTEDUMP_TRIPLET})
# The checks' own projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BYTEDUMP_TRIPLET BYTEDUMP_QEMU)
