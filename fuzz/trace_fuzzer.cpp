// libFuzzer harness for the trace line parser, and through it the lock model
// and every check: bad input must never crash the analyser nor make it lie.
//
// Checks, for any input:
//  - every line the careful parser accepts is exactly what "%d|%lx|%lld|%d"
//    writes for the values it read (so it accepts nothing else);
//  - the splitter's fast path yields exactly the careful parser's events,
//    however the input is cut into chunks;
//  - the pipeline, the checks and the reports run to the end, and no two
//    threads hold one lock at the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/pipeline.hpp"
#include "fuzz_check.hpp"
#include "report/contention_report.hpp"
#include "report/deadlock_report.hpp"
#include "trace/trace_reader.hpp"

using namespace derodu;

namespace {

std::vector<TraceEvent> careful_events(std::string_view text, std::uint64_t& malformed) {
  std::vector<TraceEvent> events;
  std::uint64_t line = 0;
  for (std::size_t begin = 0;;) {
    std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) break;  // a last line without '\n' is not used
    ++line;
    std::string_view l = text.substr(begin, nl - begin);
    TraceEvent ev;
    if (parse_line(l, ev) == LineError::none) {
      char buf[128];
      int n = std::snprintf(buf, sizeof buf, "%d|%lx|%lld|%d", static_cast<int>(ev.kind),
                            static_cast<unsigned long>(ev.address), static_cast<long long>(ev.timestamp), ev.tid);
      check(std::string_view(buf, static_cast<std::size_t>(n)) == l, "accepted line does not round-trip");
      ev.line = line;
      events.push_back(ev);
    } else {
      ++malformed;
    }
    begin = nl + 1;
  }
  return events;
}

// Whatever the input, the model never leaves two threads holding one lock.
void check_holds_never_overlap(const LockModel& model) {
  std::vector<std::uint32_t> holders(model.lock_count(), 0);
  for (ThreadId t = 0; t < model.thread_count(); ++t)
    for (const HeldLock& h : model.thread(t).held) check(++holders[h.lock] == 1, "two threads hold one lock");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t malformed = 0;
  std::vector<TraceEvent> expected = careful_events(text, malformed);

  // Whole (the wide fast path reads ahead within the buffer, and ASan sees
  // any read past it), then in chunks whose sizes come from the input itself.
  std::vector<TraceEvent> whole;
  {
    LineSplitter splitter([&](std::span<const TraceEvent> b) { whole.insert(whole.end(), b.begin(), b.end()); });
    splitter.feed(text.data(), size);
    splitter.finish();
    check(splitter.stats().malformed == malformed, "malformed counts disagree (whole)");
  }
  Analysis analysis(kContention | kDeadlocks);
  std::vector<TraceEvent> got;
  LineSplitter splitter([&](std::span<const TraceEvent> batch) {
    got.insert(got.end(), batch.begin(), batch.end());
    analysis.feed(batch);
  });
  std::size_t chunk = size ? 1 + data[0] % 97 : 1;
  for (std::size_t i = 0; i < size; i += chunk) splitter.feed(text.data() + i, std::min(chunk, size - i));
  splitter.finish();
  check(splitter.stats().malformed == malformed, "malformed counts disagree (chunks)");

  for (const auto* events : {&whole, &got}) {
    check(events->size() == expected.size(), "splitter and careful parser disagree on the count");
    for (std::size_t i = 0; i < events->size(); ++i) {
      const TraceEvent& a = (*events)[i];
      const TraceEvent& b = expected[i];
      check(a.line == b.line && a.kind == b.kind && a.address == b.address && a.timestamp == b.timestamp &&
                a.tid == b.tid,
            "splitter and careful parser disagree on an event");
    }
  }

  if (got.empty()) return 0;
  analysis.finish("fuzz", splitter.stats());
  const LockModel& model = analysis.model;
  check_holds_never_overlap(model);
  Style plain;
  // The headline says exactly what the findings hold.
  std::string report = deadlock_text(analysis.info, model, analysis.findings, plain);
  const CheckFindings& f = analysis.findings;
  std::string_view headline = !f.end.deadlocks.empty() || !f.end.self_deadlocks.empty() ? "DEADLOCK: "
                              : !f.order.potential_deadlocks.empty()                    ? "POTENTIAL DEADLOCK: "
                                                                                        : "no deadlock found";
  check(report.starts_with(headline), "the deadlock headline does not match the findings");
  contention_text(analysis.info, model, analysis.stats, {}, plain);
  // JSON that other tools read must parse back and count what was read.
  auto check_json = nlohmann::ordered_json::parse(deadlock_json(analysis.info, model, f).dump());
  check(check_json["events"] == model.events(), "check's JSON miscounts the events");
  auto report_json =
      nlohmann::ordered_json::parse(contention_json(analysis.info, model, analysis.stats, {LockSort::hold, 0}).dump());
  check(report_json["lock_stats"].size() == model.lock_count(), "report's JSON with --top 0 misses a lock");
  return 0;
}
