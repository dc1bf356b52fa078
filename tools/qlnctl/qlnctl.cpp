// qlnctl: speaks the web control's side of the service's messages over
// loopback TCP, for driving the tunnel service by hand and in the demo.
//
//   qlnctl [options] STEP...
//
// The steps run in order on one connection to 127.0.0.1:<port>; every reply
// of the service is printed as it arrives. After the last step qlnctl waits
// for replies until the service closes the connection, the reply named by
// --until has come, or --timeout seconds pass.
//
// Steps:
//   hello              HELLO_RQ
//   init               INIT_DATA from the connection options, then INIT_DATA_EX
//   disconnect[=N]     DISCONNECT_RQ with waitforreply N (0, 1 or 2; default 0)
//   proxy-creds        PROXY_CREDS_RP with --proxy-user and the proxy password
//   reauth             REAUTH_RQ with the new cookie
//   wait[=S]           print replies for S seconds (default --timeout), or until
//                      the service closes the connection
//   connected          print replies until CONNECTED comes (or the service
//                      closes the connection)
//
// Exit status: 0 every step was sent; 1 the service could not be reached, a
// send failed or the service closed the connection before the last step;
// 2 bad usage. Secrets (cookies, passwords) are never printed; give them in
// files (--cookie-file, ...) to keep them off the command line.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/messaging/messaging.h"
#include "service/msgs/vell_msgs.h"

namespace {

// The replies --until can name, as they are printed.
const std::string kReplyNames[] = {"HELLO_RP", "DISCONNECTED_RP", "CONNECTED", "PROXY_CREDS_RQ"};

// Also the exit status when the file given to --cookie-file cannot be read.
constexpr int kUsage = 2;
// Set as the result when the connection cannot be made, when a send fails, or when the connection
// ends with steps still untaken.
constexpr int kFailed = 1;

// Filled by main() before the Client is built. The Client keeps a reference to it, so it must
// outlive the client and stay unchanged until run() returns.
struct Options {
  std::string port = "7776";
  double timeout_s = 5;
  std::string until;  // a reply name that ends the wait after the last step
  std::string gw;
  unsigned gw_port = 443;
  // Left empty, send_init() puts gw in its place.
  std::string cn;
  std::string user;
  std::string cookie;
  std::string fingerprint;
  std::uint32_t proxy_ip = 0;
  unsigned proxy_port = 0;
  bool replace_proxy = false;
  bool kiln = false;
  std::string proxy_user;
  std::string proxy_password;
  std::string new_cookie;
};

// One step of the command line, already checked by main(): the name is a known one, and a value is
// present only for the steps that take one.
struct Step {
  std::string name;
  // Negative means that no value was given, so "wait=0" (go on at once) stays distinct from a
  // plain "wait" (use --timeout).
  double value = -1;  // disconnect's waitforreply, wait's seconds
};

// Prints the help and hands back the exit status, so that main() can end with "return usage()".
int usage() {
  std::fputs(
      "usage: qlnctl [options] STEP...\n"
      "steps (run in order on one connection; replies are printed as they come):\n"
      "  hello | init | disconnect[=0|1|2] | proxy-creds | reauth | wait[=SECONDS] | connected\n"
      "options:\n"
      "  --port N              the service's port (7776)\n"
      "  --timeout S           how long to wait for replies after the last step (5)\n"
      "  --until REPLY         end after the last step once REPLY has come (HELLO_RP, DISCONNECTED_RP,\n"
      "                        CONNECTED or PROXY_CREDS_RQ)\n"
      "  --gw HOST             gateway host name or dotted address (gw_name; resolved to gw_ip)\n"
      "  --gw-port N           gateway port (443)\n"
      "  --cn NAME             the name the gateway's certificate is checked against (default: --gw)\n"
      "  --user NAME           user name\n"
      "  --cookie TEXT | --cookie-file FILE        the session cookie\n"
      "  --fingerprint WORDS   the gateway's certificate fingerprint as words\n"
      "  --proxy ADDRESS:PORT  the HTTP proxy (dotted address)\n"
      "  --replace-proxy       ask the service to replace the browser's proxy settings\n"
      "  --kiln                INIT_DATA_EX 1: only packets of the Kiln workspace\n"
      "  --proxy-user NAME, --proxy-password TEXT | --proxy-password-file FILE   for proxy-creds\n"
      "  --new-cookie TEXT | --new-cookie-file FILE                              for reauth\n",
      stderr);
  return kUsage;
}

// Reads only the first line of the file, so a trailing newline does not become part of the secret.
// An empty file counts as read and gives an empty secret; false means the file could not be
// opened, and *out is then untouched.
bool read_secret(const char* path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  // getline drops the '\n' but keeps the '\r' of a file with CRLF line ends, which the next line
  // strips.
  std::getline(in, *out);
  while (!out->empty() && (out->back() == '\r' || out->back() == '\n')) out->pop_back();
  return true;
}

// Accepts a number only if it takes up the whole text: "12x" and "" are refused, and so is a
// number below 0 or above max. Fractions pass, so a timeout of 0.5 is possible. *out is written
// only on success, which lets callers pass the address of a default.
bool parse_number(const char* text, double max, double* out) {
  char* end = nullptr;
  // strtod reports overflow through errno but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno || end == text || *end || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// The gateway's address as the control computes it: the first address of
// the name, or the name read as a dotted address when it does not resolve
// (all bits set when it is neither). Host order.
std::uint32_t resolve_gateway(const std::string& name) {
  addrinfo hints{};
  // Restricts the answers to IPv4; the cast to sockaddr_in below depends on it.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
    // The address is copied out before freeaddrinfo releases the list that holds it.
    std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return a;
  }
  return ntohl(inet_addr(name.c_str()));
}

std::string dotted(std::uint32_t host_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(host_order)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Writes at most size - 1 characters and a terminating NUL, so longer text is cut: a 64-byte field
// keeps the first 63 characters. size must be the real size of the field.
void copy_field(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

// Drives the steps from the event loop. next() sends steps until one has to wait, then returns to
// the loop; a timer or the arrival of CONNECTED calls it again through next_cb(). The on_ handlers
// print what arrives and report it to replied(), which decides whether a wait is over. Each way
// out goes through finish(), which ends the loop so that run() can return result_.
class Client {
 public:
  Client(const Options& o, std::vector<Step> steps) : opts_(o), steps_(std::move(steps)) {}

  // Connects, runs the loop to its end and returns the exit status. The handlers are registered
  // before init() connects, so they are in place for the first reply.
  int run() {
    msg_.setup(this, MESSAGING_TCP_PIPE, 0, 0, 20);
    msg_.add_msg(VELL_D2GUI_HELLO_RP, new method_wrapper<Client>(&Client::on_hello));
    msg_.add_msg(VELL_D2GUI_DISCONNECTED_RP, new method_wrapper<Client, _d2gui_disconnect_rp>(&Client::on_disconnected));
    msg_.add_msg(VELL_D2GUI_CONNECTED, new method_wrapper<Client, _d2gui_encdom>(&Client::on_connected));
    msg_.add_msg(VELL_D2GUI_PROXY_CREDS_RQ,
                 new method_wrapper<Client, _d2gui_proxy_creds_rq>(&Client::on_proxy_creds_rq));
    msg_.set_err_cb(new method_wrapper<Client, messaging_reason>(&Client::on_error));
    if (!msg_.init(opts_.port.c_str())) {
      std::fprintf(stderr, "qlnctl: cannot connect to the service on 127.0.0.1:%s\n", opts_.port.c_str());
      return kFailed;
    }
    std::printf("connected to the service on 127.0.0.1:%s\n", opts_.port.c_str());
    std::fflush(stdout);
    // The first step also starts from the loop, so next() runs under the same conditions the first
    // time as after a wait.
    T_event_sched(0, &Client::next_cb, this);
    // Returns after finish() has called T_event_sw_abort.
    T_event_mainloop();
    msg_.shutdown();
    return result_;
  }

 private:
  // The event functions take a plain function and a pointer, so this static method passes the call
  // on to the object.
  static int next_cb(void* self) {
    static_cast<Client*>(self)->next();
    return 0;
  }

  // Runs steps until one waits; after the last, waits for the final replies.
  void next() {
    // done_ is tested on each pass so that no further step is sent once finish() has run.
    while (!done_ && index_ < steps_.size()) {
      // index_ moves on before the step runs, so a step that waits counts as taken: next() resumes
      // with the one after it, and on_error() does not report it as unsent.
      const Step& s = steps_[index_++];
      if (s.name == "wait") {
        double seconds = s.value >= 0 ? s.value : opts_.timeout_s;
        // The timer takes milliseconds: wait=0.5 becomes 500. Replies go on being printed
        // meanwhile, since the loop keeps running.
        T_event_sched(static_cast<std::int64_t>(seconds * 1000), &Client::next_cb, this);
        return;
      }
      if (s.name == "connected") {
        // A CONNECTED that came during an earlier step counts too; waiting for another one could
        // last until the connection ends.
        if (connected_seen_) continue;
        awaiting_connected_ = true;
        // No timer is set here, so --timeout does not limit this step. Only CONNECTED or the end
        // of the connection gets past it.
        return;
      }
      if (!send_step(s)) {
        result_ = kFailed;
        finish();
        return;
      }
    }
    if (done_) return;
    // This point is reached twice. The first time, all steps are taken and the final wait begins;
    // the second time, its timer has run out.
    if (!final_wait_) {
      final_wait_ = true;
      // The reply named by --until may have come while steps were still running. Then there is
      // nothing left to wait for.
      if (until_seen_) {
        finish();
        return;
      }
      T_event_sched(static_cast<std::int64_t>(opts_.timeout_s * 1000), &Client::next_cb, this);
      return;
    }
    // Running out of time is not a failure: result_ stays 0, even if the --until reply did not
    // come.
    std::printf("no further replies within %g s\n", opts_.timeout_s);
    finish();
  }

  // May be called from a handler, from next() or from on_error(); done_ makes later calls do
  // nothing.
  void finish() {
    if (done_) return;
    done_ = true;
    std::fflush(stdout);
    // A wait may still have its timer pending. It is removed because it points to this object,
    // which goes away soon after the loop ends.
    T_event_desched(&Client::next_cb, this);
    T_event_sw_abort(nullptr);
  }

  // Reports a failed send by the command's name. The caller passes the result up to next(), which
  // then ends the run.
  bool send(std::uint32_t command, const void* payload, std::uint32_t length) {
    if (msg_.send(command, payload, length, 0)) return true;
    std::fprintf(stderr, "qlnctl: failed to send %s\n", vell_command_name(command));
    return false;
  }

  // Sends one step that needs no waiting; next() deals with "wait" and "connected" itself. The
  // last branch takes any name not tested before it, so a new step needs its own test above that
  // branch.
  bool send_step(const Step& s) {
    if (s.name == "hello") {
      std::printf("sending HELLO_RQ\n");
      return send(VELL_GUI2D_HELLO_RQ, nullptr, 0);
    }
    if (s.name == "init") return send_init();
    if (s.name == "disconnect") {
      std::uint32_t w = s.value >= 0 ? static_cast<std::uint32_t>(s.value) : 0;
      unsigned char p[VELL_DISCONNECT_RQ_SIZE];
      vell_encode_disconnect_rq(w, p);
      std::printf("sending DISCONNECT_RQ waitforreply=%u\n", w);
      return send(VELL_GUI2D_DISCONNECT_RQ, p, sizeof p);
    }
    if (s.name == "proxy-creds") {
      unsigned char p[VELL_PROXY_CREDS_RP_SIZE];
      vell_encode_proxy_creds_rp(opts_.proxy_user.c_str(), opts_.proxy_password.c_str(), p);
      // Only the length of the password is shown. The later wipe of p covers the encoded copy on
      // the stack, whether or not the send worked.
      std::printf("sending PROXY_CREDS_RP user=%s password=(%zu characters)\n", opts_.proxy_user.c_str(),
                  opts_.proxy_password.size());
      bool ok = send(VELL_GUI2D_PROXY_CREDS_RP, p, sizeof p);
      explicit_bzero(p, sizeof p);
      return ok;
    }
    // reauth
    unsigned char p[VELL_REAUTH_RQ_SIZE];
    vell_encode_reauth_rq(opts_.new_cookie.c_str(), p);
    std::printf("sending REAUTH_RQ cookie=(%zu characters)\n", opts_.new_cookie.size());
    bool ok = send(VELL_GUI2D_REAUTH_RQ, p, sizeof p);
    // explicit_bzero is used because the compiler may drop a plain memset on a buffer that is not
    // read again.
    explicit_bzero(p, sizeof p);
    return ok;
  }

  // Sends two messages in a fixed order, INIT_DATA and then INIT_DATA_EX. If the first fails, the
  // second is not tried.
  bool send_init() {
    // Zeroed first, so that members not set below do not carry stack contents into the message.
    gui2d_init_data d{};
    d.gw_ip = resolve_gateway(opts_.gw);
    copy_field(d.gw_name, 64, opts_.gw);
    d.gw_port = static_cast<std::uint16_t>(opts_.gw_port);
    d.proxy_ip = opts_.proxy_ip;
    d.proxy_port = static_cast<std::uint16_t>(opts_.proxy_port);
    // Without --cn the certificate is checked against the gateway name as it was given.
    copy_field(d.server_cn, 256, opts_.cn.empty() ? opts_.gw : opts_.cn);
    copy_field(d.username, 256, opts_.user);
    // The session cookie travels in the password field, cut to 127 characters. The length printed
    // below is measured after that cut.
    copy_field(d.password, 128, opts_.cookie);
    copy_field(d.server_fingerprint, 256, opts_.fingerprint);
    d.is_automatic_proxy_replacement = opts_.replace_proxy ? 1 : 0;
    unsigned char p[VELL_INIT_DATA_SIZE];
    vell_encode_init_data(d, p);
    std::printf(
        "sending INIT_DATA gw_name=%s gw_ip=%s gw_port=%u server_cn=%s username=%s cookie=(%zu characters) "
        "fingerprint=\"%s\" proxy=%s:%u replace_proxy=%u\n",
        d.gw_name, dotted(d.gw_ip).c_str(), d.gw_port, d.server_cn, d.username, std::strlen(d.password),
        d.server_fingerprint, dotted(d.proxy_ip).c_str(), d.proxy_port, d.is_automatic_proxy_replacement);
    bool ok = send(VELL_GUI2D_INIT_DATA, p, sizeof p);
    explicit_bzero(p, sizeof p);
    // This copy can be wiped only now, because the line printed above still measures it. Both
    // wipes come before the test of ok, so a failed send does not skip them.
    explicit_bzero(d.password, sizeof d.password);
    if (!ok) return false;
    unsigned char ex[VELL_INIT_DATA_EX_SIZE];
    vell_encode_init_data_ex(opts_.kiln ? 1 : 0, ex);
    std::printf("sending INIT_DATA_EX %u\n", ex[0]);
    return send(VELL_GUI2D_INIT_DATA_EX, ex, sizeof ex);
  }

  void on_hello(void*, std::uint32_t, std::uint32_t) {
    std::printf("HELLO_RP\n");
    std::fflush(stdout);
    replied("HELLO_RP");
  }

  // A message that cannot be decoded is still printed and still counts as the reply, so --until
  // DISCONNECTED_RP ends the wait in that case too.
  void on_disconnected(_d2gui_disconnect_rp* data, std::uint32_t length, std::uint32_t) {
    d2gui_disconnect_rp rp;
    if (!vell_decode_disconnect_rp(data, length, &rp)) {
      std::printf("DISCONNECTED_RP (malformed, %u bytes)\n", length);
    } else {
      std::printf("DISCONNECTED_RP reason=%u text=\"%s\"\n", rp.code, rp.text.c_str());
    }
    std::fflush(stdout);
    replied("DISCONNECTED_RP");
  }

  void on_connected(_d2gui_encdom* data, std::uint32_t length, std::uint32_t) {
    d2gui_encdom e;
    if (!vell_decode_encdom(data, length, &e)) {
      std::printf("CONNECTED (malformed, %u bytes)\n", length);
      std::fflush(stdout);
      // Reported even when malformed; otherwise a "connected" step would go on waiting for a
      // message that has already come.
      replied("CONNECTED");
      return;
    }
    std::printf("CONNECTED address=%s mask=%s dns=%s,%s wins=%s,%s gateway=%s suffix=\"%s\" encdom=%u apps=%zu",
                dotted(e.address).c_str(), dotted(e.mask).c_str(), dotted(e.dns1).c_str(), dotted(e.dns2).c_str(),
                dotted(e.wins1).c_str(), dotted(e.wins2).c_str(), dotted(e.gw_ip).c_str(), e.dns_suffix,
                e.encdom_count, e.apps.size());
    // The first name follows ": " and the later ones ", ", so two apps print as "apps=2: a, b" and
    // none as "apps=0".
    for (std::size_t i = 0; i < e.apps.size(); ++i) std::printf("%s%s", i ? ", " : ": ", e.apps[i].c_str());
    std::printf("\n");
    std::fflush(stdout);
    replied("CONNECTED");
  }

  void on_proxy_creds_rq(_d2gui_proxy_creds_rq*, std::uint32_t, std::uint32_t) {
    std::printf("PROXY_CREDS_RQ\n");
    std::fflush(stdout);
    replied("PROXY_CREDS_RQ");
  }

  // The reply named by --until ends the final wait, or spares it; CONNECTED
  // also ends a "connected" step.
  void replied(const char* name) {
    if (std::strcmp(name, "CONNECTED") == 0) {
      connected_seen_ = true;
      if (awaiting_connected_) {
        // Cleared before the event is set, so that a second CONNECTED does not schedule next()
        // again and cut a later wait short.
        awaiting_connected_ = false;
        // Scheduled rather than called, so the next step is sent after this handler has returned.
        // With "--until CONNECTED" and "connected" as the last step, until_seen_ is set below
        // first, and next() then finishes without a final wait.
        T_event_sched(0, &Client::next_cb, this);
      }
    }
    if (opts_.until != name) return;
    until_seen_ = true;
    if (final_wait_) finish();
  }

  // Called when the connection ends. That is a failure only if steps remain: with 4 steps and
  // index_ at 2 it reports 2 not sent and sets the status to 1. After the last step it is a normal
  // end and result_ is left alone.
  void on_error(messaging_reason* reason, std::uint32_t, std::uint32_t) {
    if (reason->code == VELL_REAS_PIPE_STOPPED)
      std::printf("the service closed the connection\n");
    else
      std::printf("connection ended: %u %s\n", reason->code, reason->text);
    if (index_ < steps_.size()) {
      std::fprintf(stderr, "qlnctl: %zu step(s) not sent\n", steps_.size() - index_);
      result_ = kFailed;
    }
    finish();
  }

  // A reference, not a copy: main() wipes the secrets in its own Options after run() has returned.
  const Options& opts_;
  std::vector<Step> steps_;
  messaging msg_{this};
  // Index of the next step to take; equal to steps_.size() once all are taken.
  std::size_t index_ = 0;
  bool final_wait_ = false;
  bool until_seen_ = false;
  bool connected_seen_ = false;
  bool awaiting_connected_ = false;  // the "connected" step waits for CONNECTED
  bool done_ = false;
  int result_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<Step> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. It is taken as it stands,
    // even if it begins with "--". False means the command line ended.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    double n = 0;
    if (a == "--port") {
      // The port stays text because messaging's init() takes a string; n serves only to check the
      // range.
      if (!value(&o.port) || !parse_number(o.port.c_str(), 65535, &n)) return usage();
    } else if (a == "--timeout") {
      if (!value(&v) || !parse_number(v.c_str(), 3600, &o.timeout_s)) return usage();
    } else if (a == "--until") {
      if (!value(&v) || std::find(std::begin(kReplyNames), std::end(kReplyNames), v) == std::end(kReplyNames))
        return usage();
      o.until = v;
    } else if (a == "--gw") {
      if (!value(&o.gw)) return usage();
    } else if (a == "--gw-port") {
      if (!value(&v) || !parse_number(v.c_str(), 65535, &n)) return usage();
      o.gw_port = static_cast<unsigned>(n);
    } else if (a == "--cn") {
      if (!value(&o.cn)) return usage();
    } else if (a == "--user") {
      if (!value(&o.user)) return usage();
    } else if (a == "--cookie") {
      if (!value(&o.cookie)) return usage();
    } else if (a == "--cookie-file") {
      if (!value(&v)) return usage();
      if (!read_secret(v.c_str(), &o.cookie)) {
        std::fprintf(stderr, "qlnctl: cannot read %s\n", v.c_str());
        return kUsage;
      }
    } else if (a == "--fingerprint") {
      if (!value(&o.fingerprint)) return usage();
    } else if (a == "--proxy") {
      if (!value(&v)) return usage();
      size_t colon = v.rfind(':');
      in_addr addr{};
      if (colon == std::string::npos || inet_pton(AF_INET, v.substr(0, colon).c_str(), &addr) != 1 ||
          !parse_number(v.c_str() + colon + 1, 65535, &n))
        return usage();
      o.proxy_ip = ntohl(addr.s_addr);
      o.proxy_port = static_cast<unsigned>(n);
    } else if (a == "--replace-proxy") {
      o.replace_proxy = true;
    } else if (a == "--kiln") {
      o.kiln = true;
    } else if (a == "--proxy-user") {
      if (!value(&o.proxy_user)) return usage();
    } else if (a == "--proxy-password") {
      if (!value(&o.proxy_password)) return usage();
    } else if (a == "--proxy-password-file") {
      if (!value(&v) || !read_secret(v.c_str(), &o.proxy_password)) return usage();
    } else if (a == "--new-cookie") {
      if (!value(&o.new_cookie)) return usage();
    } else if (a == "--new-cookie-file") {
      if (!value(&v) || !read_secret(v.c_str(), &o.new_cookie)) return usage();
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qlnctl: unknown option %s\n", a.c_str());
      return usage();
    } else {
      Step s;
      size_t eq = a.find('=');
      // Without '=', eq is npos and substr returns the whole argument.
      s.name = a.substr(0, eq);
      if (s.name != "hello" && s.name != "init" && s.name != "disconnect" && s.name != "proxy-creds" &&
          s.name != "reauth" && s.name != "wait" && s.name != "connected") {
        std::fprintf(stderr, "qlnctl: unknown step %s\n", a.c_str());
        return usage();
      }
      if (eq != std::string::npos) {
        double max = s.name == "disconnect" ? 2 : 3600;
        // Only disconnect and wait take a value, so "hello=1" is bad usage, as is "wait=" with
        // nothing after it.
        if ((s.name != "disconnect" && s.name != "wait") || !parse_number(a.c_str() + eq + 1, max, &s.value))
          return usage();
      }
      steps.push_back(s);
    }
  }
  if (steps.empty()) return usage();
  // Checked after the whole command line is read, so --gw may also stand after the init step.
  for (const Step& s : steps) {
    if (s.name == "init" && o.gw.empty()) {
      std::fprintf(stderr, "qlnctl: init needs --gw\n");
      return usage();
    }
  }
  Client client(o, steps);
  int rc = client.run();
  // Wiped only after run(), because the client reads these strings through its reference while
  // steps are being sent.
  explicit_bzero(o.cookie.data(), o.cookie.size());
  explicit_bzero(o.proxy_password.data(), o.proxy_password.size());
  explicit_bzero(o.new_cookie.data(), o.new_cookie.size());
  return rc;
}
