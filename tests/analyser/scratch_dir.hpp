// A fresh folder under /tmp for one test, removed with it (whatever the test
// left there), and the files a test puts in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace derodu {

class ScratchDir {
 public:
  // "/tmp/derodu-PURPOSE-XXXXXX"; throws (failing the test) if none can be made.
  explicit ScratchDir(const std::string& purpose) {
    std::string pattern = "/tmp/derodu-" + purpose + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;  // a test that fails half-way may leave anything; nothing to report then
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // Writes `text` to NAME in the folder; its path.
  std::string put(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

}  // namespace derodu
