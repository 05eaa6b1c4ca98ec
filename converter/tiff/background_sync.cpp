#include "converter/tiff/background_sync.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pyravert {

BackgroundSync::BackgroundSync(int fd, SyncFunction sync, FailureReport report)
    : fd_(fd), sync_(sync), report_(std::move(report)) {}

BackgroundSync::~BackgroundSync() { stop(); }

void BackgroundSync::request() {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_) return;
  wanted_ = true;
  if (!started_) {
    started_ = true;
    hold.unlock();
    try {
      thread_ = std::thread([this] { run(); });
      // Named so that a profile tells it apart; the result is not examined.
      (void)::pthread_setname_np(thread_.native_handle(), "pyravert-sync");
    } catch (const std::system_error&) {
      // No thread: the final fsync does all of it.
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
    const int error = sync_(fd_) == 0 ? 0 : errno;
    if (error != 0 && error != EINVAL && report_) report_(error);
    hold.lock();
  }
}

}  // namespace pyravert
