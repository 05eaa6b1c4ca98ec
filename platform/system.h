// What the system tells or does besides files: cores, thread names, random bytes, UTC time, the
// terminal, standard output, and console interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace pyravert::platform {

// The cores this process may run on (its affinity mask: a taskset counts), at least 1.
int usableCores();

// Names a thread for debuggers and process listings (at most 15 characters are kept on Linux).
// Not examined: a thread without a name works as well.
void nameThread(std::thread& thread, const char* name);
void nameCurrentThread(const char* name);

// Fills out with random bytes from the system; false when it has none to give yet.
bool randomBytes(void* out, size_t length);

// One pointer per thread, handed to `release` when its thread ends, through the system's own
// thread-exit hook (a key with a destructor on POSIX, a fiber-local slot with a callback on
// Windows). For per-thread resources such as codec handles: a thread_local object with a
// destructor is not safe on every target (with mingw-w64's GCC the emulated TLS block may be
// freed before the destructor runs on it). A slot lives as long as the process: make it once
// (a function-local `static ThreadSlot&` over `new`) and never destroy it.
class ThreadSlot {
 public:
  using Release = void (*)(void*);
  explicit ThreadSlot(Release release) noexcept;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() = delete;

  void* get() const noexcept;  // nullptr until set on this thread
  // Stores value for this thread (an earlier value is not released: the caller does that);
  // false when the system gave no slot, and the caller keeps value.
  bool set(void* value) noexcept;

 private:
  uint64_t key_ = 0;
  bool valid_ = false;
};

// UTC calendar parts of seconds since 1970, and back.
bool utcParts(int64_t seconds, std::tm* out);
int64_t utcSeconds(const std::tm& parts);

// Standard error as the command line draws on it.
bool standardErrorIsTerminal();
int terminalColumns();  // 80 when it cannot tell

// The process's environment as "NAME=value" entries.
std::vector<std::string> environmentEntries();

// A folder of its own under the system's temporary folder, made new: for tests and scratch
// work. "" with errno when none can be made.
std::string makeScratchFolder(const std::string& prefix);

// Console interrupts: SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break and the console's close on
// Windows (reported as SIGINT, SIGINT and SIGTERM). After takeOver() none of them ends the
// process by itself: each is handed to the one thread that waits in wait().
enum Interrupt : int { kNoInterrupt = 0, kInterruptSignal = 2, kTerminateSignal = 15 };
class Interrupts {
 public:
  // Call before any thread starts (their signal masks follow the caller's on Linux).
  static void takeOver();
  // One that came before takeOver() and is still pending, taken now; kNoInterrupt for none.
  static int takePending();
  // Blocks until an interrupt (its number) or wake() (kNoInterrupt).
  static int wait();
  // Ends one wait() of another thread.
  static void wake();
};

// Ends the process at once with the status, nothing flushed or destroyed.
[[noreturn]] void exitNow(int status);

}  // namespace pyravert::platform
