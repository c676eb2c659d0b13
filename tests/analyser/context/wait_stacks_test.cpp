// The looks at long waits that the watch writes to the context, read back
// as stacks per lock: each wait counted once in its stack, with the longest
// that any look saw it last.
#include <gtest/gtest.h>

#include <fstream>

#include "context/context_writer.hpp"
#include "context/run_context.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

constexpr std::int32_t kPid = 4309;
constexpr std::uint64_t kLock = 0x5630e1286148;

StackFrame frame(std::uint64_t address, const char* function, int line) {
  return StackFrame{address, function, "wrapper.c", line, "/usr/bin/wrapper", address - 0x1000};
}

const std::vector<StackFrame> kFromLongCaller{frame(0x1100, "my_lock", 12), frame(0x1200, "long_caller", 30)};
const std::vector<StackFrame> kFromOtherCaller{frame(0x1100, "my_lock", 12), frame(0x1300, "other_caller", 40)};
const std::vector<StackFrame> kHolder{frame(0x1400, "compute", 50)};

WaitStackFact look(std::int32_t tid, std::int64_t since, std::uint64_t wait_ns, std::vector<StackFrame> frames = {}) {
  WaitStackFact fact;
  fact.pid = kPid;
  fact.tid = tid;
  fact.lock = kLock;
  fact.since_ns = since;
  fact.wait_ns = wait_ns;
  fact.seen_ns = since + static_cast<std::int64_t>(wait_ns);
  fact.frames = std::move(frames);
  return fact;
}

class WaitStackFacts : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(trace_) << "1|a|1|4309\n"; }
  ContextWriter writer() {
    std::string why;
    auto writer = ContextWriter::create(trace_, why);
    EXPECT_TRUE(writer) << why;
    writer->process(kPid, 1, "/usr/bin/wrapper", std::nullopt, std::nullopt, 1);
    return std::move(*writer);
  }
  RunContext read_back() {
    ContextLoad load = load_context(trace_);
    EXPECT_TRUE(load.context);
    EXPECT_TRUE(load.warnings.empty()) << load.warnings.front();
    return std::move(*load.context);
  }
  ScratchDir scratch_{"wait-stacks"};
  std::string trace_ = scratch_.path() + "/lock.info.4309";
};

TEST_F(WaitStackFacts, EachWaitCountsOnceInItsStackWithItsLongestLook) {
  {
    ContextWriter w = writer();
    WaitStackFact first = look(11, 1000, 200, kFromLongCaller);
    first.holder_tid = kPid;
    first.holder_frames = kHolder;
    w.wait_stack(first);
    w.wait_stack(look(12, 2000, 300, kFromLongCaller));
    w.wait_stack(look(13, 3000, 100, kFromOtherCaller));
    w.wait_stack(look(11, 1000, 800));  // the first wait went on
    w.wait_stack(look(12, 2000, 250));  // a late look says less: no wait grows shorter
    w.wait_stack(look(14, 4000, 900));  // a look whose wait's first fact is missing
  }
  RunContext context = read_back();
  ASSERT_EQ(context.wait_stacks.size(), 1u);
  const LockStacks& lock = context.wait_stacks.at(kPid).at(kLock);
  ASSERT_EQ(lock.waiters.size(), 2u);
  const auto worst = worst_first(lock.waiters);
  EXPECT_EQ(worst[0]->samples, 2u);
  EXPECT_EQ(worst[0]->wait_ns, 800u + 300u);
  EXPECT_EQ(worst[1]->samples, 1u);
  EXPECT_EQ(worst[1]->wait_ns, 100u);
  ASSERT_EQ(worst[0]->frames.size(), 2u);
  const StackFrame& caller = worst[0]->frames[1];
  EXPECT_EQ(caller.address, 0x1200u);
  EXPECT_EQ(caller.function, "long_caller");
  EXPECT_EQ(caller.file, "wrapper.c");
  EXPECT_EQ(caller.line, 30);
  EXPECT_EQ(caller.module, "/usr/bin/wrapper");
  EXPECT_EQ(caller.module_offset, 0x200u);
  ASSERT_EQ(lock.holders.size(), 1u);
  EXPECT_EQ(lock.holders[0].samples, 1u);
  EXPECT_EQ(lock.holders[0].wait_ns, 800u);
  EXPECT_EQ(lock.holders[0].frames[0].function, "compute");
}

TEST_F(WaitStackFacts, AnExecForgetsTheOldImagesStacks) {
  {
    ContextWriter w = writer();
    w.wait_stack(look(11, 1000, 200, kFromLongCaller));
    w.exec("/usr/bin/other", std::nullopt, std::nullopt, 5);
    w.wait_stack(look(11, 1000, 900));  // the old image's wait is no wait of the new one
  }
  EXPECT_TRUE(read_back().wait_stacks.empty());
}

}  // namespace
}  // namespace derodu
