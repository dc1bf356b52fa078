// vellsvc as the service ZQQuillan under the service manager stand-in: its
// install and remove verbs, its status reports, its listener and its power
// events, and its console runs. A service that listens on port 7776 runs in a
// private network namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/reg/reg.h"
#include "platform/sock/sock.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "tests/service/shell/registry_values.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;
using qtest::get_value;
using qtest::key_exists;
using qtest::set_dword;
using qtest::set_string;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";
constexpr const char* kImageDir = "c/Program Files/Zorquin/Quillan";
constexpr const char* kImageWindows = "\"C:\\Program Files\\Zorquin\\Quillan\\vellsvc.exe\"";
constexpr const char* kLogWindows = "C:\\Windows\\Temp\\Quillan\\vellsvc.log";
constexpr const char* kLogHost = "c/Windows/Temp/Quillan/vellsvc.log";

struct Report {
  std::string state;
  unsigned checkpoint, wait_hint, exit_code, service_code;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.state << " cp=" << r.checkpoint << " hint=" << r.wait_hint << " exit=" << r.exit_code << "/"
            << r.service_code;
}

std::string dwords(std::initializer_list<DWORD> values) {
  std::string out;
  for (DWORD v : values) {
    char word[4];
    plat::bytes::put_le32(word, v);
    out.append(word, 4);
  }
  return out;
}

// Polls another process's progress until `done` holds, at most 1000 times
// 20 ms; whether it came.
template <class Done>
bool poll_until(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class Vellsvc : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    image_ = install_image(VELLSVC_IMAGE);
    // What a sanitizer finds in the programs the test runs lands in the
    // state root, to be seen at the end.
    for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* old = std::getenv(var);
      std::string v = (old && *old ? std::string(old) + ":" : std::string()) + "log_path=" + root() + "/sanitizer";
      setenv(var, v.c_str(), 1);
    }
  }

  void TearDown() override {
    if (handle_) {
      service_status s{};
      svc_control(handle_, SERVICE_CONTROL_STOP, &s);
      svc_close(handle_);
    }
    if (scm_) svc_close(scm_);
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().rfind("sanitizer", 0) == 0)
        ADD_FAILURE() << "sanitizer report " << e.path() << ":\n" << qtest::read_file(e.path());
  }

  // The program at C:\Program Files\Zorquin\Quillan\vellsvc.exe: a copy,
  // since a program's path is that of its file with links resolved.
  std::string install_image(const char* built) {
    fs::path dir = fs::path(root()) / kImageDir;
    fs::create_directories(dir);
    fs::path image = dir / "vellsvc.exe";
    fs::copy_file(built, image, fs::copy_options::overwrite_existing);
    fs::permissions(image, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return image.string();
  }

  int run(const std::string& args, std::string* out) { return qtest::shell("'" + image_ + "' " + args, out); }

  void install() {
    std::string out;
    ASSERT_EQ(run("install", &out), 0) << out;
    ASSERT_NE(out.find("Service Zorquin Quillan installed succesfully"), std::string::npos) << out;
  }

  // Logs every line of the service to a file of the state root.
  void log_to_file() {
    std::string params = std::string(kServiceKey) + "\\Parameters";
    set_string(params, "dbg_file", kLogWindows);
    set_dword(params, "dbg_level", 5);
  }

  SvcHandle service() {
    if (!handle_) {
      scm_ = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      handle_ = svc_open(scm_, "ZQQuillan", SERVICE_ALL_ACCESS);
    }
    return handle_;
  }

  // Starts the service from inside `ns` (its process joins the namespace).
  bool start(qtest::NetNs* ns) {
    BOOL ok = FALSE;
    DWORD e = 0;
    SvcHandle h = service();
    auto go = [&] {
      ok = svc_start(h, 0, nullptr);
      e = last_error();
    };
    if (ns)
      ns->run(go);
    else
      go();
    EXPECT_TRUE(ok) << e;
    return ok;
  }

  service_status_process query() {
    service_status_process s{};
    EXPECT_TRUE(svc_query_status_ex(service(), &s));
    return s;
  }

  // Polls (bounded) until the service has left `state`.
  service_status_process wait_past(DWORD state) {
    service_status_process s{};
    poll_until([&] { return (s = query()).current_state != state; });
    return s;
  }

  service_status stop() {
    service_status s{};
    EXPECT_TRUE(svc_control(service(), SERVICE_CONTROL_STOP, &s)) << last_error();
    return s;
  }

  service_status power(DWORD broadcast) {
    service_status s{};
    EXPECT_TRUE(svc_control_ex(service(), SERVICE_CONTROL_POWEREVENT, broadcast, nullptr, 0, &s)) << last_error();
    return s;
  }

  std::string log() const { return qtest::read_file(root() + "/" + kLogHost); }

  // Polls (bounded) until the log holds one of `texts`; the one found, or -1.
  int wait_for_log(std::initializer_list<const char*> texts) const {
    int found = -1;
    poll_until([&] {
      std::string text = log();
      int n = 0;
      for (const char* t : texts) {
        if (text.find(t) != std::string::npos) {
          found = n;
          return true;
        }
        ++n;
      }
      return false;
    });
    return found;
  }

  // The status once the service has stopped after starting (bounded wait).
  service_status_process wait_stopped() {
    service_status_process s = wait_past(SERVICE_START_PENDING);
    poll_until([&] { return (s = query()).current_state == SERVICE_STOPPED; });
    return s;
  }

  // The status reports the service logged, in order.
  std::vector<Report> reports() const {
    std::vector<Report> out;
    static const std::regex re(
        "service_report_status_to_scm: state (\\w+), checkpoint (\\d+), wait hint (\\d+), exit code (\\d+), "
        "service code (\\d+)");
    std::string text = log();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back({(*it)[1], static_cast<unsigned>(std::stoul((*it)[2])), static_cast<unsigned>(std::stoul((*it)[3])),
                     static_cast<unsigned>(std::stoul((*it)[4])), static_cast<unsigned>(std::stoul((*it)[5]))});
    return out;
  }

  // A start that fails ends with a stopped report of 1066 and the given
  // service-specific code; the log shows each report tried and the cause.
  void expect_failed_start(const char* image, unsigned service_code, const char* cause) {
    image_ = install_image(image);
    install();
    log_to_file();
    ASSERT_TRUE(start(nullptr));
    service_status_process s = wait_stopped();
    ASSERT_EQ(s.current_state, SERVICE_STOPPED);
    EXPECT_EQ(s.win32_exit_code, 1066u);
    EXPECT_EQ(s.service_specific_exit_code, service_code);
    const std::vector<Report> want = {
        {"START_PENDING", 1, 3000, 0, 0},
        {"RUNNING", 0, 0, 0, 0},
        {"STOPPED", 0, 0, 1066, service_code},
    };
    EXPECT_EQ(reports(), want);
    EXPECT_NE(log().find(cause), std::string::npos) << cause;
  }

  std::string image_;
  SvcHandle scm_ = nullptr;
  SvcHandle handle_ = nullptr;
};

// The listening TCP sockets of a namespace ("address:port").
std::vector<std::string> listeners(qtest::NetNs* ns) {
  std::string out;
  EXPECT_EQ(ns->sh("ss -ltnH", &out), 0) << out;
  std::vector<std::string> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string state, recvq, sendq, local;
    if (f >> state >> recvq >> sendq >> local) found.push_back(local);
  }
  return found;
}

// The listening sockets once there is one: running is reported before the
// worker has opened the service port. Polls, bounded.
std::vector<std::string> wait_listening(qtest::NetNs* ns) {
  std::vector<std::string> found;
  poll_until([&] { return !(found = listeners(ns)).empty(); });
  return found;
}

std::unique_ptr<qtest::NetNs> make_ns() {
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  EXPECT_TRUE(ns) << why;
  return ns;
}

const std::vector<std::string> kServicePort = {"127.0.0.1:7776"};

// True once a background shell's "echo $? >rc" has written its line (the
// shell creates the file before it writes into it).
bool exit_code_written(const std::string& path) {
  const std::string rc = qtest::read_file(path);
  return !rc.empty() && rc.back() == '\n';
}

TEST_F(Vellsvc, InstallInCapitalsRecordsTheService) {
  QTEST_REQUIRE_ROOT();
  std::string out;
  ASSERT_EQ(run("INSTALL", &out), 0);
  EXPECT_NE(out.find("Service Zorquin Quillan installed succesfully"), std::string::npos) << out;

  struct Want {
    const char* name;
    DWORD type;
    std::string data;
  };
  const Want want[] = {
      {"ImagePath", reg::REG_EXPAND_SZ, std::string(kImageWindows) + '\0'},
      {"DependOnService", reg::REG_MULTI_SZ, std::string("DHCP\0\0", 6)},
      {"DisplayName", reg::REG_SZ, std::string("Zorquin Quillan\0", 16)},
      {"Type", reg::REG_DWORD, dwords({0x110})},
      {"Start", reg::REG_DWORD, dwords({2})},
      {"ErrorControl", reg::REG_DWORD, dwords({1})},
      {"RebootMessage", reg::REG_SZ, std::string("Quillan produced unrecoverable error.") + '\0'},
  };
  for (const Want& w : want) {
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(get_value(kServiceKey, w.name, &type, &data)) << w.name;
    EXPECT_EQ(type, w.type) << w.name;
    EXPECT_EQ(data, w.data) << w.name;
  }
  // One action: restart after 500 ms; reset after a day.
  DWORD type = 0;
  std::string fa;
  ASSERT_TRUE(get_value(kServiceKey, "FailureActions", &type, &fa));
  ASSERT_EQ(fa.size(), 28u);
  EXPECT_EQ(fa.substr(0, 16), dwords({86400, 0, 0, 1}));
  EXPECT_EQ(fa.substr(20), dwords({1, 500}));

  // A second install is refused with the manager's error.
  ASSERT_EQ(run("install", &out), 0);
  EXPECT_NE(out.find("Failed to create service 'ZQQuillan', error 1073"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to install Zorquin Quillan"), std::string::npos) << out;
}

TEST_F(Vellsvc, InstallNeedsTheProgramOnADriveOfTheStateRoot) {
  QTEST_REQUIRE_ROOT();
  std::string out;
  ASSERT_EQ(qtest::shell(std::string("'") + VELLSVC_IMAGE + "' install", &out), 0);
  EXPECT_NE(out.find("Unable to install Zorquin Quillan"), std::string::npos) << out;
  EXPECT_FALSE(key_exists(kServiceKey));
}

TEST_F(Vellsvc, RemoveErasesTheServiceItsSettingsAndTrustStore) {
  QTEST_REQUIRE_ROOT();
  install();
  log_to_file();
  set_string(std::string(kServiceKey) + "\\accepted_cn\\gw.example.test", "--Fingerprint--", "A B C");
  std::string out;
  ASSERT_EQ(run("remove", &out), 0);
  EXPECT_NE(out.find("Service Zorquin Quillan removed successfully"), std::string::npos) << out;
  EXPECT_FALSE(key_exists(kServiceKey));

  ASSERT_EQ(run("Remove", &out), 0);
  EXPECT_NE(out.find("Unable to remove Zorquin Quillan"), std::string::npos) << out;
}

// Start pending with progress, running with its controls, stop pending,
// stopped with exit code 0; only the service port listens meanwhile.
TEST_F(Vellsvc, StatusSequenceListenerAndPresenceEvent) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  install();
  log_to_file();
  ASSERT_TRUE(start(ns.get()));
  service_status_process s = wait_past(SERVICE_START_PENDING);
  ASSERT_EQ(s.current_state, SERVICE_RUNNING);
  EXPECT_EQ(s.controls_accepted, 0x69u);
  EXPECT_NE(s.process_id, 0u);

  EXPECT_EQ(wait_listening(ns.get()), kServicePort);
  // Its priority, set after running was reported: below normal, as no
  // priority value is set.
  ASSERT_EQ(wait_for_log({"service_main:process set to"}), 0) << log();
  std::string stat = qtest::read_file("/proc/" + std::to_string(s.process_id) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  EXPECT_EQ(field, "10") << stat;
  // The presence event, which the worker makes after the listener. Polled,
  // bounded.
  HANDLE presence = nullptr;
  poll_until([&] { return (presence = open_event(SYNCHRONIZE, FALSE, "Quillan")) != nullptr; });
  ASSERT_NE(presence, nullptr) << last_error();
  EXPECT_EQ(wait_for_single(presence, 0), WAIT_OBJECT_0);
  close_handle(presence);

  service_status after = stop();
  EXPECT_EQ(after.current_state, SERVICE_STOPPED);
  EXPECT_EQ(after.win32_exit_code, 0u);
  EXPECT_EQ(after.service_specific_exit_code, 0u);
  EXPECT_TRUE(listeners(ns.get()).empty());

  const std::vector<Report> want = {
      {"START_PENDING", 1, 3000, 0, 0},
      {"RUNNING", 0, 0, 0, 0},
      {"STOP_PENDING", 2, 5000, 0, 0},
      {"STOPPED", 0, 0, 0, 0},
  };
  EXPECT_EQ(reports(), want);
  std::string text = log();
  EXPECT_NE(text.find("Exiting mainloop"), std::string::npos);
  EXPECT_LT(text.find("Exiting mainloop"), text.find("Reporting service is stopped"));
}

// The worker cannot start: stopped with the service-specific code -1.
TEST_F(Vellsvc, StartFailureIsReportedWithItsExitCode) {
  QTEST_REQUIRE_ROOT();
  expect_failed_start(VELLSVC_FAIL_IMAGE, 0xFFFFFFFFu, "zqsvc_start: Failed to launch slave thread");
}

// The manager refuses the running report (it is still logged as tried): the
// worker is stopped again and the service ends as a failed start.
TEST_F(Vellsvc, FailedRunningReportEndsAsAFailedStart) {
  QTEST_REQUIRE_ROOT();
  expect_failed_start(VELLSVC_REPORT_FAIL_IMAGE, 0u, "Failed to update Service Control Manager");
  EXPECT_NE(log().find("Exiting mainloop"), std::string::npos);
}

// Both fail: the running report's failure goes straight to the stopped
// report, which carries no service-specific code.
TEST_F(Vellsvc, FailedRunningReportOfAFailedWorkerCarriesNoServiceCode) {
  QTEST_REQUIRE_ROOT();
  expect_failed_start(VELLSVC_BOTH_FAIL_IMAGE, 0u, "zqsvc_start: Failed to launch slave thread");
}

// Suspend closes the listener (and a connected control's connection);
// resume opens it again. RESUME_AUTOMATIC alone does not.
TEST_F(Vellsvc, SuspendClosesTheListenerAndResumeReopensIt) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  install();
  log_to_file();
  ASSERT_TRUE(start(ns.get()));
  ASSERT_EQ(wait_past(SERVICE_START_PENDING).current_state, SERVICE_RUNNING);
  ASSERT_EQ(wait_listening(ns.get()), kServicePort);

  // A control connected to the service, once the service has taken it from
  // the listener (closing the listener resets a connection it still holds).
  int control = -1;
  ns->run([&] {
    control = qtest::connect_loopback(7776);
  });
  ASSERT_GE(control, 0);
  ASSERT_EQ(wait_for_log({"New connection established"}), 0) << log();

  struct Step {
    DWORD broadcast;
    bool listening;
  };
  const Step steps[] = {
      {PBT_APMQUERYSUSPEND, false},    {PBT_APMSUSPEND, false},       {PBT_APMRESUMEAUTOMATIC, false},
      {PBT_APMRESUMESUSPEND, true},    {PBT_APMQUERYSUSPEND, false},  {PBT_APMQUERYSUSPENDFAILED, true},
      {PBT_APMPOWERSTATUSCHANGE, true}, {PBT_APMRESUMECRITICAL, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.broadcast);
    service_status s = power(st.broadcast);
    EXPECT_EQ(s.current_state, SERVICE_RUNNING);
    EXPECT_EQ(listeners(ns.get()).empty(), !st.listening);
    if (st.listening) {
      EXPECT_EQ(listeners(ns.get()), kServicePort);
    }
  }
  // The first suspend closed the control's connection: its end arrives.
  pollfd p{control, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1);
  char b;
  EXPECT_EQ(::recv(control, &b, 1, MSG_DONTWAIT), 0) << errno;
  ::close(control);
  EXPECT_EQ(stop().current_state, SERVICE_STOPPED);
}

// Another process takes the port while the service is suspended: the
// resume cannot listen, says so once, and the service takes the port at its
// next try after the holder let go (polled, bounded: the tries are 5 s
// apart).
TEST_F(Vellsvc, ResumeWhileThePortIsHeldTakesItWhenItIsFree) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  install();
  log_to_file();
  ASSERT_TRUE(start(ns.get()));
  ASSERT_EQ(wait_past(SERVICE_START_PENDING).current_state, SERVICE_RUNNING);
  ASSERT_EQ(wait_listening(ns.get()), kServicePort);
  EXPECT_EQ(power(PBT_APMQUERYSUSPEND).current_state, SERVICE_RUNNING);
  EXPECT_TRUE(listeners(ns.get()).empty());
  int holder = -1;
  ns->run([&] {
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7776);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
  });
  ASSERT_GE(holder, 0);
  EXPECT_EQ(power(PBT_APMRESUMESUSPEND).current_state, SERVICE_RUNNING);
  ASSERT_EQ(wait_for_log({"[SEVERE] not listening; trying again every 5000 ms"}), 0) << log();
  ::close(holder);
  ASSERT_EQ(wait_for_log({"listening on port 7776 again"}), 0) << log();
  EXPECT_EQ(listeners(ns.get()), kServicePort);
  std::string text = log();
  EXPECT_EQ(text.find("Failed to bind to socket"), text.rfind("Failed to bind to socket")) << "logged at every try";
  EXPECT_EQ(stop().current_state, SERVICE_STOPPED);
}

// A power event that arrives while the worker is still starting waits for
// the worker's loop and is handled there, after the start-up: the suspend
// closes the listener that the start-up opened.
TEST_F(Vellsvc, PowerEventWhileTheWorkerStartsWaitsForItsLoop) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  image_ = install_image(VELLSVC_HELD_IMAGE);
  install();
  log_to_file();
  HANDLE go = create_event(nullptr, TRUE, FALSE, "Global\\QuillanTestWorkerGo");
  ASSERT_NE(go, nullptr) << last_error();
  // The worker is let go whatever happens, so that the service can stop.
  struct Release {
    HANDLE go;
    ~Release() {
      set_event(go);
      close_handle(go);
    }
  } release{go};
  ASSERT_TRUE(start(ns.get()));
  ASSERT_EQ(wait_past(SERVICE_START_PENDING).current_state, SERVICE_RUNNING);
  EXPECT_TRUE(listeners(ns.get()).empty());

  service_status during{};
  std::thread control([&] { during = power(PBT_APMQUERYSUSPEND); });
  int seen = wait_for_log({"the worker is starting; ZQ_POWEREVENT_QUERY_SUSPEND waits for its loop",
                           "ZQ_POWEREVENT_QUERY_SUSPEND not handled"});
  set_event(go);
  control.join();
  ASSERT_EQ(seen, 0) << log();
  EXPECT_EQ(during.current_state, SERVICE_RUNNING);
  EXPECT_TRUE(listeners(ns.get()).empty());
  std::string text = log();
  size_t started = text.find("Messaging initialized successfully");
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(started, text.find("received event ZQ_POWEREVENT_QUERY_SUSPEND")) << text;

  EXPECT_EQ(power(PBT_APMRESUMESUSPEND).current_state, SERVICE_RUNNING);
  EXPECT_EQ(listeners(ns.get()), kServicePort);
  EXPECT_EQ(stop().current_state, SERVICE_STOPPED);
}

// The control's messages through the real listener: connection data for a
// gateway that cannot be reached is answered as for a tunnel that cannot start.
TEST_F(Vellsvc, ControlMessagesOverTheServicePort) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  install();
  log_to_file();
  ASSERT_TRUE(start(ns.get()));
  ASSERT_EQ(wait_past(SERVICE_START_PENDING).current_state, SERVICE_RUNNING);
  ASSERT_EQ(wait_listening(ns.get()), kServicePort);
  // qlnctl ends when the service closes the connection, or at the reply
  // given with --until; the time-out is only a bound.
  const std::string qlnctl = std::string("'") + QLNCTL + "' --timeout 60 ";
  std::string out;
  ASSERT_EQ(ns->sh(qlnctl + "--gw 10.1.2.3 --user alice --cookie SECRET-COOKIE --fingerprint 'A B' init", &out), 0)
      << out;
  EXPECT_NE(out.find("DISCONNECTED_RP reason=32 text=\"Cannot establish connection to Quillan gateway. Try to "
                     "reconnect.\""),
            std::string::npos)
      << out;
  // The service closes the connection after its reply. INIT_DATA_EX, sent
  // right behind INIT_DATA, may still be unread then, and a close with unread
  // input is a reset: either end of the connection is right.
  EXPECT_TRUE(out.find("the service closed the connection") != std::string::npos ||
              out.find("connection ended: 341") != std::string::npos)
      << out;

  ASSERT_EQ(ns->sh(qlnctl + "--until HELLO_RP hello", &out), 0) << out;
  EXPECT_NE(out.find("HELLO_RP"), std::string::npos) << out;
  ASSERT_EQ(ns->sh(qlnctl + "disconnect=1", &out), 0) << out;
  EXPECT_NE(out.find("the service closed the connection"), std::string::npos) << out;
  EXPECT_EQ(out.find("DISCONNECTED_RP"), std::string::npos) << out;
  EXPECT_EQ(listeners(ns.get()), kServicePort);

  EXPECT_EQ(stop().current_state, SERVICE_STOPPED);
  std::string text = log();
  EXPECT_NE(text.find("username:alice, gw_ip:0x0a010203"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-COOKIE"), std::string::npos);
}

TEST_F(Vellsvc, RemoveStopsARunningService) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_TRUE(ns);
  install();
  ASSERT_TRUE(start(ns.get()));
  ASSERT_EQ(wait_past(SERVICE_START_PENDING).current_state, SERVICE_RUNNING);
  std::string out;
  ASSERT_EQ(run("remove", &out), 0);
  EXPECT_NE(out.find("Service Zorquin Quillan removed successfully"), std::string::npos) << out;
  EXPECT_TRUE(listeners(ns.get()).empty());
  EXPECT_FALSE(key_exists(kServiceKey));
  svc_close(handle_);
  handle_ = nullptr;
}

// Run from a console: without a verb it prints the usage, misses the service
// manager and runs until Ctrl+C; the debug verb does the same without the
// registry's settings. Both end with exit code 0.
TEST_F(Vellsvc, ConsoleRunsEndOnControlC) {
  QTEST_REQUIRE_ROOT();
  struct Case {
    const char* verb;
    const char* out_has;
    const char* end_has;
  };
  const Case cases[] = {
      {"", "Usage : ", nullptr},
      {"debug", "Debugging mode of service Zorquin Quillan", "Debugging mode of service Zorquin Quillan - completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    auto ns = make_ns();
    ASSERT_TRUE(ns);
    std::string dir = root() + "/run-" + (*c.verb ? c.verb : "plain");
    fs::create_directories(dir);
    // The program runs in the background of a shell that records its pid and
    // exit code.
    std::string cmd = "env -u QUILLAN_SERVICE_CONTROL sh -c '\"$0\" " + std::string(c.verb) +
                      " >\"$1/out\" 2>&1 & echo $! >\"$1/pid\"; wait $!; echo $? >\"$1/rc\"' '" + image_ + "' '" +
                      dir + "' >/dev/null 2>&1 &";
    ASSERT_EQ(ns->sh(cmd), 0);
    poll_until([&] { return listeners(ns.get()) == kServicePort; });
    ASSERT_EQ(listeners(ns.get()), kServicePort);
    pid_t pid = static_cast<pid_t>(std::stol(qtest::read_file(dir + "/pid")));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    poll_until([&] { return exit_code_written(dir + "/rc"); });
    EXPECT_EQ(qtest::read_file(dir + "/rc"), "0\n");
    std::string out = qtest::read_file(dir + "/out");
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    if (c.end_has) {
      EXPECT_NE(out.find(c.end_has), std::string::npos) << out;
    }
  }
}

// A control that floods the service with requests and never reads its
// answers, then goes (with a reset, half of the time) just as the service is
// told to stop: a SIGTERM to a console run, or a STOP to the service. The
// service neither hangs in a write nor touches freed memory on its way out
// (the sanitizers' reports land in the state root); run many times.
TEST_F(Vellsvc, FloodingControlThatNeverReadsDoesNotHoldTheStop) {
  QTEST_REQUIRE_ROOT();
  install();
  const std::string hello(8, '\0');
  std::string flood;
  for (int i = 0; i < 4096; ++i) flood += std::string("\x12\x11\0\0\0\0\0\0", 8);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    const bool console = run % 2 == 0;
    auto ns = make_ns();
    ASSERT_TRUE(ns);
    std::string dir = root() + "/flood-" + std::to_string(run);
    fs::create_directories(dir);
    if (console) {
      std::string cmd = "env -u QUILLAN_SERVICE_CONTROL sh -c '\"$0\" debug >\"$1/out\" 2>&1 & echo $! >\"$1/pid\"; "
                        "wait $!; echo $? >\"$1/rc\"' '" + image_ + "' '" + dir + "' >/dev/null 2>&1 &";
      ASSERT_EQ(ns->sh(cmd), 0);
    } else {
      ASSERT_TRUE(start(ns.get()));
    }
    poll_until([&] { return listeners(ns.get()) == kServicePort; });
    ASSERT_EQ(listeners(ns.get()), kServicePort);
    int control = -1;
    ns->run([&] {
      control = qtest::connect_loopback(7776);
    });
    ASSERT_GE(control, 0);
    ::fcntl(control, F_SETFL, O_NONBLOCK);
    // Requests until the service stops taking them (its answers pile up
    // unread) or drops the connection; bounded.
    for (int i = 0; i < 2000; ++i) {
      ssize_t n = ::send(control, flood.data(), flood.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) {
        pollfd p{control, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;
      }
    }
    if (run % 4 < 2) {
      linger hard{1, 0};
      ::setsockopt(control, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(control);
      control = -1;
    }
    if (console) {
      pid_t pid = static_cast<pid_t>(std::stol(qtest::read_file(dir + "/pid")));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      ASSERT_TRUE(poll_until([&] { return exit_code_written(dir + "/rc"); })) << "the console run did not end";
      EXPECT_EQ(qtest::read_file(dir + "/rc"), "0\n") << qtest::read_file(dir + "/out");
    } else {
      EXPECT_EQ(stop().current_state, SERVICE_STOPPED);
    }
    if (control >= 0) ::close(control);
    EXPECT_TRUE(listeners(ns.get()).empty());
    if (HasFailure()) break;
  }
}

}  // namespace
