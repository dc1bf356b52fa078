// Network namespaces for tests that change addresses, routes or DNS, or that
// need hosts of their own. A NetNs is a named namespace ("ip netns") with its
// loopback up; it is deleted with the object. Code run through run() executes
// on a thread inside the namespace, and the processes that thread starts
// inherit it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qtest {

bool have_root();

// Skips the current test unless it runs as root.
#define QTEST_REQUIRE_ROOT()                                   \
  do {                                                         \
    if (!::qtest::have_root()) GTEST_SKIP() << "needs root";   \
  } while (0)

// True when the calling thread's network namespace is not the machine's
// (process 1's, or where that cannot be read, the one this program started
// in).
bool in_private_netns();

class NetNs {
 public:
  // Creates a fresh namespace; null (with the reason in *why) on failure.
  static std::unique_ptr<NetNs> create(std::string* why);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs fn on a thread inside the namespace and waits for it.
  void run(const std::function<void()>& fn);

  // Runs a shell command inside the namespace; its exit status, and its
  // standard output and error in *out when given.
  int sh(const std::string& cmd, std::string* out = nullptr);

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Runs `ip <args>` to change addresses, routes or links, but only when the
// calling thread is inside a private namespace; anywhere else the change is
// refused and the test fails.
int net_change(const std::string& ip_args, std::string* out = nullptr);

// Runs a shell command; its exit status (or 128+signal), output in *out.
int shell(const std::string& cmd, std::string* out = nullptr);

}  // namespace qtest
