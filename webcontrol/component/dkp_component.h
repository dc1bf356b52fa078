// Generic packages: a signed cabinet with a module, its ver.ini and a
// configuration file <name>.conf, unpacked into
// %TEMP%\DOCKHOST\<name>\<version>. The module is loaded after its signature
// check, receives the control's callback (DockhostCallback, dk_utils.h) and
// the page calls its exports by name with string arguments.
//
// Names that would become paths elsewhere are refused: the package name
// and the configuration's PackageExe must each name one file (no "..",
// "\", "/" or ":"), so the package folder, its cabinet, its module and the
// folder removed at unload all lie in %TEMP%\DOCKHOST\<name>. An action gets
// at most kDkpMaxArguments arguments; more fail the action (-1) without a
// call. Threads: the browser thread. Log topic "Component".
#pragma once

#include <cstdint>
#include <string>

#include "webcontrol/component/dvi_component.h"

inline constexpr int kDkpMaxArguments = 1024;

// A package configuration file's reader.
class ConfigFileParser {
 public:
  explicit ConfigFileParser(std::string file) : m_FileName(std::move(file)) {}
  virtual ~ConfigFileParser() = default;
  virtual bool ParseConfigFile() = 0;
  std::string getPackageExe() const { return exe_; }
  std::string getRegisterCbFunc() const { return register_; }
  std::string getPackageDepend() const { return depend_; }
  std::string getPackageNotifyOnClose() const { return notify_; }

 protected:
  std::string m_FileName;
  std::string exe_, register_, depend_, notify_;
};

// The INI form: section "Package", keys RegisterCbFunc, PackageExe,
// PackageDepend, PackageNotifyOnClose (at most 255 characters each).
class IniConfigFileParser : public ConfigFileParser {
 public:
  explicit IniConfigFileParser(const std::string& full_file_name);
  bool ParseConfigFile() override;
};

// The value of `key` in `section` of the INI text (keys and sections match
// without regard to case; blanks around the value are dropped), at most
// 255 characters; `fallback` when it is missing.
std::string dkp_profile_string(const std::string& text, const char* section, const char* key, const char* fallback);

class DKPComponent : public DVIComponent {
 public:
  DKPComponent(const std::string& packageName, std::int32_t version, const std::string& compURL);
  ~DKPComponent() override;

  bool ShouldDownloadAndInstall() override;
  std::string GetPackageURL() override;
  std::string GetPackageLocalFilename() override;
  std::string GetPackagePath() override;
  bool Install() override;
  bool Uninstall() override;
  std::string GetPackageExe() override;
  DVIComponent* getInstallationDependency() override;
  std::int32_t initComponenet() override;

  // False when the package name cannot name a folder of its own.
  bool nameIsValid() const;
  std::string GetPackageShortFilename();
  bool initConfig();
  std::int32_t registerDockhostCb();
  std::int32_t runAction(const std::string& action_id, const std::string& args);
  bool Unload(bool remove);

  std::string m_CompURL;
  std::string m_PackageExe;
  std::string m_RegisterCbFunc;
  std::string m_PackageDepend;
  std::string m_PackageNotifyOnClose;
  bool m_ConfigInited = false;
};
