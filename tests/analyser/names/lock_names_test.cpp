// Naming locks from the ELF and DWARF of the mapped files, on fixture programs
// that print their locks' addresses with the names a debugger gives them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <pthread.h>
#include <gelf.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "names/lock_names.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

// What a fixture printed: its locks by the name a debugger gives them, and
// its mappings.
struct FixtureRun {
  // Keyed by the name a debugger shows, such as `slots[5]`, so a test can look up an address by
  // the name it expects back.
  std::map<std::string, std::uint64_t> locks;
  std::vector<Mapping> mappings;
  // Where the executable is loaded, as the fixture printed it. It stays 0 when the output has no
  // such line; the stripped test subtracts it to get module offsets.
  std::uint64_t executable_start = 0;

  // The heap and stack locks are included, so name_locks is also asked about addresses it must
  // leave unnamed.
  std::vector<std::uint64_t> addresses() const {
    std::vector<std::uint64_t> all;
    for (const auto& [name, address] : locks) all.push_back(address);
    return all;
  }
};

// Runs the command through the shell and parses its output: `name=address` lines with hexadecimal
// addresses, then a `maps:` line, then text in the format of /proc/<pid>/maps. The checks are
// EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void.
FixtureRun run_fixture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::string output;
  char buffer[4096];
  for (std::size_t got; pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  // pclose waits for the fixture and gives its exit status, so a fixture that ran but failed is
  // caught here as well as one that never started.
  EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << command;
  FixtureRun run;
  const auto maps = output.find("maps:\n");
  EXPECT_NE(maps, std::string::npos) << output;
  run.mappings = parse_proc_maps(std::string_view(output).substr(maps + 6));
  std::string_view lines = std::string_view(output).substr(0, maps);
  while (!lines.empty()) {
    const auto line = lines.substr(0, lines.find('\n'));
    // The min covers a last line without a newline, where size + 1 would go one past what is left.
    lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    // Split at the last `=`, so a name that itself contains one stays whole.
    const auto equals = line.rfind('=');
    const auto address = std::stoull(std::string(line.substr(equals + 1)), nullptr, 16);
    // Printed in the same form as a lock but kept out of `locks`, or the tests would expect a name
    // for it.
    if (line.substr(0, equals) == "executable_start")
      run.executable_start = address;
    else
      run.locks[std::string(line.substr(0, equals))] = address;
  }
  return run;
}

std::string canonical(const char* path) { return std::filesystem::canonical(path).string(); }

// The file's GNU build-id as lowercase hexadecimal, two digits a byte, the form the mapping's
// build_id is compared in.
std::string build_id_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  const void* bits = nullptr;
  const auto length = dwelf_elf_gnu_build_id(elf, &bits);
  std::string id;
  // The length is 0 without a build-id and -1 on an error; the signed index makes both skip the
  // loop and leave the id empty.
  for (ssize_t i = 0; i < length; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(bits)[i]);
    id += byte;
  }
  // `bits` points into data owned by `elf`, so this has to come after the loop.
  elf_end(elf);
  close(fd);
  return id;
}

// Every lock but the heap and stack ones named as a debugger names it, from
// the file it lies in, with the place it is declared.
void expect_debugger_names(const FixtureRun& run, const LockNames& result, const std::string& program,
                           const std::string& source) {
  const std::string plugin = canonical(NAMES_PLUGIN);
  for (const auto& [expected, address] : run.locks) {
    const auto found = result.names.find(address);
    if (expected == "heap" || expected == "stack") {
      // gtest evaluates the streamed message only when the check fails, that is when `found` is
      // not end(), so the dereference is valid.
      EXPECT_EQ(found, result.names.end()) << expected << " got " << found->second.name;
      continue;
    }
    // Stops before the dereferences below. It returns from this helper only; the calling test goes
    // on.
    ASSERT_NE(found, result.names.end()) << expected;
    const bool in_plugin = expected == "plugin_lock";
    EXPECT_EQ(found->second.name, expected);
    EXPECT_EQ(found->second.module, in_plugin ? plugin : program) << expected;
    // rfind with position 0 matches only at the start: the declaration must begin with the file
    // name and a colon, and what follows is left open. A missing declaration becomes "" and fails.
    EXPECT_EQ(found->second.declared_at.value_or("").rfind((in_plugin ? "names_plugin.c" : source) + ":", 0), 0u)
        << expected << ": " << found->second.declared_at.value_or("null");
  }
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
}

TEST(LockNames, NamesEveryStaticLockOfACProgram) {
  const auto run = run_fixture(std::string(NAMES_FIXTURE_C) + " " + NAMES_PLUGIN);
  // The case the module's program headers are there for.
  for (const auto& mapping : run.mappings)
    if (mapping.file_backed()) {
      // The array's last element lies outside each file-backed mapping, so matching the address
      // against those ranges alone would not find its module.
      EXPECT_FALSE(run.locks.at("table[599]") >= mapping.start && run.locks.at("table[599]") < mapping.end);
    }
  const auto result = name_locks(run.mappings, run.addresses());
  expect_debugger_names(run, result, canonical(NAMES_FIXTURE_C), "names_fixture.c");
  const auto& slot = result.names.at(run.locks.at("slots[5]"));
  EXPECT_EQ(slot.symbol, "slots");
  // Element 5 of 40-byte mutexes: 5 × 40 = 200 bytes from the start of the symbol.
  EXPECT_EQ(slot.offset, 200u);
  EXPECT_EQ(result.names.at(run.locks.at("stats_lock")).symbol, "stats_lock");
}

TEST(LockNames, NamesEveryStaticLockOfACppProgram) {
  const auto run = run_fixture(NAMES_FIXTURE_CPP);
  const auto result = name_locks(run.mappings, run.addresses());
  expect_debugger_names(run, result, canonical(NAMES_FIXTURE_CPP), "names_fixture.cpp");
  // Symbols are demangled.
  EXPECT_EQ(result.names.at(run.locks.at("Logger::mutex_")).symbol, "Logger::mutex_");
  EXPECT_EQ(result.names.at(run.locks.at("net::conn_mutex")).symbol, "net::conn_mutex");
}

// The fixture's lock lies 5,000 blocks deep; named on a thread with a 1 MiB
// stack, which a frame per level of the DWARF would overflow.
TEST(LockNames, NamesAStaticLockThousandsOfBlocksDeepOnASmallStack) {
  const auto run = run_fixture(DEEP_FIXTURE);
  LockNames result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  // pthread_create takes a plain function pointer, so the lambda can capture nothing; the input
  // and the result travel through this struct.
  struct Naming {
    const FixtureRun& run;
    LockNames& result;
  } naming{run, result};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* n = static_cast<Naming*>(arg);
                  n->result = name_locks(n->run.mappings, n->run.addresses());
                  return nullptr;
                },
                &naming),
            0);
  // The join must come before `result` is read, and before `naming`, which lives on this stack,
  // goes away.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  expect_debugger_names(run, result, canonical(DEEP_FIXTURE), "deep_fixture.c");
}

TEST(LockNames, FindsDebugInformationThroughTheDebugLink) {
  const auto run = run_fixture(NAMES_FIXTURE_DEBUGLINK);
  const auto result = name_locks(run.mappings, run.addresses());
  // The module expected is still the program itself, even though the declarations come from a
  // separate debug file.
  expect_debugger_names(run, result, canonical(NAMES_FIXTURE_DEBUGLINK), "names_fixture.c");
}

// libc's debug information lives under /usr/lib/debug, found by build-id
// (Debian's libc6-dbg): libc.so.6 itself carries none.
TEST(LockNames, FindsDebugInformationByBuildId) {
  const auto* object = static_cast<const char*>(dlsym(RTLD_DEFAULT, "_IO_2_1_stderr_"));
  ASSERT_NE(object, nullptr);
  const auto address = reinterpret_cast<std::uint64_t>(object);
  // The address belongs to this test process, so its own mappings are the ones to search.
  const auto result = name_locks(parse_proc_maps(read_small_file("/proc/self/maps")), {address});
  ASSERT_EQ(result.names.count(address), 1u);
  const auto& name = result.names.at(address);
  EXPECT_EQ(name.symbol, "_IO_2_1_stderr_");
  // Only the start is compared, so a longer name that goes on into the object is accepted too.
  EXPECT_EQ(name.name.rfind("_IO_2_1_stderr_", 0), 0u) << name.name;
  EXPECT_EQ(name.declared_at.value_or("").rfind("stdfiles.c:", 0), 0u) << name.declared_at.value_or("null");
  EXPECT_EQ(std::filesystem::path(name.module).filename(), "libc.so.6");
}

TEST(LockNames, StrippedProgramFallsBackToDynamicSymbolsThenModuleOffsets) {
  const auto run = run_fixture(NAMES_FIXTURE_STRIPPED);
  const auto result = name_locks(run.mappings, run.addresses());
  // The expected fallback for a lock without a dynamic symbol: file name, `+`, and the distance
  // from the load address in hexadecimal with 0x.
  const auto module_offset = [&](const char* lock) {
    char text[64];
    std::snprintf(text, sizeof text, "names_fixture_stripped+%#llx",
                  static_cast<unsigned long long>(run.locks.at(lock) - run.executable_start));
    return std::string(text);
  };
  // Offsets from the x86-64 layout: pthread_mutex_t is 40 bytes, struct row 56.
  const std::map<std::string, std::string> expected = {
      {"stats_lock", "stats_lock"},
      {"slots[0]", "slots"},
      {"slots[5]", "slots+200"},
      {"pool.mu", "pool+8"},
      {"rows[3].mu", "rows+176"},
      {"grid[2][1]", "grid+20"},
      {"table[599]", "table+23960"},
      {"cache_lock", module_offset("cache_lock")},
      {"counter_lock in counter()", module_offset("counter_lock in counter()")},
  };
  // Worked offsets: `rows[3].mu` is 3 × 56 + 8 = 176, and `table[599]` is 599 × 40 = 23960.
  for (const auto& [lock, name] : expected) {
    const auto& found = result.names.at(run.locks.at(lock));
    EXPECT_EQ(found.name, name) << lock;
    EXPECT_EQ(found.declared_at, std::nullopt) << lock;
    EXPECT_EQ(found.module, canonical(NAMES_FIXTURE_STRIPPED));
  }
  // A module offset is only a display name; the symbol field stays unset.
  EXPECT_EQ(result.names.at(run.locks.at("cache_lock")).symbol, std::nullopt);
  EXPECT_FALSE(result.names.count(run.locks.at("heap")));
}

TEST(LockNames, FileWhoseBuildIdChangedGivesNoNamesAndOneWarning) {
  auto run = run_fixture(std::string(NAMES_FIXTURE_C) + " " + NAMES_PLUGIN);
  const std::string program = canonical(NAMES_FIXTURE_C);
  for (auto& mapping : run.mappings) {
    if (mapping.path == program) mapping.build_id = "00ff";
    // The plugin gets its real build-id, so one run shows a match and a mismatch side by side.
    if (mapping.path == canonical(NAMES_PLUGIN)) mapping.build_id = build_id_of(mapping.path);
  }
  const auto result = name_locks(run.mappings, run.addresses());
  ASSERT_EQ(result.names.size(), 1u);
  EXPECT_EQ(result.names.begin()->second.name, "plugin_lock");  // its build-id matches
  // One warning for the file, however many of its locks went unnamed.
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_NE(result.warnings[0].find(program), std::string::npos) << result.warnings[0];
  EXPECT_NE(result.warnings[0].find("00ff"), std::string::npos) << result.warnings[0];
}

TEST(LockNames, UnreadableFileWarnsOnlyWhenALockLiesInIt) {
  const std::vector<Mapping> mappings = {
      {0x1000, 0x3000, "rw-p", 0, "fd:01", 7, "/nonexistent/holds-a-lock", std::nullopt},
      {0x5000, 0x6000, "r--p", 0, "fd:01", 8, "/nonexistent/no-lock", std::nullopt},
      {0x7000, 0x8000, "rw-p", 0, "00:00", 0, "[heap]", std::nullopt},
  };
  // Two addresses fall in the first file and must give one warning between them. The third is in
  // the heap, which has no file to read, and none lies in the second file, so neither adds a
  // warning.
  const auto result = name_locks(mappings, {0x1040, 0x2040, 0x7040});
  EXPECT_TRUE(result.names.empty());
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_NE(result.warnings[0].find("/nonexistent/holds-a-lock"), std::string::npos) << result.warnings[0];
}

}  // namespace
}  // namespace derodu
