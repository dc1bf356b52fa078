// The control in a real browser: qbrowser under Xvfb opens pages of a local
// HTTPS server whose certificate comes from a test root, the page's script
// calls the control, and the page's title and the web view's snapshot show
// what it got.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/reg/reg.h"
#include "service/trust/hash_words.h"
#include "tests/service/proxy/proxy_peers.h"
#include "tests/support/http_dir_server.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"
#include "tests/support/testgw.h"

namespace {

namespace reg = plat::reg;

// One X server for the whole program; empty when none could start.
std::string g_display;
pid_t g_xvfb = -1;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (pipe(fds) != 0) return;
    g_xvfb = fork();
    if (g_xvfb == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (g_xvfb > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) g_display = ":" + number;
  }
  void TearDown() override {
    if (g_xvfb > 0) {
      kill(g_xvfb, SIGTERM);
      waitpid(g_xvfb, nullptr, 0);
    }
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Outcome {
  int status = -1;
  std::string out;  // qbrowser's standard output
  std::string title() const {  // the last title it reported
    std::string t;
    size_t at = 0;
    while ((at = out.find("title: ", at)) != std::string::npos) {
      size_t end = out.find('\n', at);
      t = out.substr(at + 7, end - at - 7);
      at = end;
    }
    return t;
  }
};

class Browser : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    if (g_display.empty()) GTEST_SKIP() << "no X server could start (Xvfb)";
    pki_ = std::make_unique<qtest::Pki>(root() + "/pki");
    ASSERT_TRUE(pki_->make_server_chain());
    std::string full = root() + "/pki/full.pem";
    qtest::write_file(full, qtest::read_file(pki_->cert("leaf")) + qtest::read_file(pki_->chain_file()));
    www_ = root() + "/www";
    port_ = start_server(full, pki_->key("leaf"));
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    for (pid_t p : servers_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  int start_server(const std::string& cert, const std::string& key) {
    pid_t pid = -1;
    std::string line;
    if (!qtest::spawn_reading_first_line(
            {"python3", "-u", std::string(QTEST_SOURCE_DIR) + "/tests/support/https_portal.py", www_, cert, key},
            &pid, &line))
      return 0;
    servers_.push_back(pid);
    return line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
  }
  std::string url(int port, const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
  }
  // The user trusted this server before (the host as the control names it).
  void trust_server(int port) {
    std::string host = "localhost:" + std::to_string(port);
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::create_key(reg::HKEY_CURRENT_USER, "Software\\Zorquin\\QLN Dockhost\\trusted_servers", 0,
                              reg::KEY_ALL_ACCESS, &k, nullptr),
              plat::ERROR_SUCCESS);
    reg::set_value(k, host.c_str(), reg::REG_SZ, host.c_str(), static_cast<plat::DWORD>(host.size() + 1));
    reg::close_key(k);
  }
  void page(const std::string& path, const std::string& html) { qtest::write_file(www_ + path, html); }

  // The desktop's answers, one a line (the answer provider removes each line it uses).
  std::string answers(const std::string& lines) {
    std::string path = root() + "/answers.txt";
    qtest::write_file(path, lines);
    reg::HKEY k = nullptr;
    EXPECT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Desktop", 0, reg::KEY_ALL_ACCESS,
                              &k, nullptr),
              plat::ERROR_SUCCESS);
    reg::set_value(k, "AnswerFile", reg::REG_SZ, path.c_str(), static_cast<plat::DWORD>(path.size() + 1));
    reg::close_key(k);
    return path;
  }

  Outcome browse(const std::string& address, const std::string& snapshot = "", const std::string& then = "",
                 const std::string& program = QBROWSER_PROGRAM) {
    std::vector<std::string> args = {program, "--ca", pki_->cert("root"), "--module", QTEST_QUILLAN_MODULE,
                                     "--until-title", "done:", "--timeout", "60"};
    if (!snapshot.empty()) args.insert(args.end(), {"--snapshot", snapshot});
    if (!then.empty()) args.insert(args.end(), {"--then", then});
    args.push_back(address);
    int fds[2];
    Outcome run;
    if (pipe(fds) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      dup2(fds[1], 1);
      setenv("DISPLAY", g_display.c_str(), 1);
      // GTK, fontconfig and D-Bus keep allocations until exit in the
      // browser's processes; leaks of our own code are checked elsewhere.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::unique_ptr<qtest::Pki> pki_;
  std::string www_;
  int port_ = 0;
  std::vector<pid_t> servers_;
};

// A page that reads members of its control (by its element's id) when it has
// loaded, shows the result in the page and in its title.
std::string portal_page(const std::string& head, const std::string& objects, const std::string& expr) {
  return "<html><head><title>loading</title>" + head +
         "</head><body>" + objects +
         "<p id='out' style='font-size:48px'>none</p><script>"
         // The members come once the browser program has checked the page's
         // address, which on a loaded machine may be after the load event:
         // wait for them (bounded) before using the control.
         "function run() { var r;"
         " try { r = " + expr + "; } catch (e) { r = 'error=' + e.message; }"
         " document.getElementById('out').textContent = r; document.title = 'done: ' + r; }"
         "window.addEventListener('load', function () { var tries = 0;"
         " (function wait() { var c = document.getElementById('ctl');"
         "   if (!c || 'version' in c || ++tries > 100) run(); else setTimeout(wait, 50); })(); });"
         "</script></body></html>";
}
const char kObject[] =
    "<object id='ctl' classid='clsid:3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A11'>"
    "<param name='user_name' value='alice'></object>";

// Pixels of the snapshot that are not the page's white background.
int inked_pixels(const std::string& png, int* width) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return -1;
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s), inked = 0;
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
      if (px != 0xFFFFFF) ++inked;
    }
  cairo_surface_destroy(s);
  *width = w;
  return inked;
}

TEST_F(Browser, PortalPageCallsTheControlAndShowsItsAnswer) {
  trust_server(port_);
  page("/sslvpn/index.html", portal_page("", kObject, "'version=' + ctl.version + ' user=' + ctl.user_name"));
  std::string snap = root() + "/portal.png";
  Outcome run = browse(url(port_, "/sslvpn/index.html"), snap);
  ASSERT_EQ(run.status, 0) << run.out;
  // The version is the control's build number; user_name came from the <param>.
  std::string title = run.title();
  ASSERT_EQ(title.rfind("done: version=", 0), 0u) << run.out;
  EXPECT_NE(title.find(" user=alice"), std::string::npos) << title;
  int version = std::atoi(title.c_str() + std::string("done: version=").size());
  EXPECT_GT(version, 0) << title;
  int width = 0;
  int inked = inked_pixels(snap, &width);
  EXPECT_GT(width, 0);
  EXPECT_GT(inked, 200) << "the snapshot is blank";
}

// Members exist but refuse: the control rejected its site.
struct RefusedCase {
  const char* name;
  const char* path;
  const char* head;  // script that runs before the control is made
  const char* objects;
};

TEST_F(Browser, PagesTheControlRefusesGetNoWorkingMember) {
  trust_server(port_);
  const std::string good = url(port_, "/sslvpn/index.html");
  const std::string spoof_params = std::string("<object id='ctl' classid='clsid:3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A11'"
                                               " data='") + good + "' codebase='" + good +
                                   "'><param name='site' value='" + good + "'><param name='url' value='" + good +
                                   "'><param name='user_name' value='alice'></object>";
  const std::string rewrite = "<script>history.replaceState(null, '', '/sslvpn/index.html');</script>";
  const RefusedCase cases[] = {
      {"a path the control refuses", "/pt/x.html", "", kObject},
      {"a page naming a good address in its object tag", "/pt/spoof.html", "", spoof_params.c_str()},
      {"a page rewriting its own address before the control is made", "/pt/rewrite.html", rewrite.c_str(), kObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page(c.path, portal_page(c.head, c.objects, "'version=' + ctl.version"));
    Outcome run = browse(url(port_, c.path));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.title(), "done: error=version failed: 0x80004005") << run.out;
  }
  // The same page on the accepted path works, so the refusals above are the address's.
  page("/sslvpn/index.html", portal_page("", kObject, "'version=' + ctl.version"));
  Outcome ok = browse(good);
  EXPECT_EQ(ok.title().rfind("done: version=", 0), 0u) << ok.out;
}

TEST_F(Browser, OneControlPerProcessTheSecondObjectGetsNoMembers) {
  trust_server(port_);
  std::string two = std::string(kObject) +
                    "<object id='ctl2' classid='clsid:3F1C7A52-8E4B-4C1D-9A6E-5B2D0C8F7A11'></object>";
  page("/sslvpn/two.html", portal_page("", two, "'first=' + typeof ctl.version + ' second=' + typeof ctl2.version"));
  Outcome run = browse(url(port_, "/sslvpn/two.html"));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.title(), "done: first=number second=undefined") << run.out;
}

TEST_F(Browser, ServerOfAnotherRootIsRefusedBeforeAnyPage) {
  qtest::Pki other(root() + "/other");
  ASSERT_TRUE(other.make_server_chain());
  std::string full = root() + "/other/full.pem";
  qtest::write_file(full, qtest::read_file(other.cert("leaf")) + qtest::read_file(other.chain_file()));
  int port = start_server(full, other.key("leaf"));
  ASSERT_GT(port, 0);
  trust_server(port);
  page("/sslvpn/index.html", portal_page("", kObject, "'version=' + ctl.version"));
  Outcome run = browse(url(port, "/sslvpn/index.html"));
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find("tls-refused: " + url(port, "/sslvpn/index.html")), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("done:"), std::string::npos) << run.out;
}

// The browser window's minimise reaches the control's window hook: with
// the tray set up (after Initialize) the hook shows its one-time help on
// the way to the tray, whose answer is taken from the answers file; without
// it the hook does nothing.
TEST_F(Browser, MinimisingTheWindowReachesTheControlsHooks) {
  trust_server(port_);
  struct Case {
    const char* name;
    const char* expr;
    bool help_shown;
  } cases[] = {
      {"after Initialize", "(ctl.Initialize(), 'initialized')", true},
      {"without Initialize", "'version=' + ctl.version", false},
  };
  const std::string help_line = "ok Right-click the icon to expand the options\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = answers(help_line);
    page("/sslvpn/min.html", portal_page("", kObject, c.expr));
    Outcome run = browse(url(port_, "/sslvpn/min.html"), "", "minimize");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("minimize: seen by the page"), std::string::npos) << run.out;
    EXPECT_EQ(qtest::read_file(file).find(help_line) == std::string::npos, c.help_shown) << run.out;
  }
}

// Closing the window asks the page first and waits for the hooks' answer:
// not connected, the close goes on (the control ends with the page).
TEST_F(Browser, ClosingTheWindowGoesThroughTheControlsHooks) {
  trust_server(port_);
  page("/sslvpn/close.html", portal_page("", kObject, "(ctl.Initialize(), 'initialized')"));
  Outcome run = browse(url(port_, "/sslvpn/close.html"), "", "close");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("close: goes on"), std::string::npos) << run.out;
}

// Events fired on the control's own thread reach the page's handler on the
// page's thread: Initialize starts the control's main loop, which cannot
// reach a service here and reports it with the error event.
TEST_F(Browser, EventsReachThePagesHandlers) {
  trust_server(port_);
  page("/sslvpn/events.html",
       "<html><head><title>loading</title></head><body>" + std::string(kObject) +
           "<script>window.addEventListener('load', function () { var t = 0; (function w() {"
           " var c = document.getElementById('ctl'); if (c && !('version' in c) && ++t <= 100) return setTimeout(w, 50);"
           " ctl.onerror_msg = function (code, kind) { document.title = 'done: error_msg ' + code + ' ' + kind; return 0; };"
           " ctl.Initialize(); document.title = 'initialized'; })(); });</script></body></html>");
  Outcome run = browse(url(port_, "/sslvpn/events.html"));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(std::regex_match(run.title(), std::regex("done: error_msg -?[0-9]+ -?[0-9]+"))) << run.out;
}

// An object inside a frame gets the frame's own address, not its parent's:
// the control judges the frame's page.
TEST_F(Browser, AnObjectInAFrameIsJudgedByTheFramesAddress) {
  trust_server(port_);
  const std::string inner =
      "<html><body>" + std::string(kObject) +
      "<script>window.addEventListener('load', function () { var t = 0; (function w() { var r;"
      " var c = document.getElementById('ctl'); if (c && !('version' in c) && ++t <= 100) return setTimeout(w, 50);"
      " try { r = 'version=' + ctl.version; } catch (e) { r = 'error=' + e.message; }"
      " parent.document.title = 'done: ' + r; })(); });</script></body></html>";
  struct Case {
    const char* outer;
    const char* inner;
    bool works;
  } cases[] = {
      {"/sslvpn/outer.html", "/pt/inner.html", false},
      {"/pt/outer.html", "/sslvpn/inner.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outer);
    page(c.inner, inner);
    page(c.outer, std::string("<html><head><title>loading</title></head><body><iframe src='") + c.inner +
                      "'></iframe></body></html>");
    Outcome run = browse(url(port_, c.outer));
    ASSERT_EQ(run.status, 0) << run.out;
    if (c.works) EXPECT_EQ(run.title().rfind("done: version=", 0), 0u) << run.out;
    else EXPECT_EQ(run.title(), "done: error=version failed: 0x80004005") << run.out;
  }
}

// A server the user has not trusted before: the control asks, in the web
// process, and the answer provider answers.
TEST_F(Browser, TheTrustQuestionDecidesForAServerNotTrustedBefore) {
  struct Case {
    const char* answer;
    bool works;
  } cases[] = {
      {"yes+202 Do you trust the server", true},  // trusted, "always ask" ticked: nothing saved
      {"no Do you trust the server", false},
  };
  page("/sslvpn/ask.html", portal_page("", kObject, "'version=' + ctl.version"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string file = answers(std::string(c.answer) + "\n");
    Outcome run = browse(url(port_, "/sslvpn/ask.html"));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(qtest::read_file(file).find(c.answer), std::string::npos) << "the question was not asked";
    if (c.works) EXPECT_EQ(run.title().rfind("done: version=", 0), 0u) << run.out;
    else EXPECT_EQ(run.title(), "done: error=version failed: 0x80004005") << run.out;
  }
}

// ---- A launch by address from a connected page.

// The processes whose program is `image`, other than `except`, with their
// arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> processes_of(const std::string& image, pid_t except) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || pid == except) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).string() != image) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
    out.emplace_back(pid, args);
  }
  return out;
}

// The browser program installed on drive C of the state root, as a
// browser is installed: the process's program then has a Windows path, so
// the control can start it again.
std::string install_browser(const std::string& root) {
  const std::string dir = root + "/c/Program Files/Quillan Browser";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(QBROWSER_PROGRAM, dir + "/qbrowser.exe",
                             std::filesystem::copy_options::overwrite_existing);
  return dir + "/qbrowser.exe";
}

// The names of the display's windows, as xwininfo lists them.
std::string window_names() {
  std::string out;
  qtest::shell("xwininfo -root -tree -display " + g_display + " 2>/dev/null", &out);
  return out;
}

// Waits (bounded) for a window titled `title` by qbrowser (the launched
// browser runs without standard output), then ends every process of
// `program` (the launched browsers) and gives their arguments.
std::vector<std::vector<std::string>> end_launched(const std::string& program, const std::string& title,
                                                   bool* window_seen) {
  *window_seen = false;
  for (int i = 0; i < 300 && !*window_seen; ++i) {
    *window_seen = window_names().find("\"" + title + " - Quillan Browser\"") != std::string::npos;
    if (!*window_seen) ::poll(nullptr, 0, 100);
  }
  std::vector<std::vector<std::string>> launched;
  for (auto& [pid, argv] : processes_of(program, -1)) {
    launched.push_back(argv);
    kill(pid, SIGTERM);
  }
  // They are not our children: their end is seen in /proc.
  for (int i = 0; i < 100 && !processes_of(program, -1).empty(); ++i) ::poll(nullptr, 0, 50);
  for (auto& [pid, argv] : processes_of(program, -1)) kill(pid, SIGKILL);
  return launched;
}

// A portal page connects through the service and the test gateway, then
// launches an address: the control starts the browser program (qbrowser,
// not the engine's web process it runs in) with exactly that address as its
// one argument, after the user approved the address; the new browser opens
// the address with the roots of the first.
TEST_F(Browser, LaunchByAddressStartsTheBrowserProgramWithTheAddress) {
  QTEST_REQUIRE_ROOT();
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  std::unique_ptr<qtest::TestGw> gw;
  proxytest::Daemon service;
  int port = 0;
  ns->run([&] {
    gw = std::make_unique<qtest::TestGw>("", "gw.quillan.test");
    ASSERT_TRUE(gw->ok());
    ASSERT_TRUE(service.start({QTEST_DP_SERVICE, root() + "/service.log"}, root() + "/service.out"));
    ASSERT_TRUE(proxytest::wait_port(7776)) << qtest::read_file(root() + "/service.out");
    port = start_server(root() + "/pki/full.pem", pki_->key("leaf"));
  });
  auto stop = [&] {
    ns->run([&] {
      service.stop();
      gw.reset();
    });
  };
  if (!gw || !gw->ok() || port <= 0) return stop();
  std::vector<unsigned char> hash = qtest::cert_sha1(gw->cert("leaf.pem"));
  char words[256] = {};
  ASSERT_EQ(yxhash2english(hash.data(), hash.size(), words, sizeof words), 0);
  trust_server(port);
  answers("yes Are you sure you want to run the following url?\nyes\n");

  const std::string landing = url(port, "/landing.html?from=portal&n=1");
  page("/landing.html", "<html><head><title>landing opened</title></head><body>landing</body></html>");
  page("/sslvpn/launch.html",
       "<html><head><title>loading</title></head><body>" + std::string(kObject) +
           "<p id='out'>none</p><script>"
           "function finish(r) { document.getElementById('out').textContent = r; document.title = 'done: ' + r; }"
           "window.addEventListener('load', function () { var t = 0; (function w() {"
           " var c = document.getElementById('ctl'); if (c && !('version' in c) && ++t <= 100) return setTimeout(w, 50);"
           " try { ctl.onerror_msg = function (kind, code) { finish('error_msg ' + kind + ' ' + code); return 6; };"
           "  ctl.host_name = '127.0.0.1'; ctl.port = " + std::to_string(gw->port()) + ";"
           "  ctl.server_cn = 'gw.quillan.test'; ctl.user_name = 'alice'; ctl.password = 'c00kie';"
           "  ctl.server_fingerprint = '" + words + "'; ctl.do_proxy_replacement = 0; ctl.Initialize();"
           " } catch (e) { return finish('error=' + e.message); }"
           // No connected event: the page polls is_connected (bounded).
           " var n = 0; (function poll() {"
           "  if (ctl.is_connected != 1) return ++n > 900 ? finish('not connected') : setTimeout(poll, 50);"
           "  finish('launched=' + ctl.LaunchURL('" + landing + "', '0')); })();"
           "})(); });</script></body></html>");

  const std::string program = install_browser(root());
  Outcome run;
  ns->run([&] { run = browse(url(port, "/sslvpn/launch.html"), "", "", program); });
  bool window_seen = false;
  auto launched = end_launched(program, "landing opened", &window_seen);
  stop();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("title: done: launched=1"), std::string::npos)
      << run.out << qtest::read_file(root() + "/service.log");
  // One browser, started with the program as the command line names it and the address alone.
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{
                          {"C:\\Program Files\\Quillan Browser\\qbrowser.exe", landing}}))
      << run.out;
  EXPECT_TRUE(window_seen) << window_names();
}

// Started with an address alone and no roots to inherit, qbrowser refuses
// to run: it never falls back to the system's roots.
TEST(BrowserProgram, AnAddressAloneNeedsInheritedRoots) {
  std::string out;
  int rc = qtest::shell("env -u QBROWSER_CA '" QBROWSER_PROGRAM "' https://localhost/ 2>&1", &out);
  EXPECT_EQ(rc, 64) << out;
  EXPECT_NE(out.find("QBROWSER_CA"), std::string::npos) << out;  // the usage says where they come from
}

}  // namespace
