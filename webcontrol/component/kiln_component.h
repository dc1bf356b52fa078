// The workspace packages "kiln.jar" (KilnComponent, kiln.cab into
// %TEMP%\Kiln) and "ffkiln.jar" (FFKilnComponent, ffkiln.cab into
// %TEMP%\Kiln\FFKiln): the workspace program ZQKiln.exe, its images, its
// command and configuration files, and its start with the options that
// name the application client's folder and the gateway's address.
//
// The two images (ZQKiln.jpg, StartDialog.jpg) come from the portal's
// dock-host folder as signed cabinets of their base name (ZQKiln.cab,
// StartDialog.cab) holding the image; an image whose cabinet does not
// verify is not placed. The texts of cmdline.txt and ZQKiln.xml are never
// logged (they may carry credentials): only their sizes.
//
// The session's clipboard is emptied before each action, a failing one
// too; a clipboard held elsewhere is logged and the action still runs.
//
// Threads: the browser thread. Log topic "Component".
#pragma once

#include <cstdint>
#include <string>

#include "webcontrol/component/dvi_component.h"

class KilnComponent : public DVIComponent {
 public:
  explicit KilnComponent(std::int32_t version);

  bool ShouldDownloadAndInstall() override;
  std::string GetPackageURL() override;
  std::string GetPackageLocalFilename() override;
  std::string GetPackagePath() override;
  bool Install() override;
  bool Uninstall() override;
  std::string GetPackageExe() override;
  DVIComponent* getInstallationDependency() override;
  virtual std::string getPkgExecCmd(const std::string& argument);

  std::string GetPackageShortFilename();
  std::int32_t runAction(std::int32_t action_id, const std::string& args);
  bool getPortalImage(const char* name);

 protected:
  KilnComponent(std::int32_t version, const char* log_name);
  // The gateway's dotted address, or the portal host's name.
  std::string gateway_address(const char* fn);
  // The command: program, then each part after one blank (the page's
  // argument is part `argument_part`, logged by its size only).
  std::string command_of(const char* fn, const std::string parts[4], int argument_part);
};

class FFKilnComponent : public KilnComponent {
 public:
  explicit FFKilnComponent(std::int32_t version);
  std::string GetPackagePath() override;
  std::string getPkgExecCmd(const std::string& argument) override;
};
