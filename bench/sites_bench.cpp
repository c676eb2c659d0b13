// The cost of naming call sites: COUNT distinct addresses (default 100,000)
// spread evenly over the code of a large ELF file with debug information
// (default: derodu itself; a Debian library whose debug file is installed
// under /usr/lib/debug works too), mapped as a process would map it, named
// in one call as a report names a trace's sites. Reports the time of each
// run and what was found. Run: build/bench/sites_bench [FILE] [RUNS] [COUNT]
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "names/site_names.hpp"

namespace {

constexpr std::uint64_t kPage = 0x1000;

struct Layout {
  std::vector<derodu::Mapping> mappings;
  std::uint64_t code_start = 0, code_end = 0;  // the executable segment, as mapped
};

// The file's loadable segments mapped where the kernel would map them for a
// position-independent file (or at their own addresses otherwise).
Layout map_like_a_process(const std::string& path) {
  Layout layout;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY);
  Elf* elf = fd < 0 ? nullptr : elf_begin(fd, ELF_C_READ, nullptr);
  GElf_Ehdr header;
  std::size_t count = 0;
  if (elf == nullptr || gelf_getehdr(elf, &header) == nullptr || elf_getphdrnum(elf, &count) != 0) {
    std::fprintf(stderr, "%s: not an ELF file\n", path.c_str());
    std::exit(2);
  }
  const std::uint64_t base = header.e_type == ET_DYN ? 0x7f0000000000 : 0;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_LOAD) continue;
    derodu::Mapping m;
    m.start = base + (segment.p_vaddr & ~(kPage - 1));
    m.end = (base + segment.p_vaddr + segment.p_memsz + kPage - 1) & ~(kPage - 1);
    m.permissions = std::string(segment.p_flags & PF_R ? "r" : "-") + (segment.p_flags & PF_W ? "w" : "-") +
                    (segment.p_flags & PF_X ? "x" : "-") + "p";
    m.file_offset = segment.p_offset & ~(kPage - 1);
    m.device = "fd:01";
    m.path = path;
    layout.mappings.push_back(m);
    if (segment.p_flags & PF_X) {
      layout.code_start = base + segment.p_vaddr;
      layout.code_end = base + segment.p_vaddr + segment.p_filesz;
    }
  }
  elf_end(elf);
  close(fd);
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = std::filesystem::canonical(argc > 1 ? argv[1] : DERODU_BINARY).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const Layout layout = map_like_a_process(file);
  const std::uint64_t span = layout.code_end - layout.code_start;
  if (span < count + 1) {
    std::fprintf(stderr, "%s: %llu bytes of code, too few for %llu distinct sites\n", file.c_str(),
                 static_cast<unsigned long long>(span), static_cast<unsigned long long>(count));
    return 2;
  }
  // Distinct, each with its byte before in the code, in no particular order.
  std::vector<std::uint64_t> sites;
  for (std::uint64_t i = 0; i < count; ++i) sites.push_back(layout.code_start + 1 + i * (span - 1) / count);
  std::reverse(sites.begin(), sites.end());

  std::vector<double> milliseconds;
  derodu::SiteNames named;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    named = derodu::name_sites_with_warnings(layout.mappings, sites);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::size_t functions = 0, lines = 0, inlined = 0;
  for (const auto& [address, site] : named.sites) {
    functions += site.function.has_value();
    lines += site.line.has_value();
    inlined += site.inlined_into.has_value();
  }
  for (const auto& warning : named.warnings) std::printf("warning: %s\n", warning.c_str());
  const auto& example = named.sites.at(sites[sites.size() / 2]);
  std::printf("e.g. %s (function %s)\n", derodu::site_label(example).c_str(), example.function.value_or("?").c_str());
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf(
      "%s: named %zu of %zu distinct sites (%zu with a function, %zu with a line, %zu inlined): fastest %.0f ms, "
      "median %.0f ms of %d runs (the file indexed in each)\n",
      file.c_str(), named.sites.size(), sites.size(), functions, lines, inlined, milliseconds.front(),
      milliseconds[milliseconds.size() / 2], runs);
  return named.sites.size() == sites.size() ? 0 : 1;
}
