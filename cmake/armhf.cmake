# Cross-build for the box (Debian armhf, Raspberry Pi 2 and newer):
#   scripts/armhf.sh            installs what is missing, builds build-armhf and
#                               runs the tests under qemu-arm
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Needs crossbuild-essential-armhf, pkgconf:armhf, qemu-user and the :armhf
# libraries that scripts/armhf.sh installs; ctest then runs every test through
# qemu (cmake/qemu-arm.sh). No sysroot: Debian's multiarch directories hold
# the armhf headers and libraries beside the native ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)
# The ABI notes about parameter passing changes are not warnings about our code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# ARMv7 (Debian armhf's baseline): the Pi 1 and Zero (ARMv6) are not targets.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm.sh)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
