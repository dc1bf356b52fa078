// The network client as the control sees it: the tunnel service and its
// installation package (QLN.cab holding zqquillan.msi), installed with the
// Windows Installer, started where the system needs it, removed after a
// disconnect when the page's policy says so.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes/wintypes.h"
#include "webcontrol/component/dvi_component.h"

class QLNNMComponent : public DVIComponent {
 public:
  explicit QLNNMComponent(std::int32_t version);
  ~QLNNMComponent() override;

  bool ShouldDownloadAndInstall() override;
  std::string GetPackageURL() override;
  std::string GetPackageLocalFilename() override;
  std::string GetPackagePath() override;
  std::string GetPackageDownloadDir() override;
  bool Install() override;
  bool Uninstall() override;
  bool checkCommunications() override;
  std::string GetPackageExe() override;
  virtual void disconnect(bool send_request);

  bool initPipe(bool allow_pipe);
  bool checkServiceCommunication(bool allow_pipe);
  std::string GetComponentInstallerFilename();
  std::string GetComponentInstallerPath();

  // The property part of the installer's command line: GW_CN and GW_FP,
  // each a quoted value whose quotes are doubled.
  static std::string installer_properties(const std::string& server_cn, const std::string& fingerprint);

  // The waits of the service steps (default: a real sleep); tests give
  // their own. Null restores the default.
  using wait_fn = void (*)(plat::DWORD ms);
  static void set_wait(wait_fn wait);

  std::string m_InstallPath;

 protected:
  // What the service client component provides to this class: the message
  // port, opening and closing the connection to the service, the proxy
  // restore and the disconnect request. Until this class derives from that
  // component, the connection is a TCP probe of the service's port on
  // 127.0.0.1 (no named pipe), there is no proxy state, and no message is
  // sent.
  void setMsgPort(const char* port) { msg_port_ = port; }
  bool zqInitPipe(bool named_pipe);
  void ResetCommunicator() { communication_established_ = false; }
  void RestoreProxy() {}
  bool sendDisconnectRequest();

  std::string msg_port_ = "7776";
  std::string program_file_ = "vellsvc.exe";
  bool replace_proxy_on_connect_ = false;
  bool communication_established_ = false;
};
