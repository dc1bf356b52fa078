// The network client as the control sees it: the tunnel service and its
// installation package (QLN.cab holding zqquillan.msi), installed with the
// Windows Installer, started where the system needs it, removed after a
// disconnect when the page's policy says so.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes/wintypes.h"
#include "webcontrol/control/zq_component.h"

// Its messages go through ZqComponent, on port 7776 (then 5555, then the
// named pipe).
class QLNNMComponent : public ZqComponent {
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
  void disconnect(bool send_request) override;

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
};
