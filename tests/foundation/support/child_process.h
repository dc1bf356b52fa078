// Child processes for the foundation's tests: run one to its end with a
// chosen environment and collect its output, or talk to one over its
// standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ftest {

struct ChildResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly `env` (plus this process's
// sanitizer settings and QUILLAN_ROOT) and waits for it.
ChildResult run_child(const std::string& program, const std::vector<std::string>& env,
                      const std::vector<std::string>& args);

// A child with pipes on its standard input and output; killed and reaped at
// the end of the object if still running.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of its output without the newline; empty at its end.
  std::string read_line();
  void close_input();
  void kill(int sig);
  // Its exit code, or 128 + signal.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace ftest
