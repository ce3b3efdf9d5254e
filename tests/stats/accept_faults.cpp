#include "accept_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace stats_test {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
#error "the accept filter knows no audit architecture for this machine"
#endif

// How often the answering thread looks whether it is to end, between calls.
constexpr int kAnswerTickMs = 50;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

AcceptFaults::AcceptFaults() : answering_([this] { answer(); }) {}

AcceptFaults::~AcceptFaults() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  answering_.join();
  if (listener_ >= 0) ::close(listener_);
}

common::Status AcceptFaults::Arm() {
  // accept() and accept4() of this machine's system call table stop for an
  // answer; every other call runs.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges a filter needs this, for this thread and its
  // children only.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return common::Fail(errnoText("prctl(PR_SET_NO_NEW_PRIVS)"));
  }
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) return common::Fail(errnoText("seccomp(SECCOMP_SET_MODE_FILTER)"));
  {
    std::lock_guard lock(mu_);
    listener_ = static_cast<int>(listener);
  }
  changed_.notify_all();
  return common::Ok();
}

void AcceptFaults::FailNext(int error, int count) {
  std::lock_guard lock(mu_);
  error_ = error;
  failuresLeft_ = count;
}

bool AcceptFaults::WaitHandedOut(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return failuresLeft_ == 0; });
}

void AcceptFaults::answer() {
  int listener = -1;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return listener_ >= 0 || stop_; });
    if (stop_) return;
    listener = listener_;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kAnswerTickMs) <= 0) continue;
    if ((p.revents & POLLIN) == 0) return;  // every armed thread has ended
    seccomp_notif call{};
    // Fails when the caller went away meanwhile (a signal, its end).
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
    seccomp_notif_resp response{};
    response.id = call.id;
    {
      std::lock_guard lock(mu_);
      if (failuresLeft_ > 0) {
        response.error = -error_;
        --failuresLeft_;
      } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
    }
    changed_.notify_all();
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

}  // namespace stats_test
