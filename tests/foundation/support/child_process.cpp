/*
 * Starts programs with posix_spawn and turns their end into a single number. run_child sends the
 * output to files in a fresh temporary folder and reads them after the child has ended, so a child
 * that writes much cannot stall on a full pipe. Child keeps a pipe in each direction for a
 * dialogue; its methods share pid_ and reaped_, so that the process is reaped once and not
 * signalled afterwards.
 */
#include "tests/foundation/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace ftest {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pointers refer to the strings' own storage, so the vector passed in must outlive the result
// and stay unchanged. The closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A child ended by SIGKILL (9) gives 128 + 9 = 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& env,
                      const std::vector<std::string>& args) {
  // The status stays -1 when the folder cannot be made or the program cannot be started.
  ChildResult r;
  char tmpl[] = "/tmp/ftest-child-XXXXXX";
  if (!mkdtemp(tmpl)) return r;
  std::string dir = tmpl, out = dir + "/out", err = dir + "/err";
  std::vector<std::string> envs = env;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "QUILLAN_ROOT"})
    if (const char* v = getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_s), envp = pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = decode(status);
    r.out = read_all(out);
    r.err = read_all(err);
  }
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir.c_str());
  return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child: a child holding the write end of its
  // own input would not see the input end. The copies made by dup2 below do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends; if it kept out[1], read_line would wait forever after
  // the child's exit.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A failed spawn leaves the pid unspecified; -1 makes started() false and stops kill and wait
  // from using it.
  if (rc != 0) pid_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::string Child::read_line() {
  std::string line;
  char c;
  // Reading byte by byte takes nothing beyond the newline, so no buffer has to be kept between
  // calls. A last line without a newline is returned as it is.
  while (read(out_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::kill(int sig) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = decode(status);
    // Set even if waitpid failed, in which case status_ keeps its -1. Later calls return the
    // stored status.
    reaped_ = true;
  }
  return status_;
}

}  // namespace ftest
