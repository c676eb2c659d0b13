// The cost of naming the static locks of a program with debug information:
// this program holds 10,000 of them (each the member of a struct of its own,
// so that every name needs a type descent), names all of them from its own
// /proc/self/maps and reports the time. Run: build/bench/names_bench [RUNS]
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "names/context_names.hpp"
#include "names/lock_names.hpp"
#include "sys/process_tree.hpp"

struct Guarded {
  long hits;
  pthread_mutex_t mu;
};

#define TIMES10(F, p) F(p##0) F(p##1) F(p##2) F(p##3) F(p##4) F(p##5) F(p##6) F(p##7) F(p##8) F(p##9)
#define TIMES100(F, p) TIMES10(F, p##0) TIMES10(F, p##1) TIMES10(F, p##2) TIMES10(F, p##3) TIMES10(F, p##4) \
  TIMES10(F, p##5) TIMES10(F, p##6) TIMES10(F, p##7) TIMES10(F, p##8) TIMES10(F, p##9)
#define TIMES1000(F, p) TIMES100(F, p##0) TIMES100(F, p##1) TIMES100(F, p##2) TIMES100(F, p##3) \
  TIMES100(F, p##4) TIMES100(F, p##5) TIMES100(F, p##6) TIMES100(F, p##7) TIMES100(F, p##8) TIMES100(F, p##9)
#define TIMES10000(F, p) TIMES1000(F, p##0) TIMES1000(F, p##1) TIMES1000(F, p##2) TIMES1000(F, p##3) \
  TIMES1000(F, p##4) TIMES1000(F, p##5) TIMES1000(F, p##6) TIMES1000(F, p##7) TIMES1000(F, p##8) TIMES1000(F, p##9)

#define DEFINE(name) Guarded name;
#define ADDRESS(name) reinterpret_cast<std::uint64_t>(&name.mu),
TIMES10000(DEFINE, lock_)
const std::vector<std::uint64_t> lock_addresses = {TIMES10000(ADDRESS, lock_)};

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto mappings = derodu::parse_proc_maps(derodu::read_small_file("/proc/self/maps"));
  std::vector<double> milliseconds;
  std::size_t named = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = derodu::name_locks(mappings, lock_addresses);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    named = result.names.size();
    if (run == 0) std::printf("e.g. %s\n", result.names.at(lock_addresses[1234]).name.c_str());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("named %zu of %zu static locks: fastest %.1f ms, median %.1f ms of %d runs (index built in each)\n",
              named, lock_addresses.size(), milliseconds.front(), milliseconds[milliseconds.size() / 2], runs);
  return named == lock_addresses.size() ? 0 : 1;
}
