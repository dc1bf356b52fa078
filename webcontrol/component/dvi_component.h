// Deployable components: the version file, and the common root of every
// package the control downloads, verifies and installs.
#pragma once

#include <cstdint>
#include <string>

// A version file's number (0: nothing read).
class ZqVersion {
 public:
  // Reads the first line's leading decimal number. A file that cannot be
  // opened leaves the number and gives true; otherwise false when the number
  // is 0.
  bool SetFromFile(const char* path);
  std::int32_t GetVersionNumber() const { return number_; }
  void SetVersionNumber(std::int32_t n) { number_ = n; }
  bool IsAtLeast(const ZqVersion& other) const { return number_ >= other.number_; }

 private:
  std::int32_t number_ = 0;
};

// Result codes of InstallIfNotInstalled.
inline constexpr int DVI_INSTALL_FAILED = 702;
inline constexpr int DVI_DOWNLOAD_FAILED = 704;

class DVIComponent {
 public:
  explicit DVIComponent(std::int32_t version);
  virtual ~DVIComponent();
  DVIComponent(const DVIComponent&) = delete;
  DVIComponent& operator=(const DVIComponent&) = delete;

  virtual bool ShouldDownloadAndInstall() = 0;                  // 0
  virtual std::string GetPackageURL() = 0;                      // 1
  virtual std::string GetPackageLocalFilename() = 0;            // 2
  virtual std::string GetPackagePath() = 0;                     // 3
  virtual std::string GetPackageDownloadDir();                  // 4
  virtual bool Install() = 0;                                   // 5
  virtual bool Uninstall() = 0;                                 // 6
  virtual bool checkCommunications();                           // 7
  virtual std::string GetPackageExe() = 0;                      // 8
  virtual DVIComponent* getInstallationDependency();            // 9
  virtual std::int32_t initComponenet();                        // 10

  bool isLocalVersionOK(bool check_signature);
  bool DownloadComponent();
  int InstallIfNotInstalled();
  bool doInstallationDependency();
  std::int32_t DviPackage();

  std::int32_t m_Version = 0;
  std::string m_PackageFileName;
  std::string m_PackageName;
};
