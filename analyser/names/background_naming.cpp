/*
 * Prepares lock names on a worker thread while the caller goes on. notice() queues addresses by
 * process, and the worker takes them in batches and feeds them to namers made on first use. name()
 * stops the worker before using the namers itself, so addresses noticed after that are no longer
 * prepared.
 */
#include "names/background_naming.hpp"

#include <unordered_map>

#include "names/context_names.hpp"

namespace derodu {

BackgroundNaming::BackgroundNaming(const RunContext& context, const std::vector<std::int32_t>& pids)
    : owner_(context.owner) {
  // By its mappings: a context may name many thousands of processes.
  std::unordered_map<const std::vector<Mapping>*, std::size_t> namer_for;
  for (const std::int32_t pid : pids) {
    const std::vector<Mapping>* mappings = mappings_of(context, pid);
    if (mappings == nullptr) continue;
    // A child without mappings of its own shares its parent's namer.
    const auto [namer, added] = namer_for.try_emplace(mappings, mappings_.size());
    // Either the index of a namer already planned for these mappings or the next free one, which
    // the push below then fills.
    namer_of_[pid] = namer->second;
    if (added) mappings_.push_back(mappings);
  }
  namers_.resize(mappings_.size());
  // Started last, once the tables the worker reads are complete; without mappings there is no
  // worker.
  if (!mappings_.empty()) worker_ = std::thread([this] { index_as_noticed(); });
}

BackgroundNaming::~BackgroundNaming() { stop(); }

void BackgroundNaming::notice(std::int32_t pid, std::vector<std::uint64_t> addresses) {
  const auto namer = namer_of_.find(pid);
  if (namer == namer_of_.end() || addresses.empty()) return;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Work{namer->second, std::move(addresses)});
  }
  wake_.notify_one();
}

void BackgroundNaming::index_as_noticed() {
  for (;;) {
    std::vector<Work> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and all noticed is indexed
      // Taking the whole queue lets the slow indexing run without the mutex, so notice() is not
      // held up.
      work.swap(pending_);
    }
    for (const Work& w : work)
      for (const std::uint64_t address : w.addresses) namer(w.namer).prepare(address);
  }
}

LockNamer& BackgroundNaming::namer(std::size_t index) {
  if (!namers_[index]) namers_[index] = std::make_unique<LockNamer>(*mappings_[index], owner_);
  return *namers_[index];
}

void BackgroundNaming::stop() {
  // Makes a second call harmless, as when the destructor follows name().
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

LockNames BackgroundNaming::name(std::int32_t pid, const std::vector<std::uint64_t>& locks) {
  stop();  // the namers are this thread's from here on
  const auto namer = namer_of_.find(pid);
  if (namer == namer_of_.end()) return {};
  return this->namer(namer->second).name(locks);
}

}  // namespace derodu
