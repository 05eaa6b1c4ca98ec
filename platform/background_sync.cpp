#include "platform/background_sync.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/system.h"

namespace pyravert::platform {

int BackgroundSync::dataSync(File& file) { return file.dataSync() ? 0 : -1; }

BackgroundSync::BackgroundSync(const File& file, SyncFunction sync, FailureReport report)
    : file_(file.duplicate()), sync_(sync), report_(std::move(report)) {}

BackgroundSync::~BackgroundSync() { stop(); }

void BackgroundSync::request() {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_ || !file_.valid()) return;  // without a handle of its own, the final sync does it
  wanted_ = true;
  if (!started_) {
    started_ = true;
    hold.unlock();
    try {
      thread_ = std::thread([this] { run(); });
      nameThread(thread_, "pyravert-sync");  // so that a profile tells it apart
    } catch (const std::system_error&) {
      // No thread: the final sync does all of it.
    }
    return;
  }
  hold.unlock();
  wake_.notify_one();
}

void BackgroundSync::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundSync::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return wanted_ || stopping_; });
    if (!wanted_) return;  // stopping, nothing asked for
    wanted_ = false;
    hold.unlock();
    const int error = sync_(file_) == 0 ? 0 : errno;
    if (error != 0 && error != EINVAL && report_) report_(error);
    hold.lock();
  }
}

}  // namespace pyravert::platform
