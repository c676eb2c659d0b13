// The figures per call site: waits charged to the site that requested the
// lock, holds to the site that took it, with a known split; a lock's sites
// add up to its own figures.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/pipeline.hpp"

namespace derodu {
namespace {

constexpr std::uint64_t kA = 0xa0, kB = 0xb0;
constexpr std::uint64_t kS1 = 0x401000, kS2 = 0x402000, kS3 = 0x403000;

struct Line {
  EventKind kind;
  std::uint64_t lock;
  std::int64_t ts;
  std::int32_t tid;
  std::uint64_t site;
};

std::unique_ptr<Analysis> analyse(const std::vector<Line>& lines, std::int64_t end_ts) {
  auto a = std::make_unique<Analysis>(kContention | kDeadlocks);
  a->with_sites();
  std::vector<TraceEvent> events;
  for (const Line& l : lines) events.push_back(TraceEvent{l.lock, l.ts, events.size() + 1, l.tid, l.kind, l.site});
  a->feed(events);
  a->finish("/tmp/lock.info.77", ReadStats{}, EndOfRun{end_ts, EndCause::killed});
  return a;
}

const SiteFigures* at(const std::vector<SiteFigures>& sites, std::uint64_t site) {
  for (const SiteFigures& f : sites)
    if (f.site == site) return &f;
  return nullptr;
}

constexpr EventKind kRequest = EventKind::request, kRelease = EventKind::release;

TEST(SiteStats, WaitsGoToTheRequestingSiteAndHoldsToTheTakingOne) {
  auto a = analyse(
      {
          {kRequest, kA, 0, 1, kS1},    // 1 takes A at once from S1 ...
          {kRequest, kA, 10, 2, kS2},   // ... while 2 asks for it from S2
          {kRelease, kA, 100, 1, kS3},  // 1 held it 100 (S1's); the release's own site counts for nothing
          {kRelease, kA, 130, 2, kS3},  // 2 waited 90 (S2's) and held 30 (S2's)
          {kRequest, kA, 140, 1, kS2},
          {kRelease, kA, 150, 1, kS3},  // a hold of 10 from S2
          {kRequest, kA, 160, 1, kS1},
          {kRequest, kB, 165, 1, kS3},  // 1 holds A
          {kRequest, kA, 170, 2, kS2},  // and 2 still waits for it at the end, 30 long
      },
      200);
  const LockId lock = *a->model.find_lock(kA);
  const std::vector<SiteFigures> sites = a->site_stats.sites_of(lock);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites.front().site, kS2);  // worst first
  struct Want {
    std::uint64_t site, requests, waits, wait_total, wait_max, open_waits, holds, hold_total, hold_max, open_holds;
  } wants[] = {
      // S1's second take of A is still held at the end, 40 long: a bound.
      {kS1, 2, 2, 0, 0, 0, 1, 140, 100, 1},
      {kS2, 3, 3, 120, 90, 1, 2, 40, 30, 0},
  };
  for (const Want& w : wants) {
    const SiteFigures* f = at(sites, w.site);
    ASSERT_NE(f, nullptr) << w.site;
    EXPECT_EQ(f->requests, w.requests) << w.site;
    EXPECT_EQ(f->waits, w.waits) << w.site;
    EXPECT_EQ(f->wait_total, w.wait_total) << w.site;
    EXPECT_EQ(f->wait_max, w.wait_max) << w.site;
    EXPECT_EQ(f->open_waits, w.open_waits) << w.site;
    EXPECT_EQ(f->holds, w.holds) << w.site;
    EXPECT_EQ(f->hold_total, w.hold_total) << w.site;
    EXPECT_EQ(f->hold_max, w.hold_max) << w.site;
    EXPECT_EQ(f->open_holds, w.open_holds) << w.site;
  }
  // The sites split the lock's own figures.
  const LockStats s = a->stats.lock(lock);
  EXPECT_EQ(s.requests, 5u);
  EXPECT_EQ(s.wait_total, 120u);
  EXPECT_EQ(s.hold_total, 180u);
}

TEST(SiteStats, EndStateAndLockOrderKnowWhereEachThingWasDone) {
  auto a = analyse(
      {
          {kRequest, kA, 0, 1, kS1},
          {kRequest, kB, 10, 1, kS2},  // A -> B: B requested at S2, A taken at S1
          {kRequest, kB, 20, 2, kS3},
          {kRequest, kA, 30, 2, kS1},  // B -> A: A requested at S1, B taken at S3
      },
      100);
  ASSERT_EQ(a->findings.end.deadlocks.size(), 1u);
  for (const ThreadEnd& te : a->findings.end.threads)
    EXPECT_EQ(te.request_site, a->model.tid(te.thread) == 1 ? kS2 : kS1) << a->model.tid(te.thread);
  ASSERT_EQ(a->findings.order.potential_deadlocks.size(), 1u);
  for (const EdgeEvidence& e : a->findings.order.potential_deadlocks.front().edges) {
    const bool a_to_b = a->model.address(e.from) == kA;
    EXPECT_EQ(e.site, a_to_b ? kS2 : kS1);
    EXPECT_EQ(e.held_site, a_to_b ? kS1 : kS3);
  }
}

}  // namespace
}  // namespace derodu
