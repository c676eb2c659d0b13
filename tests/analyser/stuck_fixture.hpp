// Runs the stuck_fixture program (fixtures/stuck_fixture.c) and reads what it
// printed before hanging: its locks, its threads' tids and the lines of their
// blocking calls. Killed and reaped when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace derodu {

class StuckFixture {
 public:
  explicit StuckFixture(const std::vector<std::string>& arguments, const char* program = STUCK_FIXTURE) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];  // kept open: a read of it blocks
    read_facts(out[0]);
    close(out[0]);
  }
  ~StuckFixture() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  StuckFixture(const StuckFixture&) = delete;
  StuckFixture& operator=(const StuckFixture&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::uint64_t address(const std::string& name) const { return std::stoull(fact(name), nullptr, 16); }
  pid_t tid(const std::string& name) const { return std::stoi(fact(name)); }
  int line(const std::string& name) const { return std::stoi(fact(name)); }

  // Waits (up to a few seconds) until `settled` holds: the threads have
  // reached their blocking calls.
  static bool wait_until(const std::function<bool()>& settled) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Reaps it once it exits by itself; false if it is still running after a
  // few seconds. A thread of it that ended while this process was attached
  // to it holds it back until this process reaps that thread, which only a
  // wait for any child does.
  bool reap() {
    const bool exited = wait_until([&] {
      for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) > 0;)
        if (p == pid_) return true;
      return false;
    });
    if (exited) pid_ = -1;
    return exited;
  }

 private:
  std::string fact(const std::string& name) const {
    const auto found = facts_.find(name);
    EXPECT_NE(found, facts_.end()) << name;
    return found == facts_.end() ? "0" : found->second;
  }

  void read_facts(int fd) {
    FILE* output = fdopen(dup(fd), "r");
    if (output == nullptr) return;
    char line[256];
    while (fgets(line, sizeof line, output) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text == "ready") {
        ready_ = true;
        break;
      }
      const auto equals = text.find('=');
      if (equals != std::string::npos) facts_[text.substr(0, equals)] = text.substr(equals + 1);
    }
    fclose(output);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
  std::map<std::string, std::string> facts_;
};

}  // namespace derodu
