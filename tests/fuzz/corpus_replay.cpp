// Replays inputs through a fuzz harness's entry point without libFuzzer, so
// that the committed corpora run as ordinary tests in every build (linked
// once per harness):
//
//   fuzz_trace_replay PATH...
//   fuzz_context_replay PATH...
//
// A PATH that is a folder stands for every file in it, in name order. The
// harness aborts on a failed check; the input's name is printed before it
// runs, so the log names the culprit. No input at all is a failure: a corpus
// that went missing must not pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& path) {
  if (!fs::is_directory(path)) return {path};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(path))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Exactly the file's bytes in a buffer of their size, as libFuzzer hands them
// over: a sanitizer then sees any read past the input.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::path(argv[0]).filename();
  try {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
      if (!fs::exists(argv[i])) {
        std::fprintf(stderr, "%s: %s: no such file or folder\n", self.c_str(), argv[i]);
        return 1;
      }
      std::vector<fs::path> found = inputs_of(argv[i]);
      inputs.insert(inputs.end(), found.begin(), found.end());
    }
    if (inputs.empty()) {
      std::fprintf(stderr, "%s: no input to replay\n", self.c_str());
      return 1;
    }
    for (const fs::path& path : inputs) {
      std::printf("replaying %s\n", path.c_str());
      std::fflush(stdout);
      std::vector<std::uint8_t> bytes = read_bytes(path);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "%s: %s\n", self.c_str(), e.what());
    return 1;
  }
  return 0;
}
