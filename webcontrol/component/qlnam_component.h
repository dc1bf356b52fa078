// The application client as the control sees it: "NaskProxy.exe" in the
// user's temporary folder, talked to on 127.0.0.1:7777 with the messages of
// the network client.
//
// Its package (download, unpacking, firewall rule, fingerprint record, start
// of the proxy program) is not installed by this build: the client is taken
// as installed, its Install fails, and the connection is made only to a
// proxy program that already answers on 7777.
#pragma once

#include <cstdint>
#include <string>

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
};
