// System facts and services over POSIX and Linux.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"

namespace pyravert::platform {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void nameThread(std::thread& thread, const char* name) {
  (void)::pthread_setname_np(thread.native_handle(), name);  // not examined, see the header
}

void nameCurrentThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

ThreadSlot::ThreadSlot(Release release) noexcept {
  pthread_key_t key;
  valid_ = pthread_key_create(&key, release) == 0;
  if (valid_) key_ = key;
}

void* ThreadSlot::get() const noexcept {
  return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

bool ThreadSlot::set(void* value) noexcept {
  return valid_ && pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0;
}

bool randomBytes(void* out, size_t length) {
  return ::getrandom(out, length, GRND_NONBLOCK) == static_cast<ssize_t>(length);
}

bool utcParts(int64_t seconds, std::tm* out) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return ::gmtime_r(&t, out) != nullptr;
}

int64_t utcSeconds(const std::tm& parts) {
  std::tm copy = parts;
  return static_cast<int64_t>(::timegm(&copy));
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::string makeScratchFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

namespace {

// The signals an interrupt arrives by, and the one wake() sends to end a wait.
constexpr int kWakeSignal = SIGUSR1;

sigset_t interruptSet(bool withWake) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (withWake) sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

void Interrupts::takeOver() {
  const sigset_t set = interruptSet(true);
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // fails only for a bad set, built here
}

int Interrupts::takePending() {
  const sigset_t set = interruptSet(false);
  const timespec now{0, 0};
  siginfo_t info{};
  const int number = sigtimedwait(&set, &info, &now);
  return number > 0 ? number : kNoInterrupt;
}

int Interrupts::wait() {
  const sigset_t set = interruptSet(true);
  for (;;) {
    siginfo_t info{};
    const int number = sigwaitinfo(&set, &info);
    if (number < 0) continue;  // EINTR only: the set is valid
    if (number != kWakeSignal) return number;
    // Only wake()'s own signal ends the wait; one sent from outside is ignored. (glibc's
    // pthread_kill arrives as SI_USER from our own pid, so the pid tells them apart.)
    if (info.si_pid == ::getpid()) return kNoInterrupt;
  }
}

void Interrupts::wake() { (void)::kill(::getpid(), kWakeSignal); }  // to our own process

[[noreturn]] void exitNow(int status) { ::_exit(status); }

}  // namespace pyravert::platform
