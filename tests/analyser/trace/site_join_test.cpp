// The join of a trace's lines with their sites file: exact by each line's
// byte offset, whatever the order of the records within the window, and
// silent (no sites, no error) when the file is missing or another's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "trace/site_join.hpp"
#include "trace/trace_analysis.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_reader.hpp"
#include "trace/trace_tail.hpp"

namespace derodu {
namespace {

struct Record {
  std::uint64_t offset;
  std::uint64_t address;
};

std::string u64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

std::string records_bytes(const std::vector<Record>& records) {
  std::string bytes;
  for (const Record& r : records) bytes += u64(r.offset) + u64(r.address);
  return bytes;
}

std::string header_for(std::uint64_t device, std::uint64_t inode) {
  return std::string(kSitesMagic) + u64(device) + u64(inode);
}

class SiteJoinTest : public ::testing::Test {
 protected:
  // The sites that a join of `records` gives the lines at `offsets`.
  std::vector<std::uint64_t> join(const std::vector<Record>& records, const std::vector<std::uint64_t>& offsets,
                                  std::size_t window = SiteJoin::kReorderWindow) {
    const std::string path = scratch_.put("records", "");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << records_bytes(records);
    SiteJoin sites(::open(path.c_str(), O_RDONLY | O_CLOEXEC), window);
    std::vector<std::uint64_t> found;
    for (std::uint64_t offset : offsets) found.push_back(sites.site_of(offset));
    return found;
  }
  ScratchDir scratch_{"sites"};
};

TEST_F(SiteJoinTest, EachLineGetsTheRecordOfItsOffset) {
  const std::vector<std::uint64_t> lines{0, 10, 20, 30, 40};
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::size_t window;
    std::vector<std::uint64_t> sites;
  } cases[] = {
      {"in order", {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {40, 5}}, SiteJoin::kReorderWindow, {1, 2, 3, 4, 5}},
      {"reordered", {{10, 2}, {0, 1}, {40, 5}, {20, 3}, {30, 4}}, SiteJoin::kReorderWindow, {1, 2, 3, 4, 5}},
      {"one record late by all the others", {{10, 2}, {20, 3}, {30, 4}, {40, 5}, {0, 1}}, SiteJoin::kReorderWindow,
       {1, 2, 3, 4, 5}},
      {"missing records", {{0, 1}, {30, 4}}, SiteJoin::kReorderWindow, {1, 0, 0, 4, 0}},
      {"unstored slots", {{0, 1}, {0, 0}, {20, 3}, {0, 0}, {40, 5}}, SiteJoin::kReorderWindow, {1, 0, 3, 0, 5}},
      {"a record for no line (a malformed one)", {{0, 1}, {5, 9}, {10, 2}, {20, 3}, {30, 4}, {40, 5}},
       SiteJoin::kReorderWindow, {1, 2, 3, 4, 5}},
      {"later than the window", {{10, 2}, {20, 3}, {30, 4}, {40, 5}, {0, 1}}, 2, {0, 2, 3, 4, 5}},
      {"no records", {}, SiteJoin::kReorderWindow, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(join(c.records, lines, c.window), c.sites) << c.what;
}

TEST_F(SiteJoinTest, MemoryStaysWithinTheWindowWhenRecordsNeverCome) {
  // A million records for lines that the trace never has: the join reads
  // no more than its window ahead, and the lines after still find theirs.
  std::vector<Record> records;
  for (std::uint64_t i = 0; i < 100'000; ++i) records.push_back({1'000'000 + i * 10, i + 1});
  std::vector<std::uint64_t> lines{0, 1, 2, 1'000'000, 1'000'010};
  EXPECT_EQ(join(records, lines, 16), (std::vector<std::uint64_t>{0, 0, 0, 1, 2}));
}

// Whole files through read_trace_file: the trace, its sites beside it.
class SitesOfATrace : public ::testing::Test {
 protected:
  // Writes the trace and a sites file with `header` (the trace's own when
  // empty) and `records`; the events' sites as read.
  std::vector<std::uint64_t> read(const std::string& trace, const std::vector<Record>& records,
                                  std::string header = {}, const SitesWanted& wanted = {},
                                  std::uint64_t parallel_from = 8ull << 20) {
    const std::string path = scratch_.put("lock.info.1", trace);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    if (header.empty()) header = header_for(st.st_dev, st.st_ino);
    std::ofstream(sites_path_for(path), std::ios::binary | std::ios::trunc) << header << records_bytes(records);
    std::vector<std::uint64_t> sites;
    SitesWanted with_found = wanted;
    with_found.found = [&] { found_ = true; };
    read_trace_file(
        path, [&](std::span<const TraceEvent> b) { for (const TraceEvent& e : b) sites.push_back(e.site); },
        ReadOptions{parallel_from}, with_found);
    return sites;
  }
  ScratchDir scratch_{"trace-sites"};
  bool found_ = false;
};

// Lines of every kind the reader meets: valid ones for the fast parser, a
// malformed one between, and one long enough for the careful parser.
const std::string kTrace = "1|a|100|7\n"            // offset 0
                           "garbage\n"              // 10
                           "0|a|101|7\n"            // 18
                           "1|ffffffffffffffff|-102|2147483647\n"  // 28: the careful parser's
                           "0|ffffffffffffffff|103|-5\n";          // 63

TEST_F(SitesOfATrace, JoinsEveryValidLineWhicheverParserTookIt) {
  const std::vector<Record> records{{18, 0x2000}, {0, 0x1000}, {10, 0xbad}, {63, 0x4000}, {28, 0x3000}};
  for (std::uint64_t parallel_from : {std::uint64_t{0}, std::uint64_t{8} << 20}) {
    found_ = false;
    EXPECT_EQ(read(kTrace, records, {}, {}, parallel_from),
              (std::vector<std::uint64_t>{0x1000, 0x2000, 0x3000, 0x4000}))
        << parallel_from;
    EXPECT_TRUE(found_);
  }
}

TEST_F(SitesOfATrace, ALineSplitAcrossReadsKeepsItsOffset) {
  // Lines across the reader's 64 KiB blocks, the last one's record first.
  std::string trace;
  std::vector<Record> records;
  for (std::uint64_t i = 0; trace.size() < 200'000; ++i) {
    records.push_back({trace.size(), 0x10000 + i});
    trace += "1|" + std::to_string(1000 + i) + "|" + std::to_string(i) + "|" + std::to_string(i % 3 + 1) + "\n";
  }
  std::vector<std::uint64_t> want;
  for (const Record& r : records) want.push_back(r.address);
  std::swap(records.front(), records.back());
  std::swap(records[100], records[101]);
  EXPECT_EQ(read(trace, records), want);
}

TEST_F(SitesOfATrace, AForeignOrBrokenSitesFileGivesNoSitesAndNoError) {
  const std::vector<Record> records{{0, 0x1000}, {18, 0x2000}};
  const std::vector<std::uint64_t> none(4, 0);
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"another trace's", header_for(1, 2)},
      {"not a sites file", std::string(32, 'x')},
      {"a header cut short", std::string(kSitesMagic)},
  };
  for (const Case& c : cases) {
    found_ = false;
    EXPECT_EQ(read(kTrace, records, c.header), none) << c.what;
    EXPECT_FALSE(found_) << c.what;
  }
}

TEST_F(SitesOfATrace, ACopyKeepsTheSitesOfItsOriginal) {
  // `derodu run` copies traces across file systems: the copy is another
  // inode, and its context names the original.
  const std::vector<Record> records{{0, 0x1000}, {18, 0x2000}};
  const std::vector<std::uint64_t> sites{0x1000, 0x2000, 0, 0};
  EXPECT_EQ(read(kTrace, records, header_for(1, 2), SitesWanted{TraceIdentity{1, 2}, {}}), sites);
  EXPECT_EQ(read(kTrace, records, header_for(1, 2), SitesWanted{TraceIdentity{1, 3}, {}}),
            std::vector<std::uint64_t>(4, 0));
}

TEST_F(SitesOfATrace, NoSitesFileIsNoError) {
  const std::string path = scratch_.put("lock.info.2", kTrace);
  bool found = false;
  std::size_t events = 0;
  read_trace_file(path, [&](std::span<const TraceEvent> b) {
    for (const TraceEvent& e : b) events += e.site == 0;
  }, {}, SitesWanted{std::nullopt, [&] { found = true; }});
  EXPECT_EQ(events, 4u);
  EXPECT_FALSE(found);
}

// A trace and its sites followed while they are written, as the mapped
// writer leaves them: both pre-grown with zeros, each line's record stored
// before the line's first byte, records of racing writers out of order.
class LiveSites : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = scratch_.put("lock.info.3", std::string(4096, '\0'));
    struct stat st {};
    ASSERT_EQ(::stat(trace_.c_str(), &st), 0);
    sites_ = sites_path_for(trace_);
    std::ofstream(sites_, std::ios::binary) << header_for(st.st_dev, st.st_ino) << std::string(64 * 16, '\0');
  }
  void put(const std::string& path, std::uint64_t at, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void record(std::uint64_t slot, Record r) { put(sites_, kSitesHeaderBytes + slot * 16, records_bytes({r})); }
  // A line of 10 bytes at `offset`.
  void line(std::uint64_t offset) { put(trace_, offset, "1|a|" + std::to_string(100 + offset / 10) + "|7\n"); }
  TraceTail tail() {
    return TraceTail(trace_, [this](std::span<const TraceEvent> b) {
      for (const TraceEvent& e : b) sites_seen_.push_back(e.site);
    });
  }
  ScratchDir scratch_{"live-sites"};
  std::string trace_, sites_;
  std::vector<std::uint64_t> sites_seen_;
};

TEST_F(LiveSites, ARecordNotStoredAtOneLookIsJoinedAtTheNext) {
  TraceTail t = tail();
  record(0, {0, 0x1000});
  line(0);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0x1000}));
  record(1, {10, 0x2000});
  line(10);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0x1000, 0x2000}));
}

TEST_F(LiveSites, AZeroSlotBeforeAStoredRecordIsPassed) {
  TraceTail t = tail();
  // Slot 1 reserved and never stored; slot 2 holds line 10's record.
  record(0, {0, 0x1000});
  record(2, {10, 0x2000});
  line(0);
  line(10);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0x1000, 0x2000}));
}

TEST_F(LiveSites, AWriterBehindItsRecordSlotIsWaitedFor) {
  TraceTail t = tail();
  // Line 10's writer reserved slot 2 after line 20's took slot 1, and has
  // stored neither its record nor its line yet.
  record(0, {0, 0x1000});
  record(1, {20, 0x3000});
  line(0);
  line(20);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0x1000}));
  record(2, {10, 0x2000});
  line(10);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0x1000, 0x2000, 0x3000}));
}

TEST_F(LiveSites, AnotherTracesSitesFileIsNotRead) {
  std::ofstream(sites_, std::ios::binary | std::ios::trunc) << header_for(1, 2) << records_bytes({{0, 0x1000}});
  TraceTail t = tail();
  line(0);
  t.poll(1 << 20);
  EXPECT_EQ(sites_seen_, (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace derodu
