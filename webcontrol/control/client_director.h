// The client director: chooses the network or the application client from
// what the page asked and the user's rights, installs and connects it, and
// forwards the page's later requests to it.
//
// Threads: selectClient and InstallAndConnectClient run on the main-loop
// thread; the others on the browser thread. The component pointer is read
// and replaced under the director's lock, and the browser thread's calls of
// the component go to the main-loop thread (webcontrol/control/main_loop.h).
// Components the director drops (a discarded selection, a disconnected or
// replaced component, the page's installed network client) are kept until
// the director is deleted, after the main-loop thread has ended, so no
// queued call meets a freed component and no destructor ends the state of a
// session that another component holds.
//
// The page's InstallQLNNM runs on the main-loop thread when the control has
// one (the messaging layer and its event loop belong to that thread), on the
// caller's thread otherwise.
//
// The application launcher exists from a connected component until the
// disconnect; it keeps approvals under the CN the component connected with
// (the name the gateway's certificate was checked against), so a page that
// changes server_cn later reaches no other gateway's approvals.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZqComponent;
class ApplicationLauncher;

class ClientDirector {
 public:
  ClientDirector();
  ~ClientDirector();
  ClientDirector(const ClientDirector&) = delete;
  ClientDirector& operator=(const ClientDirector&) = delete;

  // 0 or 701.
  int selectClient(std::uint32_t selected, std::uint32_t network_version, std::uint32_t application_version);
  // 0, -1 (nothing selected, not connected) or an installation code.
  int InstallAndConnectClient(const std::string& host, std::uint16_t port, const std::string& server_cn,
                              const std::string& user, const std::string& cookie, const std::string& fingerprint,
                              bool replace_proxy);
  void ReAuthenticate(const std::string& cookie);
  void connectProxy(const std::string& user, const std::string& password);
  void disconnect();
  std::string getAppLaunchCmd();
  bool runByURL(const std::string& url, const std::string& secure_browser);
  bool runByName(const std::string& name, const std::string& args, int app_type);
  bool isAvailable(const std::string& name, const std::string& type, int app_type);
  // A resolved application path, or empty (no launcher).
  std::string callAppLaunchCreateApp(const std::string& name);
  void installQLNNM();
  static const char* clientTypeName(std::uint32_t kind);

  // The selected component (tests and the package code); may be none.
  ZqComponent* component();
  // The CN of the connected component (empty when none is connected).
  std::string connected_cn();
  std::shared_ptr<ApplicationLauncher> launcher();

 private:
  void retire(ZqComponent* component);  // lock held
  void install_network_client();
  std::mutex lock_;
  ZqComponent* component_ = nullptr;
  std::shared_ptr<ApplicationLauncher> launcher_;
  std::string connected_cn_;
  std::vector<std::unique_ptr<ZqComponent>> retired_;
};

// The module's one director (created by the first control, deleted by
// Uninitialize).
ClientDirector* vell_director();
void vell_set_director(ClientDirector* director);

