// Makes a file durable while it is still being written: each request runs one more data sync
// of the file on a thread of its own, so that the disk (and a virtual disk's host) flushes what
// was written so far while the writing goes on, and the final sync before the file gets its
// name has only the last part left. The caller never waits for a sync except in stop().
// request() and stop() are called by one thread at a time (the caller serialises them); the
// report runs on the sync's own thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/files.h"

namespace pyravert::platform {

class BackgroundSync {
 public:
  // 0, or -1 with errno set, as fdatasync; replaceable for tests.
  using SyncFunction = int (*)(File& file);
  using FailureReport = std::function<void(int errorNumber)>;

  // The file's data sync, File::dataSync.
  static int dataSync(File& file);

  // Syncs a duplicate of `file` with `sync`; a failure other than EINVAL (a file that cannot be
  // synced at all) goes to report, on the sync's thread, once per failed sync.
  BackgroundSync(const File& file, SyncFunction sync, FailureReport report);
  ~BackgroundSync();  // stop()
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Asks for a sync of everything written by now. Requests made while a sync runs become one
  // sync after it. The thread starts with the first request; without a thread nothing is
  // synced early, which only leaves more to the final sync.
  void request();
  // Waits for the sync that runs or was asked for, then ends the thread. Afterwards requests
  // do nothing.
  void stop();

 private:
  void run();

  File file_;
  const SyncFunction sync_;
  const FailureReport report_;
  std::mutex lock_;  // guards the three flags
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;  // started and joined by the writing thread only
};

}  // namespace pyravert::platform
