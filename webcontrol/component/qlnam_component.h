// The application client as the control sees it: the gateway's package
// QLNAC.cab (QLNAC4x64.cab on 64-bit Windows) unpacked into
// %TEMP%\QLNAC, its proxy program "NaskProxy.exe", started when it does not
// answer, and talked to on 127.0.0.1:7777 with the messages of the network
// client. The application launcher starts applications behind the proxy
// program (getAppLaunchCmd).
//
// The proxy program gets 2000 ms to answer after its start; the wait is
// injectable for tests (set_wait). Threads: the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes/wintypes.h"
#include "webcontrol/control/zq_component.h"

class QLNAMComponent : public ZqComponent {
 public:
  explicit QLNAMComponent(std::int32_t version);

  bool ShouldDownloadAndInstall() override;
  std::string GetPackageURL() override;
  std::string GetPackageLocalFilename() override;
  std::string GetPackagePath() override;
  bool Install() override;
  bool Uninstall() override;
  bool checkCommunications() override;
  std::string GetPackageExe() override;
  std::string getAppLaunchCmd() override;

  using wait_fn = void (*)(plat::DWORD ms);
  static void set_wait(wait_fn wait);  // null: the real wait

  std::string m_PackageFileName64;
};
