// Names the locks of a trace's processes while the trace is still being
// read: the module that holds a lock is indexed on a thread of its own as
// soon as the lock first appears, so that a large module's debug information
// (seconds for a big C++ program) overlaps the reading instead of following
// it. Only modules that hold a traced lock are indexed, each once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "context/run_context.hpp"
#include "names/lock_names.hpp"

namespace derodu {

class BackgroundNaming {
 public:
  // For the processes `pids` of `context` (the file's and its forked
  // children); `context` must outlive it: its mappings are read in place.
  BackgroundNaming(const RunContext& context, const std::vector<std::int32_t>& pids);
  BackgroundNaming(const BackgroundNaming&) = delete;
  BackgroundNaming& operator=(const BackgroundNaming&) = delete;
  ~BackgroundNaming();

  // Locks of `pid` seen for the first time.
  void notice(std::int32_t pid, std::vector<std::uint64_t> addresses);
  // After the last notice: waits for the indexing, then names `locks`.
  LockNames name(std::int32_t pid, const std::vector<std::uint64_t>& locks);

 private:
  struct Work {
    std::size_t namer;
    std::vector<std::uint64_t> addresses;
  };
  void index_as_noticed();
  LockNamer& namer(std::size_t index);
  void stop();

  // One per set of mappings, made on first use (reading the ELF files takes
  // time too); the worker's until stop(), then the caller's.
  std::vector<const std::vector<Mapping>*> mappings_;
  std::optional<uid_t> owner_;  // whose access opens the mapped files
  std::vector<std::unique_ptr<LockNamer>> namers_;
  std::map<std::int32_t, std::size_t> namer_of_;  // by pid; none without mappings
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Work> pending_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::thread worker_;         // started only when some process has mappings
};

}  // namespace derodu
