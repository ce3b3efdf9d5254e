#!/bin/sh
# Runs an armhf program under qemu-arm as an ARMv7 (Cortex-A7, the Pi 2's)
# CPU: the cross-build's emulator for CTest and for the programs its tests
# start.
# - A preload list in the environment is meant for the armhf program, so it
#   goes to the program alone (-E): qemu, an amd64 program, would otherwise
#   load the amd64 libraries of the same names into itself.
# - The armhf loader reads no cache of the machine's (amd64) ldconfig, so it
#   is told of /usr/local/lib/arm-linux-gnueabihf, where an armhf system's
#   ldconfig would have looked and scripts/armhf.sh puts the armhf umockdev
#   preload library.
local_libs=/usr/local/lib/arm-linux-gnueabihf
case ":${LD_LIBRARY_PATH:-}:" in
  *":$local_libs:"*) library_path=${LD_LIBRARY_PATH} ;;
  *) library_path=$local_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} ;;
esac
if [ -n "${LD_PRELOAD:-}" ]; then
  preload=$LD_PRELOAD
  unset LD_PRELOAD
  exec qemu-arm -cpu cortex-a7 -E "LD_LIBRARY_PATH=$library_path" -E "LD_PRELOAD=$preload" "$@"
fi
exec qemu-arm -cpu cortex-a7 -E "LD_LIBRARY_PATH=$library_path" "$@"
