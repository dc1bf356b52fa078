/*
 * Holds the chosen component and passes the page's requests on to it. selectClient comes first
 * because it creates the component; InstallAndConnectClient then installs and connects it and
 * creates the launcher, and disconnect detaches both. Methods copy the component pointer or the
 * launcher under the lock and use the copy after releasing it. That works because a component that
 * is replaced or disconnected moves to the retired list instead of being deleted. installQLNNM
 * works beside this path with a component of its own.
 */
#include "webcontrol/control/client_director.h"

#include <cstdlib>

#include "foundation/log/qxerror.h"
#include "webcontrol/control/main_loop.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/component/qlnam_component.h"
#include "webcontrol/component/qlnnm_component.h"
#include "webcontrol/control/zq_component.h"
#include "webcontrol/dkutils/dk_utils.h"
#include "webcontrol/launcher/app_launcher.h"
#include "webcontrol/utils/vell_utils.h"

namespace {

constexpr char kTopic[] = "Director";
// Holds no ownership: setting another director does not delete the former one. It is null until
// one is set, so users have to test it.
ClientDirector* g_director = nullptr;

// Runs a call of the component on the main-loop thread (or here when there
// is none).
void on_loop(std::function<void()> work) {
  // With a loop the work may run after this function has returned, so callers capture copies of
  // their arguments and not references. Without a control or a loop it has finished on return.
  CVellClient* control = GetDockHost();
  VellMainLoop* loop = control ? control->main_loop() : nullptr;
  if (loop) loop->run_on_loop(std::move(work));
  else work();
}

}  // namespace

ClientDirector* vell_director() { return g_director; }
void vell_set_director(ClientDirector* director) { g_director = director; }

ClientDirector::ClientDirector() = default;

ClientDirector::~ClientDirector() {
  // The component is taken out under the lock but deleted after its release, so its destructor
  // runs with the lock free and component_ already null.
  std::unique_ptr<ZqComponent> current;
  {
    std::lock_guard<std::mutex> lock(lock_);
    current.reset(component_);
    component_ = nullptr;
  }
  current.reset();
  retired_.clear();
}

void ClientDirector::retire(ZqComponent* component) {
  // Takes ownership. Null is accepted, so callers can pass a component_ that was never set or the
  // release() of a pointer already emptied.
  if (component) retired_.emplace_back(component);
}

ZqComponent* ClientDirector::component() {
  std::lock_guard<std::mutex> lock(lock_);
  return component_;
}

const char* ClientDirector::clientTypeName(std::uint32_t kind) {
  switch (kind) {
    case 2: return "QLN Network Mode";
    case 4: return "QLN Application Mode";
    case 6: return "Automatic";
    default: return "NONE";
  }
}

int ClientDirector::selectClient(std::uint32_t selected, std::uint32_t network_version,
                                 std::uint32_t application_version) {
  // Nothing selected or a session already connected also returns 0 and leaves the component as it
  // is. A result of 0 therefore does not prove that a component exists; InstallAndConnectClient
  // tests that itself.
  if (selected == 0) return 0;
  CVellClient* control = GetDockHost();
  std::int32_t connected = 0;
  if (control) control->get_is_connected(&connected);
  if (connected != 0) return 0;
  auto network = std::make_unique<QLNNMComponent>(static_cast<int>(network_version));
  QX_LOG(kTopic, 4, 0, "Selected Client is %s", clientTypeName(selected));
  ZqComponent* chosen = nullptr;
  std::uint32_t used = 0;
  int result = 0;
  // An administrator gets the network client without the installation check; another user gets it
  // only when nothing has to be installed. Example: selected 6, no administrator rights, upgrade
  // type 0 and no service answering make ShouldDownloadAndInstall true, so the next branch takes
  // the application client and used becomes 4.
  if (selected != 4 && (IsUserAdmin() || !network->ShouldDownloadAndInstall())) {
    chosen = network.release();
    used = 2;
    QX_LOG(kTopic, 4, 0, "QLN Network Mode will be used");
  } else if (selected != 2) {
    chosen = new QLNAMComponent(static_cast<int>(application_version));
    used = 4;
    QX_LOG(kTopic, 4, 0, "QLN Application Mode will be used ");
  } else if (isVista()) {
    // Only selection 2 gets this far, for a user without administrator rights whose network client
    // still needs an installation.
    chosen = network.release();
    used = 2;
    QX_LOG(kTopic, 4, 0, "QLN Network Mode will be used (Vista: With elevation)");
  } else {
    QX_LOG(kTopic, 4, 0, "%s cannot be used by this user", "QLN Network Mode");
    result = 701;
  }
  // used is still 0 when no client could be chosen, and the control is told so too.
  if (control) control->set_used_client(used);
  std::lock_guard<std::mutex> lock(lock_);
  // A discarded network component is kept like the others (its destructor
  // would mark the control finished).
  retire(network.release());
  // After a refused selection the earlier component stays in place.
  if (chosen) {
    retire(component_);
    component_ = chosen;
  }
  return result;
}

int ClientDirector::InstallAndConnectClient(const std::string& host, std::uint16_t port, const std::string& server_cn,
                                            const std::string& user, const std::string& cookie,
                                            const std::string& fingerprint, bool replace_proxy) {
  ZqComponent* c = component();
  if (!c) {
    QX_LOG(kTopic, 4, 0, "Type of client was not selected");
    return -1;
  }
  // Installing and connecting run without the lock, so other threads can still read the component
  // meanwhile. The code of the step that failed is handed back unchanged.
  int r = c->InstallIfNotInstalled();
  if (r != 0) {
    QX_LOG(kTopic, 4, 0, "Failed to install component");
    return r;
  }
  r = c->connect(host, port, server_cn, user, cookie, fingerprint, replace_proxy);
  if (r != 0) {
    QX_LOG(kTopic, 4, 0, "Failed to connect to the component");
    return r;
  }
  // Created only after both steps succeeded; a failure leaves launcher_ and connected_cn_ as they
  // were.
  auto launcher = std::make_shared<ApplicationLauncher>(server_cn);
  std::lock_guard<std::mutex> lock(lock_);
  launcher_ = std::move(launcher);
  connected_cn_ = server_cn;
  return 0;
}

std::string ClientDirector::connected_cn() {
  std::lock_guard<std::mutex> lock(lock_);
  return connected_cn_;
}

std::shared_ptr<ApplicationLauncher> ClientDirector::launcher() {
  std::lock_guard<std::mutex> lock(lock_);
  // The shared copy keeps the launcher alive for a call in progress, even if disconnect resets
  // launcher_ meanwhile.
  return launcher_;
}

void ClientDirector::ReAuthenticate(const std::string& cookie) {
  ZqComponent* c = component();
  if (!c) {
    QX_LOG(kTopic, 2, 0, "ReAuthenticate: component is null.");
    return;
  }
  QX_LOG(kTopic, 4, 0, "Sending reauthentication details to the component.");
  // The work owns its copy of the cookie and overwrites it with zeros after use; the caller's
  // string is not touched.
  on_loop([c, cookie = std::string(cookie)]() mutable {
    c->reAuthenticate(cookie);
    cookie.assign(cookie.size(), '\0');
  });
}

void ClientDirector::connectProxy(const std::string& user, const std::string& password) {
  ZqComponent* c = component();
  if (!c) {
    QX_LOG(kTopic, 4, 0, "connectProxy: component is null.");
    return;
  }
  QX_LOG(kTopic, 4, 0, "Sending proxy credentials to the component.");
  // A plain capture of the const reference would itself be const and could not be overwritten, so
  // the password is captured through an initializer, which gives a copy that can be changed.
  on_loop([c, user, password = std::string(password)]() mutable {
    c->connectProxy(user, password);
    password.assign(password.size(), '\0');
  });
}

void ClientDirector::disconnect() {
  ZqComponent* c = nullptr;
  {
    // Everything is detached under the lock before the component is called, so later requests find
    // no component or launcher and a second disconnect returns early. The component is retired
    // here because the queued call still needs it alive.
    std::lock_guard<std::mutex> lock(lock_);
    c = component_;
    component_ = nullptr;
    retire(c);
    launcher_.reset();
    connected_cn_.clear();
  }
  if (!c) return;
  QX_LOG(kTopic, 4, 0, "Disconnecting the component.");
  on_loop([c] { c->disconnect(true); });
}

std::string ClientDirector::getAppLaunchCmd() {
  ZqComponent* c = component();
  if (!c) {
    QX_LOG(kTopic, 2, 0, "getAppLaunchCmd: component is null.");
    return {};
  }
  return c->getAppLaunchCmd();
}

bool ClientDirector::runByURL(const std::string& url, const std::string& secure_browser) {
  auto l = launcher();
  if (!l) {
    QX_LOG(kTopic, 2, 0, "runByURL: launcher not initialized yet...");
    return false;
  }
  // The flag arrives as text: "1" gives true, while "0", an empty text and one without a number
  // give false. The launch command is empty when no component is selected.
  return l->runByURL(url, std::atoi(secure_browser.c_str()) != 0, getAppLaunchCmd());
}

bool ClientDirector::runByName(const std::string& name, const std::string& args, int app_type) {
  auto l = launcher();
  if (!l) {
    QX_LOG(kTopic, 2, 0, "runByName: launcher not initialized yet...");
    return false;
  }
  return l->runByName(name, args, app_type, getAppLaunchCmd());
}

bool ClientDirector::isAvailable(const std::string& name, const std::string& type, int app_type) {
  CVellClient* control = GetDockHost();
  std::uint32_t used = 0;
  if (control) control->get_used_client(&used);
  // With used client 4 the type "2" is refused before the launcher is asked; with used client 2
  // the same type goes on to the launcher.
  if (used == 4 && std::atoi(type.c_str()) == 2) return false;
  auto l = launcher();
  return l && l->isAvailable(name, app_type);
}

std::string ClientDirector::callAppLaunchCreateApp(const std::string& name) {
  QX_LOG(kTopic, 4, 0, "callAppLaunchCreateApp: enter");
  auto l = launcher();
  if (!l) {
    QX_LOG(kTopic, 4, 0, "callAppLaunchCreateApp: launcher not initialized yet...");
    return {};
  }
  return l->createExpandedAppName(name, nullptr);
}

void ClientDirector::installQLNNM() {
  on_loop([this] { install_network_client(); });
}

// Only the paths that end without a completed installation offer the fresh component as the
// director's own, through keep; after a successful installation it is retired.
void ClientDirector::install_network_client() {
  static const char fn[] = "ClientDirector::installQLNNM";
  QX_LOG(kTopic, 4, 0, "%s: creating an qln component", fn);
  CVellClient* control = GetDockHost();
  std::uint32_t version = 0;
  if (control) control->get_qln_version_to_install(&version);
  auto fresh = std::make_unique<QLNNMComponent>(static_cast<int>(version));
  // A selected component in use by a session is never replaced: the fresh
  // one becomes the component only when there is none.
  auto keep = [&] {
    // keep takes the lock itself, and a std::mutex cannot be locked twice by one thread, so it
    // must be called without the lock.
    std::lock_guard<std::mutex> lock(lock_);
    if (!component_) {
      component_ = fresh.release();
      return;
    }
    // A retired component lives as long as the director, so its connection is closed now instead
    // of being left to its destructor.
    fresh->ResetCommunicator();
    retire(fresh.release());
  };
  if (!fresh->ShouldDownloadAndInstall()) {
    QX_LOG(kTopic, 4, 0, "%s: client is already installed and updated", fn);
    keep();
    return;
  }
  QX_LOG(kTopic, 4, 0, "%s: client needs to be installed", fn);
  // Install works on the cabinet that this download fetches, so the order is fixed.
  if (!fresh->DownloadComponent()) {
    QX_LOG("Component", 2, 0, "%s: Failed to download client", fn);
    keep();
    return;
  }
  if (!fresh->Install()) {
    QX_LOG(kTopic, 4, 0, "%s: Failed to install client", fn);
    keep();
    return;
  }
  QX_LOG(kTopic, 4, 0, "%s: client was installed", fn);
  // Installed: the component goes; one selected by a session stays.
  std::lock_guard<std::mutex> lock(lock_);
  retire(fresh.release());
}
