// System facts and services over Win32 and the C runtime (msvcrt, shared by every module of
// the process, so that its descriptors and streams are the same everywhere).
#include <windows.h>
// After windows.h, which they need.
#include <ntsecapi.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/win32/text_win32.h"

namespace pyravert::platform {

int usableCores() {
  // A process of more than 64 processors may span several processor groups (every group by
  // default from Windows 11 on); then GetProcessAffinityMask cannot tell and says 0.
  USHORT groups[64] = {};
  USHORT groupCount = static_cast<USHORT>(sizeof groups / sizeof groups[0]);
  if (::GetProcessGroupAffinity(::GetCurrentProcess(), &groupCount, groups) && groupCount > 1) {
    DWORD total = 0;
    for (USHORT i = 0; i < groupCount; ++i) total += ::GetActiveProcessorCount(groups[i]);
    return total > 0 ? static_cast<int>(total) : 1;
  }
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<uint64_t>(process));
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<int>(active) : 1;
}

namespace {

// SetThreadDescription came with Windows 10 1607: looked up, so that the DLL still loads
// before it (where threads simply go unnamed).
void describeThread(HANDLE thread, const char* name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const Describe describe =
      win32::procedureOf<Describe>(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (describe == nullptr || thread == nullptr) return;
  std::wstring wide;
  if (!win32::toWide(name, &wide)) return;
  (void)describe(thread, wide.c_str());  // not examined, see the header
}

}  // namespace

void nameThread(std::thread& thread, const char* name) {
  // std::thread runs on winpthreads here: its native handle is a pthread_t.
  describeThread(static_cast<HANDLE>(::pthread_gethandle(thread.native_handle())), name);
}

void nameCurrentThread(const char* name) { describeThread(::GetCurrentThread(), name); }

// x64 has one calling convention: the release function is the callback as it is.
ThreadSlot::ThreadSlot(Release release) noexcept {
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(release));
  valid_ = index != FLS_OUT_OF_INDEXES;
  if (valid_) key_ = index;
}

void* ThreadSlot::get() const noexcept {
  return valid_ ? FlsGetValue(static_cast<DWORD>(key_)) : nullptr;
}

bool ThreadSlot::set(void* value) noexcept {
  return valid_ && FlsSetValue(static_cast<DWORD>(key_), value) != 0;
}

bool randomBytes(void* out, size_t length) {
  // RtlGenRandom (advapi32's SystemFunction036, which the C runtime's rand_s uses): the
  // system's generator, with no provider to open.
  auto* bytes = static_cast<unsigned char*>(out);
  while (length > 0) {
    const ULONG part = static_cast<ULONG>(std::min<size_t>(length, 1u << 20));
    if (!RtlGenRandom(bytes, part)) return false;
    bytes += part;
    length -= part;
  }
  return true;
}

bool utcParts(int64_t seconds, std::tm* out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return ::_gmtime64_s(out, &t) == 0;
}

int64_t utcSeconds(const std::tm& parts) {
  std::tm copy = parts;
  return static_cast<int64_t>(::_mkgmtime64(&copy));
}

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> block(
      ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring wide(entry);
    entry += wide.size() + 1;
    // "=C:=C:\x": the current folder of each drive, which Windows keeps as entries too.
    if (wide.front() == L'=') continue;
    std::string narrow;
    // An entry with no exact form in the code page could only be misread: left out.
    if (win32::fromWide(wide, &narrow)) entries.push_back(std::move(narrow));
  }
  return entries;
}

std::string makeScratchFolder(const std::string& prefix) {
  std::wstring base(MAX_PATH + 1, L'\0');
  const DWORD got = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (got == 0 || got > base.size()) return win32::failFromLastError(), "";
  base.resize(got);  // ends in a separator
  std::wstring widePrefix;
  if (!win32::toWide(prefix, &widePrefix)) return "";
  constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6] = {};
    if (!randomBytes(bytes, sizeof bytes)) return errno = EAGAIN, "";
    std::wstring path = base + widePrefix;
    // Lower case only: names compare without case here.
    for (const unsigned char b : bytes)
      path += kAlphabet[b % (sizeof kAlphabet / sizeof(wchar_t) - 1)];
    std::string narrow;
    if (!win32::fromWide(path, &narrow)) {
      // The temporary folder's path has no exact form in the code page (a user name outside
      // it): its short name, where the volume keeps short names, has.
      std::wstring shortBase(MAX_PATH + 1, L'\0');
      const DWORD length =
          ::GetShortPathNameW(base.c_str(), shortBase.data(), static_cast<DWORD>(shortBase.size()));
      if (length == 0 || length >= shortBase.size()) return errno = EILSEQ, "";
      shortBase.resize(length);
      if (!win32::fromWide(shortBase, &narrow)) return errno = EILSEQ, "";
      base = shortBase;
      continue;
    }
    std::wstring longForm;
    if (!win32::hostPath(narrow, &longForm)) return "";
    if (::CreateDirectoryW(longForm.c_str(), nullptr)) return narrow;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return win32::failFromLastError(), "";
  }
  errno = EEXIST;
  return "";
}

namespace {

// Interrupts as they arrive, for the one waiting thread: the console's handler runs on a
// thread the system makes for each event.
struct InterruptQueue {
  std::mutex lock;  // guards pending
  std::condition_variable arrived;
  std::deque<int> pending;  // interrupt numbers, and kNoInterrupt for each wake()
};

InterruptQueue& interruptQueue() {
  static InterruptQueue* const queue = new InterruptQueue;  // never destroyed: handlers may
                                                            // still run while the process ends
  return *queue;
}

void push(int number) {
  InterruptQueue& queue = interruptQueue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.pending.push_back(number);
  }
  queue.arrived.notify_one();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      push(kInterruptSignal);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      push(kTerminateSignal);
      // The system ends the process as soon as this returns: the handler's thread waits
      // instead, so that the batch stops as after SIGTERM in the time the system gives (about
      // five seconds for a closed console); the process's end ends this wait.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void Interrupts::takeOver() {
  (void)interruptQueue();                               // made before any handler can run
  (void)::SetConsoleCtrlHandler(onConsoleEvent, TRUE);  // fails only without memory
}

int Interrupts::takePending() {
  InterruptQueue& queue = interruptQueue();
  std::lock_guard<std::mutex> hold(queue.lock);
  for (auto at = queue.pending.begin(); at != queue.pending.end(); ++at) {
    if (*at == kNoInterrupt) continue;  // a wake() is for wait(), not this
    const int number = *at;
    queue.pending.erase(at);
    return number;
  }
  return kNoInterrupt;
}

int Interrupts::wait() {
  InterruptQueue& queue = interruptQueue();
  std::unique_lock<std::mutex> hold(queue.lock);
  queue.arrived.wait(hold, [&queue] { return !queue.pending.empty(); });
  const int number = queue.pending.front();
  queue.pending.pop_front();
  return number;
}

void Interrupts::wake() { push(kNoInterrupt); }

[[noreturn]] void exitNow(int status) {
  // Nothing flushed and no DLL told, as _exit on Linux; _exit backs it should the termination
  // of the own process ever return.
  (void)::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::_exit(status);
}

}  // namespace pyravert::platform
