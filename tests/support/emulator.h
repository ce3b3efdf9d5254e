// A cross-built test runs under an emulator (qemu-arm, CTest's cross-compiling
// emulator), and so must every cross-built program it starts: the machine
// cannot run them directly, and no binfmt handler is assumed. The build
// defines KAVLO_TEST_EMULATOR (the emulator's program) when cross-compiling.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The command line that runs `program` with `args`: through the emulator in
// a cross-build, as it is otherwise.
inline std::vector<std::string> ProgramCommand(const std::string& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> command;
#ifdef KAVLO_TEST_EMULATOR
  command.push_back(KAVLO_TEST_EMULATOR);
#endif
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace testing_support
