// qsc: creates, starts, stops, queries, controls and deletes services of
// the state root ($QUILLAN_ROOT) from the command line.
//
//   qsc create  <name> <binpath> [--display <text>] [--start auto|demand|disabled]
//               [--depend A/B] [--type own|own-interactive|kernel]
//   qsc start   <name> [args...]
//   qsc stop    <name>
//   qsc query   <name>
//   qsc control <name> <code|stop|pause|continue|interrogate|shutdown|power <event>>
//   qsc delete  <name>
//
// Exit status: 0 done, 1 the service manager refused or the service did not
// stop (the message says why), 2 bad usage.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/svc/svc.h"

namespace {

using namespace plat;

// Turns one command line into one service operation, and its outcome into text and an exit status.
// main picks a cmd_ function, which checks its arguments before it opens anything, then opens the
// manager, then the service, and makes the call. Bad arguments leave through usage() and refused
// calls through fail(), both on stderr, while results go to stdout. No state outlives a command:
// the handles sit in local Handle objects that close them on return.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kPollMs = 50;
// Floor for the time cmd_stop allows without progress, so that a service reporting a wait hint of
// 0 still gets a second.
constexpr DWORD kMinStopWaitMs = 1000;

// Returns the exit status so that a caller can print the text and leave with one return statement.
int usage() {
  std::fputs(
      "usage: qsc create  <name> <binpath> [--display <text>] [--start auto|demand|disabled]\n"
      "                   [--depend A/B] [--type own|own-interactive|kernel]\n"
      "       qsc start   <name> [args...]\n"
      "       qsc stop    <name>\n"
      "       qsc query   <name>\n"
      "       qsc control <name> <code|stop|pause|continue|interrogate|shutdown|power <event>>\n"
      "       qsc delete  <name>\n"
      "power events: querysuspend querysuspendfailed suspend resumecritical resumesuspend\n"
      "              batterylow powerstatuschange oemevent resumeautomatic, or a number\n",
      stderr);
  return kUsage;
}

// Message texts can end in a line break, which would split the one-line error, so trailing CR and
// LF are cut. A code without a text still shows its number: 1234 gives "Error (1234)".
std::string error_text(DWORD code) {
  std::string text = format_message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "Error";
  return text + " (" + std::to_string(code) + ")";
}

// Callers pass last_error() as an argument, so the code is taken before their Handle destructors
// run and can make further service calls.
int fail(const std::string& what, DWORD code) {
  std::fprintf(stderr, "qsc: %s: %s\n", what.c_str(), error_text(code).c_str());
  return kFailed;
}

// A decimal or 0x hexadecimal DWORD.
bool parse_number(const char* text, DWORD* out) {
  if (!*text) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: 0x80 and 128 give the same value, and a leading zero
  // means octal, so 010 gives 8.
  unsigned long long v = std::strtoull(text, &end, 0);
  // strtoull accepts a minus sign and wraps the result around, which could land back inside the
  // DWORD range, so the sign is refused separately. *end rejects trailing text such as "12ab", and
  // errno catches values beyond 64 bits.
  if (errno || *end || v > 0xFFFFFFFFULL || *text == '-') return false;
  *out = static_cast<DWORD>(v);
  return true;
}

struct Word {
  const char* word;
  DWORD value;
};

// Ignores case. On a miss *out stays untouched, so a default held there survives and the caller
// can go on to parse_number with the same variable.
bool lookup(const Word* table, size_t n, const char* text, DWORD* out) {
  for (size_t i = 0; i < n; ++i)
    if (strcasecmp(table[i].word, text) == 0) {
      *out = table[i].value;
      return true;
    }
  return false;
}

const Word kControls[] = {{"stop", SERVICE_CONTROL_STOP},
                          {"pause", SERVICE_CONTROL_PAUSE},
                          {"continue", SERVICE_CONTROL_CONTINUE},
                          {"interrogate", SERVICE_CONTROL_INTERROGATE},
                          {"shutdown", SERVICE_CONTROL_SHUTDOWN}};

// The words are the PBT_APM constant names without that prefix; cmd_control strips the prefix from
// what the user typed before it looks here.
const Word kPowerEvents[] = {{"querysuspend", PBT_APMQUERYSUSPEND},
                             {"querysuspendfailed", PBT_APMQUERYSUSPENDFAILED},
                             {"suspend", PBT_APMSUSPEND},
                             {"resumecritical", PBT_APMRESUMECRITICAL},
                             {"resumesuspend", PBT_APMRESUMESUSPEND},
                             {"batterylow", PBT_APMBATTERYLOW},
                             {"powerstatuschange", PBT_APMPOWERSTATUSCHANGE},
                             {"oemevent", PBT_APMOEMEVENT},
                             {"resumeautomatic", PBT_APMRESUMEAUTOMATIC}};

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// The interactive flag is a modifier bit on top of the base type, so it is masked off before the
// switch and added back as a suffix. Own process plus the flag gives "WIN32_OWN_PROCESS
// (interactive)"; without the mask it would match no case.
std::string type_words(DWORD type) {
  std::string s;
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_KERNEL_DRIVER: s = "KERNEL_DRIVER"; break;
    case SERVICE_FILE_SYSTEM_DRIVER: s = "FILE_SYSTEM_DRIVER"; break;
    case SERVICE_WIN32_OWN_PROCESS: s = "WIN32_OWN_PROCESS"; break;
    case SERVICE_WIN32_SHARE_PROCESS: s = "WIN32_SHARE_PROCESS"; break;
    default: s = "UNKNOWN"; break;
  }
  if (type & SERVICE_INTERACTIVE_PROCESS) s += " (interactive)";
  return s;
}

// Joins the names of the set bits with blanks, so 0x5 gives "STOP SHUTDOWN". Bits outside the
// table add no word and show only in the raw hex value that print_status puts in front; if no bit
// is known the text is "(none)".
std::string accepted_words(DWORD accepted) {
  const Word names[] = {{"STOP", SERVICE_ACCEPT_STOP},
                        {"PAUSE_CONTINUE", SERVICE_ACCEPT_PAUSE_CONTINUE},
                        {"SHUTDOWN", SERVICE_ACCEPT_SHUTDOWN},
                        {"PARAMCHANGE", SERVICE_ACCEPT_PARAMCHANGE},
                        {"NETBINDCHANGE", SERVICE_ACCEPT_NETBINDCHANGE},
                        {"HARDWAREPROFILECHANGE", SERVICE_ACCEPT_HARDWAREPROFILECHANGE},
                        {"POWEREVENT", SERVICE_ACCEPT_POWEREVENT},
                        {"SESSIONCHANGE", SERVICE_ACCEPT_SESSIONCHANGE},
                        {"PRESHUTDOWN", SERVICE_ACCEPT_PRESHUTDOWN}};
  std::string s;
  for (const Word& w : names)
    if (accepted & w.value) s += std::string(s.empty() ? "" : " ") + w.word;
  return s.empty() ? "(none)" : s;
}

std::string exit_code_text(DWORD code) {
  char buf[64];
  // The longest result, "4294967295  (0xffffffff)", takes 24 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%u  (0x%x)", code, code);
  std::string s = buf;
  // Zero means no error, so it gets no message text.
  if (code) {
    std::string text = format_message(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) s += "  " + text;
  }
  return s;
}

// The name is printed as the user typed it; the other fields come from the one status snapshot
// passed in, so they belong to the same moment.
void print_status(const char* name, const service_status_process& s) {
  std::printf("SERVICE_NAME: %s\n", name);
  std::printf("        TYPE               : %x  %s\n", s.service_type, type_words(s.service_type).c_str());
  std::printf("        STATE              : %u  %s\n", s.current_state, state_name(s.current_state));
  std::printf("        CONTROLS_ACCEPTED  : 0x%x  %s\n", s.controls_accepted,
              accepted_words(s.controls_accepted).c_str());
  std::printf("        WIN32_EXIT_CODE    : %s\n", exit_code_text(s.win32_exit_code).c_str());
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.service_specific_exit_code, s.service_specific_exit_code);
  std::printf("        CHECKPOINT         : 0x%x\n", s.check_point);
  std::printf("        WAIT_HINT          : 0x%x\n", s.wait_hint);
  std::printf("        PID                : %u\n", s.process_id);
}

// Sole owner of one service handle, closed on destruction. Copying is disabled because two owners
// would close the same handle twice. Null means nothing is held, and get() lends the handle
// without giving it up.
class Handle {
 public:
  explicit Handle(SvcHandle h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) svc_close(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SvcHandle get() const { return h_; }
  // Closes the held handle before taking the new one, so the argument must not be the handle
  // already held here.
  void reset(SvcHandle h) {
    if (h_) svc_close(h_);
    h_ = h;
  }

 private:
  SvcHandle h_;
};

// Opens the manager and the service; a message and false on failure.
bool open_service(const char* name, DWORD access, Handle* scm, Handle* service, int* rc) {
  scm->reset(svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm->get()) {
    *rc = fail("cannot open the service control manager", last_error());
    return false;
  }
  service->reset(svc_open(scm->get(), name, access));
  if (!service->get()) {
    *rc = fail(std::string("cannot open service ") + name, last_error());
    return false;
  }
  return true;
}

// Makes a single query without waiting, so after a start or a control the printed state may still
// be a pending one.
int show(const char* name, SvcHandle service) {
  service_status_process s{};
  if (!svc_query_status_ex(service, &s)) return fail(std::string("cannot query ") + name, last_error());
  print_status(name, s);
  return 0;
}

int cmd_create(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* name = argv[0];
  const char* binpath = argv[1];
  const char* display = nullptr;
  DWORD start = SERVICE_DEMAND_START;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  std::string deps;
  // Options come strictly in pairs of name and value, hence the step of 2; a last option without a
  // value is a usage error. If an option is repeated, the last one wins.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const char* opt = argv[i];
    const char* val = argv[i + 1];
    if (std::strcmp(opt, "--display") == 0) {
      display = val;
    } else if (std::strcmp(opt, "--start") == 0) {
      const Word starts[] = {
          {"auto", SERVICE_AUTO_START}, {"demand", SERVICE_DEMAND_START}, {"disabled", SERVICE_DISABLED}};
      if (!lookup(starts, std::size(starts), val, &start)) return usage();
    } else if (std::strcmp(opt, "--type") == 0) {
      const Word types[] = {{"own", SERVICE_WIN32_OWN_PROCESS},
                            {"own-interactive", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS},
                            {"kernel", SERVICE_KERNEL_DRIVER}};
      // The table is searched with type still holding its default, which a miss leaves alone,
      // though the command then ends anyway.
      if (!lookup(types, std::size(types), val, &type)) return usage();
    } else if (std::strcmp(opt, "--depend") == 0) {
      // A/B becomes the double-NUL list "A\0B\0\0".
      deps.clear();
      // Each slash ends one name, and the push after the loop ends the last one. The second NUL
      // that closes the whole list is added after option parsing.
      for (const char* p = val; *p; ++p) deps.push_back(*p == '/' ? '\0' : *p);
      deps.push_back('\0');
    } else {
      return usage();
    }
  }
  // Added even without --depend, when it is the only character. The size test in the svc_create
  // call relies on this: size 1 means no dependencies were given and passes null, while A/B gives
  // 5 characters and passes the list.
  deps.push_back('\0');
  Handle scm(svc_open_manager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm.get()) return fail("cannot open the service control manager", last_error());
  Handle h(svc_create(scm.get(), name, display, SERVICE_QUERY_STATUS, type, start, SERVICE_ERROR_NORMAL, binpath,
                      nullptr, nullptr, deps.size() > 1 ? deps.data() : nullptr, nullptr, nullptr));
  if (!h.get()) return fail(std::string("cannot create service ") + name, last_error());
  std::printf("%s: created\n", name);
  return 0;
}

int cmd_start(int argc, char** argv) {
  if (argc < 1) return usage();
  Handle scm, h;
  int rc = 0;
  if (!open_service(argv[0], SERVICE_START | SERVICE_QUERY_STATUS, &scm, &h, &rc)) return rc;
  // Holds pointers into argv rather than copies, and leaves out the service name. Without extra
  // arguments the count passed to svc_start is 0.
  std::vector<const char*> args(argv + 1, argv + argc);
  if (!svc_start(h.get(), static_cast<DWORD>(args.size()), args.data()))
    return fail(std::string("cannot start ") + argv[0], last_error());
  return show(argv[0], h.get());
}

// Waits for stopped while the service shows progress: it gives up when the
// checkpoint has not moved for longer than the wait hint (at least a
// second).
int cmd_stop(int argc, char** argv) {
  if (argc != 1) return usage();
  const char* name = argv[0];
  Handle scm, h;
  int rc = 0;
  if (!open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &scm, &h, &rc)) return rc;
  service_status st{};
  if (!svc_control(h.get(), SERVICE_CONTROL_STOP, &st)) return fail(std::string("cannot stop ") + name, last_error());
  service_status_process s{};
  // A start value that a real checkpoint is not expected to have, so the first pass records the
  // current checkpoint instead of counting it as standing still.
  DWORD last_check = 0xFFFFFFFF;
  DWORD still_ms = 0;
  while (true) {
    if (!svc_query_status_ex(h.get(), &s)) return fail(std::string("cannot query ") + name, last_error());
    // Tested before the progress check, so a service that has stopped is never reported as stuck.
    // The status printed after the loop is the one that showed it stopped.
    if (s.current_state == SERVICE_STOPPED) break;
    if (s.check_point != last_check) {
      last_check = s.check_point;
      // A moved checkpoint restarts the count, so the total wait has no limit while progress goes
      // on. With a fixed checkpoint and a wait hint of 0, the count must pass 1000, which takes 21
      // sleeps of 50 ms.
      still_ms = 0;
    } else if (still_ms > std::max(s.wait_hint, kMinStopWaitMs)) {
      std::fprintf(stderr, "qsc: %s did not stop: it is still %s (checkpoint %u, wait hint %u ms)\n", name,
                   state_name(s.current_state), s.check_point, s.wait_hint);
      return kFailed;
    }
    usleep(kPollMs * 1000);
    still_ms += kPollMs;
  }
  print_status(name, s);
  return 0;
}

int cmd_query(int argc, char** argv) {
  if (argc != 1) return usage();
  Handle scm, h;
  int rc = 0;
  if (!open_service(argv[0], SERVICE_QUERY_STATUS, &scm, &h, &rc)) return rc;
  return show(argv[0], h.get());
}

// All arguments are settled before any handle is opened, so a mistyped word costs no service call.
// Only "power" takes an event; other controls go out with event type 0. Words are tried before
// numbers, so "stop" and a plain code such as 128 both work.
int cmd_control(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* name = argv[0];
  DWORD control = 0, event_type = 0;
  if (strcasecmp(argv[1], "power") == 0) {
    if (argc != 3) return usage();
    control = SERVICE_CONTROL_POWEREVENT;
    const char* ev = argv[2];
    // Accepts the full constant name too: PBT_APMSUSPEND becomes SUSPEND, which matches "suspend".
    // The number fallback reads the unstripped argv[2], so PBT_APM4 is refused rather than taken
    // as 4.
    if (strncasecmp(ev, "PBT_APM", 7) == 0) ev += 7;
    if (!lookup(kPowerEvents, std::size(kPowerEvents), ev, &event_type) && !parse_number(argv[2], &event_type))
      return usage();
  } else {
    if (argc != 2) return usage();
    if (!lookup(kControls, std::size(kControls), argv[1], &control) && !parse_number(argv[1], &control))
      return usage();
  }
  // Full rights when the user may hold them, else what any user may send.
  Handle scm(svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.get()) return fail("cannot open the service control manager", last_error());
  Handle h(svc_open(scm.get(), name, SERVICE_ALL_ACCESS));
  // Only a refusal for lack of rights leads to the second, narrower attempt; an unknown service,
  // for one, fails at once. If the second open fails as well, last_error() below reports that
  // later failure.
  if (!h.get() && last_error() == ERROR_ACCESS_DENIED)
    h.reset(svc_open(scm.get(), name, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL));
  if (!h.get()) return fail(std::string("cannot open service ") + name, last_error());
  service_status st{};
  if (!svc_control_ex(h.get(), control, event_type, nullptr, 0, &st))
    return fail(std::string("cannot send control ") + std::to_string(control) + " to " + name, last_error());
  return show(name, h.get());
}

int cmd_delete(int argc, char** argv) {
  if (argc != 1) return usage();
  const char* name = argv[0];
  Handle scm, h;
  int rc = 0;
  if (!open_service(name, DELETE | SERVICE_QUERY_STATUS, &scm, &h, &rc)) return rc;
  if (!svc_delete(h.get())) return fail(std::string("cannot delete ") + name, last_error());
  service_status s{};
  // The open handle still allows a query after the delete call. A service that has not stopped
  // keeps its record until it does, so the message differs; if the query itself fails, the service
  // is reported as deleted.
  if (svc_query_status(h.get(), &s) && s.current_state != SERVICE_STOPPED)
    std::printf("%s: marked for deletion; the record goes when the service stops\n", name);
  else
    std::printf("%s: deleted\n", name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  struct Command {
    const char* name;
    int (*fn)(int, char**);
  };
  const Command commands[] = {{"create", cmd_create}, {"start", cmd_start},     {"stop", cmd_stop},
                              {"query", cmd_query},   {"control", cmd_control}, {"delete", cmd_delete}};
  // Command names must match in case, unlike the control and option words. The handler gets the
  // arguments after the command, so its argv[0] is the service name and its argc may be 0.
  for (const Command& c : commands)
    if (std::strcmp(argv[1], c.name) == 0) return c.fn(argc - 2, argv + 2);
  return usage();
}
