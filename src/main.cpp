// kavlo: parses the option, builds the daemon and runs it.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "common/exit.h"
#include "supervisor/flags.h"

int main(int argc, char** argv) {
  // One malloc arena for every thread. By default glibc gives threads arenas
  // of their own (up to eight per core on 64 bits), each keeping the memory
  // its thread freed: on an idle box that was two thirds of the daemon's
  // private memory, for threads that allocate little and seldom at once.
  mallopt(M_ARENA_MAX, 1);
  // Block SIGINT and SIGTERM before any thread starts, so every thread
  // inherits the mask and the daemon's interrupt worker alone takes them.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  // A peer that closes a socket (or a reader of standard output that goes
  // away) must give a write error, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "kavlo";
  const auto parsed = supervisor::ParseFlags(
      program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case supervisor::FlagParse::Outcome::Help:
      std::fputs(parsed.message.c_str(), stderr);
      common::Exit(0);
    case supervisor::FlagParse::Outcome::Error:
      std::fputs(parsed.message.c_str(), stderr);
      common::Exit(2);
    case supervisor::FlagParse::Outcome::Run:
      break;
  }

  int status = 0;
  {
    app::Daemon daemon(parsed.flags, interrupts);
    status = daemon.Run();
  }  // every worker stopped and joined
  // Leaves without running static destructors: the logger and the
  // process-wide registries stay usable to the very end.
  common::Exit(status);
}
