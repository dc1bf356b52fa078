/*
 * Starts host programs from Windows-style command lines and reports how they ended as Windows exit
 * codes. create_process resolves the program, spawns it with the write end of a pipe, and puts the
 * child in a ProcessObject behind two handles. In a child built with this code, a static object
 * takes up the pipe before main, and exit_process or the SIGFPE handler writes an ExitRecord to
 * it. In the parent, the Reaper thread polls pidfds and calls try_reap, which combines the wait
 * status with the record. Callers asking for the exit code go through try_reap too, so its mutex
 * decides who does the reaping.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/text.h"
#include "platform/paths/paths.h"
#include "platform/sync/object.h"

extern char** environ;

namespace plat {

namespace {

// Holds the channel's descriptor number in decimal, set by create_process and read once by
// ExitChannelSetup in the child.
constexpr const char* kChannelVar = "QUILLAN_EXIT_CHANNEL";
constexpr std::uint32_t kRecordMagic = 0x54495851;  // "QXIT"
constexpr std::uint32_t kRecordExit = 1;
constexpr std::uint32_t kRecordCrash = 2;

// What a program of ours writes on its exit channel.
struct ExitRecord {
  std::uint32_t magic;
  std::uint32_t pid;
  std::uint32_t kind;
  // The full 32-bit value. A wait status keeps only the low 8 bits, so 0x1234 would otherwise
  // reach the parent as 0x34.
  std::uint32_t code;
  // 0 in an exit record. In a crash record it must equal the signal the wait reports, or try_reap
  // ignores the record.
  std::uint32_t signal;
};

// Stays -1 when no valid channel was handed over, and write_record then does nothing.
int g_exit_fd = -1;
std::atomic<UINT> g_error_mode{0};

// An si_code outside the list, such as SI_USER from kill(), gives the same status that
// status_of_signal gives SIGFPE without a record.
DWORD fpe_status(int si_code) {
  switch (si_code) {
    case FPE_INTDIV: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return STATUS_INTEGER_OVERFLOW;
    case FPE_FLTDIV: return STATUS_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return STATUS_FLOAT_OVERFLOW;
    case FPE_FLTUND: return STATUS_FLOAT_UNDERFLOW;
    case FPE_FLTRES: return STATUS_FLOAT_INEXACT_RESULT;
    case FPE_FLTINV: return STATUS_FLOAT_INVALID_OPERATION;
    case FPE_FLTSUB: return STATUS_ARRAY_BOUNDS_EXCEEDED;
    default: return STATUS_INTEGER_DIVIDE_BY_ZERO;
  }
}

// Runs inside a signal handler too, so it keeps to getpid and write, which are async-signal-safe.
// The 20-byte record is below PIPE_BUF, so the pipe takes it whole and never mixed with another
// writer's.
void write_record(std::uint32_t kind, std::uint32_t code, std::uint32_t sig) {
  if (g_exit_fd < 0) return;
  ExitRecord r{kRecordMagic, static_cast<std::uint32_t>(::getpid()), kind, code, sig};
  ssize_t n;
  do {
    n = ::write(g_exit_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Reports the kind of arithmetic fault, then dies of the signal as before.
void on_fpe(int sig, siginfo_t* info, void*) {
  write_record(kRecordCrash, fpe_status(info->si_code), static_cast<std::uint32_t>(sig));
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The default action must be back before raise, or the handler would run again. SIGFPE is
  // blocked while the handler runs, so the raised signal kills the process when it returns, and
  // the parent sees a death by SIGFPE rather than an exit.
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// A program started by CreateProcess finds its exit channel here, before
// main, and takes it out of the environment its own children get.
struct ExitChannelSetup {
  ExitChannelSetup() {
    const char* v = std::getenv(kChannelVar);
    if (!v) return;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    // Removed before the checks, so that a malformed value does not pass on to children either.
    unsetenv(kChannelVar);
    // Refuses text without digits, trailing characters ("7x") and the standard streams 0 to 2.
    if (end == v || *end || fd < 3 || fd > INT32_MAX) return;
    int flags = fcntl(static_cast<int>(fd), F_GETFL);
    struct stat st;
    // The number comes from the environment and may name something else by now. Only an open,
    // write-only pipe is taken; otherwise records would land in an unrelated file.
    if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
      return;
    // The descriptor came through exec without close-on-exec. Setting it again keeps programs this
    // process starts from holding the channel open.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    g_exit_fd = static_cast<int>(fd);
    struct sigaction old {};
    // A handler that is already installed is left alone; such a program's SIGFPE death is then
    // reported without the exact arithmetic fault.
    if (sigaction(SIGFPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fpe;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGFPE, &sa, nullptr);
    }
  }
};
// g_exit_fd has a constant initializer, so its -1 is in place before this constructor runs and
// cannot overwrite the descriptor it stores.
ExitChannelSetup g_exit_channel_setup;

// The fallback when no matching crash record came and terminate was not the cause. A SIGTERM from
// outside, for example, gives 1.
DWORD status_of_signal(int sig) {
  switch (sig) {
    case SIGSEGV: return STATUS_ACCESS_VIOLATION;
    case SIGBUS: return STATUS_IN_PAGE_ERROR;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case SIGABRT: return STATUS_STACK_BUFFER_OVERRUN;
    case SIGTRAP: return STATUS_BREAKPOINT;
    case SIGINT: return STATUS_CONTROL_C_EXIT;
    default: return 1;
  }
}

// Returns -1 with errno set on failure. The kernel makes a pidfd close-on-exec by itself.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// ---------------------------------------------------------------------------
// Process objects and the thread that reaps them

class ProcessObject : public SignalObject {
 public:
  // Takes over both descriptors. The pid must be a child of this process, since waitid is used on
  // it.
  ProcessObject(pid_t pid, UniqueFd pidfd, UniqueFd channel)
      : SignalObject(true, false), pid_(pid), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}

  // Reaps first, so a caller gets the code of an ended process even when the Reaper thread has not
  // run yet.
  bool exit_code(DWORD* code) override {
    try_reap();
    std::lock_guard<std::mutex> g(mu_);
    *code = done_ ? code_ : STILL_ACTIVE;
    return true;
  }

  // Only a label once the process is reaped, as the kernel may reuse the number. Waiting and
  // killing therefore go through the pidfd.
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // True once the process has ended and its code is known.
  bool try_reap() {
    // The Reaper thread and callers may arrive together. Only one may consume the wait status;
    // without the lock the other would get ECHILD and replace the real code.
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return true;
    // Must start zeroed: with WNOHANG, waitid returns 0 both for an ended child and for a running
    // one, and only si_pid tells them apart.
    siginfo_t info{};
    int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    if (r == 0 && info.si_pid == 0) return false;  // still running
    // ECHILD means there is nothing left to wait for, so the end is settled below. Other errors
    // leave the object open for a later try.
    if (r != 0 && errno != ECHILD) return false;
    ExitRecord rec{};
    // Read only after the end is known, when whatever the process wrote is already in the pipe.
    bool have = read_record(&rec);
    if (r != 0) {
      // Reaped by someone else (SIGCHLD ignored): only the channel can tell.
      code_ = have && rec.kind == kRecordExit ? rec.code : 0;
    } else if (info.si_code == CLD_EXITED) {
      DWORD status = static_cast<DWORD>(info.si_status) & 0xFF;
      // The record counts only if its low byte matches the real status. exit_process(0x1234) ends
      // with status 0x34 and yields 0x1234; a process that wrote that record but ended with status
      // 1 yields 1.
      code_ = (have && rec.kind == kRecordExit && (rec.code & 0xFF) == status) ? rec.code : status;
    } else {
      // The most exact source wins: a matching crash record, then the code given to terminate,
      // then the table. A process that exits by itself before the kill lands took the branch above
      // and keeps its own code.
      int sig = info.si_status;
      if (have && rec.kind == kRecordCrash && static_cast<int>(rec.signal) == sig)
        code_ = rec.code;
      else if (sig == SIGKILL && terminated_)
        code_ = terminate_code_;
      else
        code_ = status_of_signal(sig);
    }
    // The code is final from here on. set() below runs with mu_ held, so a waiter it wakes that
    // calls exit_code waits until this method is done.
    done_ = true;
    channel_.reset();
    set();
    return true;
  }

  // false when the process has already ended.
  bool terminate(UINT code) {
    // try_reap locks mu_ itself, so it must come before the lock here. Another thread may reap in
    // between, hence the second look at done_.
    if (try_reap()) return false;
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return false;
    // Stored before the signal goes out and under mu_, so that a reaper seeing the SIGKILL also
    // sees the code. A second call before the process is reaped replaces the first code.
    terminated_ = true;
    terminate_code_ = code;
    // Does not wait for the death; the object is set when a later try_reap sees it.
    syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    return true;
  }

 private:
  // The last record the process itself wrote (not one of its descendants).
  bool read_record(ExitRecord* out) {
    if (!channel_) return false;
    bool found = false;
    ExitRecord r;
    for (;;) {
      // The read end is non-blocking, so the loop stops at end of file and also when a descendant
      // still holds the write end open. A blocking read would hang there with mu_ held.
      ssize_t n = ::read(channel_.get(), &r, sizeof r);
      if (n != static_cast<ssize_t>(sizeof r)) break;
      if (r.magic == kRecordMagic && r.pid == static_cast<std::uint32_t>(pid_)) {
        *out = r;
        found = true;
      }
    }
    return found;
  }

  // Guards the channel, done_, code_ and the two terminate fields. pid_ and pidfd_ do not change
  // after construction and are read without it.
  std::mutex mu_;
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd channel_;
  bool done_ = false;
  DWORD code_ = STILL_ACTIVE;
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
};

namespace {

// One background thread that watches unfinished children, so that waiters are woken without anyone
// asking for the exit code. Its shared pointers keep a ProcessObject alive, and its child reaped,
// even after the caller closed the handles.
class Reaper {
 public:
  static Reaper& get() {
    // Never deleted: the detached thread uses it until the process ends, beyond the destruction of
    // static objects.
    static Reaper* r = new Reaper;
    return *r;
  }

  void add(std::shared_ptr<ProcessObject> p) {
    {
      std::lock_guard<std::mutex> g(mu_);
      procs_.push_back(std::move(p));
      // The thread starts with the first child, so a program that starts none does not get one.
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // The thread may be in poll with the old list; this wakes it to take a new copy. The eventfd
    // keeps its count, so a wake-up between the copy and the poll is not lost.
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

 private:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ProcessObject>> watched;
    for (;;) {
      {
        // Copied so that poll runs without the lock and add never waits for it. The copies also
        // keep the pidfds open during the poll.
        std::lock_guard<std::mutex> g(mu_);
        watched = procs_;
      }
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      // Slot 0 is the eventfd, so fds[i] belongs to watched[i - 1]. A pidfd becomes readable when
      // its process ends.
      for (auto& p : watched) fds.push_back({p->pidfd(), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      if (fds[0].revents) {
        // Reading resets the count to 0; left unread, it would make the next poll return at once.
        std::uint64_t v;
        ssize_t r = ::read(wake_, &v, sizeof v);
        (void)r;
      }
      bool any = false;
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents && watched[i - 1]->try_reap()) any = true;
      if (any) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::shared_ptr<ProcessObject>> left;
        // Filters procs_, not the copy, because add may have appended entries during the poll.
        for (auto& p : procs_)
          if (!p->is_set()) left.push_back(p);
        procs_.swap(left);
      }
      watched.clear();
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<ProcessObject>> procs_;
  bool started_ = false;
  int wake_;
};

// ---------------------------------------------------------------------------
// Programs

struct Alias {
  std::string name;  // lower case, without ".exe"
  std::string host;
};

std::mutex g_alias_mu;
// Hands out a reference to shared state: hold g_alias_mu for as long as it is used.
std::vector<Alias>& aliases() {
  // Windows programs that run our own stand-ins; later issues add theirs.
  static auto* table = new std::vector<Alias>{};
  return *table;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Cuts at a colon too, so "C:tool.exe" gives "tool.exe". The result points into p and must not
// outlive it.
std::string_view base_name(std::string_view p) {
  size_t cut = p.find_last_of("\\/:");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// The folder and ".exe" do not count: "C:\Windows\TOOL.EXE" and "tool" both give "tool", so an
// alias applies whatever folder is named.
std::string alias_key(std::string_view windows_name) {
  std::string key = lower(base_name(windows_name));
  if (ends_with_ci(key, ".exe")) key.resize(key.size() - 4);
  return key;
}

bool find_alias(std::string_view program, std::string* host) {
  std::string key = alias_key(program);
  std::lock_guard<std::mutex> g(g_alias_mu);
  // Searched from the end, so the alias added last wins for a name. The host path is returned
  // without checking that it exists.
  for (auto it = aliases().rbegin(); it != aliases().rend(); ++it) {
    if (it->name == key) {
      *host = it->host;
      return true;
    }
  }
  return false;
}

enum class Found { kYes, kNo, kNoFolder, kNotRunnable };

Found probe(const std::string& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    // The folder is looked at only to choose between a missing path and a missing file. For "/x"
    // the folder part is empty and the check is skipped.
    std::string dir = host.substr(0, host.find_last_of('/') == std::string::npos ? 0 : host.find_last_of('/'));
    struct stat ds;
    if (!dir.empty() && ::stat(dir.c_str(), &ds) != 0) return Found::kNoFolder;
    return Found::kNo;
  }
  // Directories need their own test, since they usually carry the execute bit and would pass
  // access.
  if (S_ISDIR(st.st_mode) || ::access(host.c_str(), X_OK) != 0) return Found::kNotRunnable;
  return Found::kYes;
}

// A host program; "x.exe" also finds "x" (our programs carry no extension).
Found locate_host(const std::string& path, std::string* host) {
  Found f = probe(path);
  if (f == Found::kYes) {
    *host = path;
    return f;
  }
  if (ends_with_ci(path, ".exe")) {
    std::string bare = path.substr(0, path.size() - 4);
    // Tried also when "x.exe" exists but cannot run. If the bare name is missing too, the first
    // result stands, so a missing folder is still reported as such.
    Found g = probe(bare);
    if (g == Found::kYes || g == Found::kNotRunnable) {
      *host = bare;
      return g;
    }
  }
  return f;
}

// The host program of a Windows path (absolute, or relative to the
// current directory).
Found locate(std::string_view windows_path, std::string* host) {
  std::string mapped;
  // The reason a name cannot be mapped is dropped; a UNC path, for example, counts as not found.
  if (map_path(windows_path, &mapped) != ERROR_SUCCESS) return Found::kNo;
  return locate_host(mapped, host);
}

DWORD found_error(Found f) {
  switch (f) {
    case Found::kYes: return ERROR_SUCCESS;
    case Found::kNoFolder: return ERROR_PATH_NOT_FOUND;
    case Found::kNotRunnable: return ERROR_ACCESS_DENIED;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

// Empty when the link cannot be read, and also for a program directly under "/"; resolve then
// skips this place.
std::string own_directory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string p(buf, static_cast<size_t>(n));
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// A given application name is taken as it stands, with no added extension and no search. Otherwise
// argv[0] names the program. Aliases come before the file system in both cases.
DWORD resolve(const char* application, const std::vector<std::string>& argv, std::string* host) {
  if (application && *application) {
    if (find_alias(application, host)) return ERROR_SUCCESS;
    return found_error(locate(application, host));
  }
  if (argv.empty() || argv[0].empty()) return ERROR_FILE_NOT_FOUND;
  std::string program = argv[0];
  // Only the last component is checked for a dot: "C:\my.dir\tool" becomes "C:\my.dir\tool.exe",
  // while "run.bat" stays as it is.
  if (base_name(program).find('.') == std::string_view::npos) program += ".exe";
  if (find_alias(program, host)) return ERROR_SUCCESS;
  if (program.find_first_of("\\/:") != std::string::npos) return found_error(locate(program, host));
  // A bare name: the places CreateProcess searches, in its order.
  std::string own = own_directory();
  // Only a runnable hit ends the search. A file that cannot run is passed over, and a search
  // without a hit ends as ERROR_FILE_NOT_FOUND.
  if (!own.empty() && locate_host(own + "/" + program, host) == Found::kYes) return ERROR_SUCCESS;
  if (locate(program, host) == Found::kYes) return ERROR_SUCCESS;
  for (const char* d : {"C:\\Windows\\System32", "C:\\Windows\\System", "C:\\Windows"})
    if (locate(std::string(d) + "\\" + program, host) == Found::kYes) return ERROR_SUCCESS;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      // Entries are split at ';' because a colon belongs to a drive letter. An entry starting with
      // '/' is a host folder; others are mapped as Windows paths.
      size_t cut = rest.find(';');
      std::string entry(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (entry.empty()) continue;
      Found f = entry[0] == '/' ? locate_host(entry + "/" + program, host) : locate(entry + "\\" + program, host);
      if (f == Found::kYes) return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// The reserved descriptor number the exit channel takes in a child that
// inherits descriptors: it is open (on /dev/null) in this process, so no
// descriptor the caller made inheritable can have that number.
int reserved_channel_fd() {
  static int fd = [] {
    int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f >= 0 && f < 64) {
      // Moved to 64 or above to leave the low numbers to the program. The static keeps the number
      // reserved for the life of the process.
      int high = fcntl(f, F_DUPFD_CLOEXEC, 64);
      if (high >= 0) {
        ::close(f);
        f = high;
      }
    }
    return f;
  }();
  return fd;
}

std::vector<std::string> environment_of(const void* block) {
  std::vector<std::string> env;
  if (block) {
    // The block is a run of NUL-terminated strings closed by an empty one: "A=1\0B=2\0\0" gives
    // two entries.
    for (const char* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) env.emplace_back(p);
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // A caller's block may carry the variable already. Two entries would leave it open which one the
  // child reads, so create_process adds its own after this.
  std::string prefix = std::string(kChannelVar) + "=";
  std::vector<std::string> out;
  for (auto& v : env)
    if (v.compare(0, prefix.size(), prefix) != 0) out.push_back(std::move(v));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command lines

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < n && blank(i)) ++i;
  // Blank input gives an empty list, which create_process must handle before it uses argv[0].
  if (i == n) return args;
  // The program token: quotes group, backslashes are plain.
  std::string prog;
  bool quoted = false;
  for (; i < n && (quoted || !blank(i)); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else
      prog += line[i];
  }
  args.push_back(std::move(prog));
  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n && (quoted || !blank(i))) {
      // Backslashes are counted first because their meaning depends on what follows. Before a
      // quote each pair gives one backslash, and an odd one left over makes the quote literal:
      // three and a quote give \" in the argument.
      size_t slashes = 0;
      while (i < n && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < n && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          // "" inside a quoted part: a literal quote, and the part ends.
          arg += '"';
          i += 2;
          quoted = false;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        // With no quote after them the backslashes are literal, so C:\dir stays whole. A blank may
        // follow the run, hence the new test before a character is taken.
        arg.append(slashes, '\\');
        if (i < n && (quoted || !blank(i))) arg += line[i++];
      }
    }
    // Pushed even when empty, so that "" on the command line counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

void add_program_alias(std::string_view windows_name, std::string host_path) {
  std::lock_guard<std::mutex> g(g_alias_mu);
  aliases().push_back({alias_key(windows_name), std::move(host_path)});
}

// ---------------------------------------------------------------------------
// CreateProcess and friends

BOOL create_process(const char* application, const char* command_line, const SECURITY_ATTRIBUTES* process_sa,
                    const SECURITY_ATTRIBUTES* thread_sa, BOOL inherit_handles, DWORD flags,
                    const void* environment, const char* current_directory, const STARTUPINFOA* startup,
                    PROCESS_INFORMATION* info) {
  (void)process_sa;
  (void)thread_sa;
  (void)startup;
  auto fail = [](DWORD e) {
    set_last_error(e);
    return FALSE;
  };
  // A wide-character environment is refused because environment_of reads the block as char
  // strings.
  if (!info || (!application && !command_line) || (flags & CREATE_UNICODE_ENVIRONMENT))
    return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> argv = command_line ? split_command_line(command_line) : std::vector<std::string>{};
  if (argv.empty()) {
    if (!application) return fail(ERROR_INVALID_PARAMETER);
    // With no usable command line, the application name also serves as argv[0].
    argv.emplace_back(application);
  }
  std::string program;
  DWORD err = resolve(application, argv, &program);
  if (err != ERROR_SUCCESS) return fail(err);

  std::string cwd;
  if (current_directory) {
    if (map_path(current_directory, &cwd) != ERROR_SUCCESS) return fail(ERROR_DIRECTORY);
    struct stat st;
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return fail(win32_from_errno(errno));
  UniqueFd read_end(pipefd[0]), write_end(pipefd[1]);
  // The write end blocks in the child (a full pipe cannot happen: one
  // record); only the parent's read end stays non-blocking.
  fcntl(write_end.get(), F_SETFL, 0);
  // Without inheritance the channel can sit at 3, with 4 and up closed. With it, 3 may be a
  // descriptor the caller means to pass on, so the reserved number is used.
  int channel_fd = inherit_handles ? reserved_channel_fd() : 3;
  // A dup2 onto the same number may leave close-on-exec set and lose the channel at exec. The copy
  // is made before reset closes the old descriptor.
  if (write_end.get() == channel_fd) write_end.reset(fcntl(write_end.get(), F_DUPFD_CLOEXEC, 10));

  std::vector<std::string> env = environment_of(environment);
  env.push_back(std::string(kChannelVar) + "=" + std::to_string(channel_fd));
  // These pointers lead into the strings of env and argv, so neither vector may change until
  // posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default actions, whatever the caller has set.
  // ExitChannelSetup relies on this: it installs its handler only over a default SIGFPE action.
  short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (flags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (flags & DETACHED_PROCESS) spawn_flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, spawn_flags);
  // File actions run in the order they were added. The dup2 must come before the closefrom below,
  // which would otherwise close its source, and it leaves the copy without close-on-exec so that
  // it survives exec.
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), channel_fd);
  if (!inherit_handles) posix_spawn_file_actions_addclosefrom_np(&fa, channel_fd + 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  // posix_spawn returns the error number instead of setting errno, so the cases below look at r.
  if (r != 0) {
    switch (r) {
      case ENOENT: return fail(ERROR_FILE_NOT_FOUND);
      case ENOTDIR: return fail(ERROR_PATH_NOT_FOUND);
      case EACCES:
      case EPERM:
      case EISDIR: return fail(ERROR_ACCESS_DENIED);
      case ENOEXEC:
      case ELIBBAD: return fail(ERROR_BAD_EXE_FORMAT);
      default: return fail(win32_from_errno(r));
    }
  }
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // Saved before kill and waitpid, which may change errno. The child is ended because without a
    // pidfd it could be neither watched nor reported on.
    DWORD e = win32_from_errno(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(e);
  }
  auto proc = std::make_shared<ProcessObject>(pid, std::move(pidfd), std::move(read_end));
  HANDLE hp = handle_new(proc);
  // Both handles lead to the same object, so a wait on hThread ends when the process does.
  HANDLE ht = hp ? handle_new(proc) : nullptr;
  // Comes before the handle check, so that the child is reaped even when no handle could be made.
  Reaper::get().add(proc);
  if (!ht) {
    if (hp) close_handle(hp);
    return FALSE;
  }
  info->hProcess = hp;
  info->hThread = ht;
  info->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the first thread's id equals the process id.
  info->dwThreadId = static_cast<DWORD>(pid);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL process_exit_code(HANDLE process, DWORD* exit_code) {
  auto p = handle_object_as<ProcessObject>(process);
  if (!p) return FALSE;
  if (!exit_code) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  p->exit_code(exit_code);
  return TRUE;
}

BOOL terminate_process(HANDLE process, UINT exit_code) {
  auto p = handle_object_as<ProcessObject>(process);
  if (!p) return FALSE;
  // Terminating a process that has already ended fails, and its own exit code stays.
  if (!p->terminate(exit_code)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD process_id_of(HANDLE process) {
  // The current process is answered here because it has no ProcessObject to look up.
  if (process == current_process_handle()) return current_process_id();
  auto p = handle_object_as<ProcessObject>(process);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

void exit_process(UINT exit_code) {
  // The record must be written before exit. For 0x1FF the status carries 0xFF and the record the
  // full value; the matching low byte makes the parent accept it. Without a channel the parent
  // sees 255.
  write_record(kRecordExit, exit_code, 0);
  std::exit(static_cast<int>(exit_code & 0xFF));
}

// The mode is only stored, so that the next call can return it; nothing else here reads it.
UINT set_error_mode(UINT mode) { return g_error_mode.exchange(mode); }

}  // namespace plat
