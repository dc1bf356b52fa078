/*
 * Makes named network namespaces with the ip command and moves threads into them. A namespace is
 * recognised by comparing device and inode numbers under /proc, and that check guards both run()
 * and net_change(). Commands pass through shell(), which merges the error output into the text it
 * returns.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace qtest {

namespace {

struct NsId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

NsId ns_of(const char* path) {
  NsId id;
  struct stat st;
  if (stat(path, &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
  }
  return id;
}

// The machine's namespace: process 1's where it can be read (not always, in
// a sandbox), else the one this program started in.
const NsId g_start_ns = ns_of("/proc/self/ns/net");

NsId machine_ns() {
  NsId init = ns_of("/proc/1/ns/net");
  return init.known ? init : g_start_ns;
}

}  // namespace

bool have_root() { return geteuid() == 0; }

// Reads thread-self because setns moves a single thread, while /proc/self shows the main thread's
// namespace. If either side is unknown the answer is false, so net_change() refuses.
bool in_private_netns() {
  NsId self = ns_of("/proc/thread-self/ns/net");
  NsId machine = machine_ns();
  if (!self.known || !machine.known) return false;
  return self.dev != machine.dev || self.ino != machine.ino;
}

int shell(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A shell killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::unique_ptr<NetNs> NetNs::create(std::string* why) {
  static std::atomic<int> counter{0};
  if (!have_root()) {
    if (why) *why = "network namespaces need root";
    return nullptr;
  }
  // The pid separates test programs running at once, and the counter separates namespaces within
  // one.
  std::string name = "qtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::string out;
  if (shell("ip netns add " + name, &out) != 0) {
    if (why) *why = "ip netns add failed: " + out;
    return nullptr;
  }
  // The object owns the namespace from here, so a failure to bring up lo also deletes it.
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (ns->sh("ip link set lo up", &out) != 0) {
    if (why) *why = "bringing up lo failed: " + out;
    return nullptr;
  }
  return ns;
}

NetNs::~NetNs() { shell("ip netns del " + name_); }

// The thread ends with the call, so the caller's own namespace never changes. An exception leaving
// fn would end the process, as it runs on a std::thread.
void NetNs::run(const std::function<void()>& fn) {
  std::thread t([&] {
    std::string path = "/run/netns/" + name_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    if (setns(fd, CLONE_NEWNET) != 0) {
      close(fd);
      ADD_FAILURE() << "setns failed";
      return;
    }
    close(fd);
    if (!in_private_netns()) {
      ADD_FAILURE() << "thread is not inside the test namespace";
      return;
    }
    fn();
  });
  t.join();
}

// The command is read by two shells: the outer one removes the quotes added here, and the inner
// one, inside the namespace, runs the original text.
int NetNs::sh(const std::string& cmd, std::string* out) {
  std::string quoted;
  for (char c : cmd) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return shell("ip netns exec " + name_ + " sh -c '" + quoted + "'", out);
}

int net_change(const std::string& ip_args, std::string* out) {
  if (!in_private_netns()) {
    ADD_FAILURE() << "refusing to change the machine's network (ip " << ip_args
                  << "): run inside a test namespace";
    return -1;
  }
  return shell("ip " + ip_args, out);
}

}  // namespace qtest
