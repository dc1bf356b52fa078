/*
 * Carries a package from its version check to a usable install. DviPackage asks the concrete class
 * whether work is needed, lets InstallIfNotInstalled handle the dependency, the download and the
 * unpacking in that order, then initialises the component. The virtual methods supply URL, paths
 * and install steps, while the sequence and the version comparison are fixed here. Download and
 * local check both compare a ver.ini number with m_Version, which must therefore be set before
 * either runs.
 */
#include "webcontrol/component/dvi_component.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/log/qxerror.h"
#include "platform/file/fs.h"
#include "webcontrol/dkutils/dk_utils.h"

namespace {

constexpr const char* kVersionFile = "ver.ini";
constexpr int kVersionLineMax = 99;

}  // namespace

// Parses by hand, so trailing text ends the number instead of failing: " 12.3" gives 12 and "abc"
// gives 0. If the file cannot be opened the old number stays, which for a new object is 0 and so
// fails any positive requirement.
bool ZqVersion::SetFromFile(const char* path) {
  FILE* f = plat::open_file_stream(path, "rb");
  if (!f) return true;
  char line[kVersionLineMax + 1] = {};
  std::size_t n = 0;
  int c;
  while (n < kVersionLineMax && (c = std::fgetc(f)) != EOF && c != '\n') line[n++] = static_cast<char>(c);
  std::fclose(f);
  // Leading white space, an optional sign, then digits.
  const char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    // Capping at 2147483648 in each round keeps v far below the long long limit however many
    // digits follow. The cap is one above the largest int32 so that "-2147483650" can still become
    // -2147483648, while the positive case is lowered to 2147483647 after the sign is applied.
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  number_ = static_cast<std::int32_t>(v);
  return number_ != 0;
}

DVIComponent::DVIComponent(std::int32_t version) : m_Version(version) {
  QX_LOG("Component", 4, 0, "%s: Entering (%d)", "DVIComponent::DVIComponent", static_cast<int>(version));
}

DVIComponent::~DVIComponent() { QX_LOG("Component", 4, 0, "%s: Entering", "DVIComponent::~DVIComponent"); }

std::string DVIComponent::GetPackageDownloadDir() { return GetPackagePath(); }

bool DVIComponent::checkCommunications() {
  QX_LOG("Component", 4, 0, "%s: Entering", "DVIComponent::checkCommunications");
  return true;
}

DVIComponent* DVIComponent::getInstallationDependency() {
  QX_LOG("Component", 4, 0, "%s: Entering", "DVIComponent::getInstallationDependency");
  return nullptr;
}

std::int32_t DVIComponent::initComponenet() {
  QX_LOG("Component", 4, 0, "%s: Entering", "DVIComponent::initComponenet");
  return 0;
}

// Needs both the module and ver.ini on disk, then a number no lower than m_Version: installed 7
// satisfies required 5, and an equal number passes too. The signature is examined before the
// version, so a module that fails it is reported as not OK whatever its number.
bool DVIComponent::isLocalVersionOK(bool check_signature) {
  static const char fn[] = "DVIComponent::isLocalVersionOK";
  QX_LOG("Component", 4, 0, "%s: Entering", fn);
  QX_LOG("Component", 4, 0, "Checking local version.");
  const std::string exe = GetPackageExe();
  const std::string version_file = GetPackagePath() + "\\" + kVersionFile;
  QX_LOG("Component", 4, 0, "Checking %s and %s", exe.c_str(), version_file.c_str());
  bool ok = false;
  if (!IsFileExists(version_file.c_str(), nullptr) || !IsFileExists(exe.c_str(), nullptr)) {
    QX_LOG("Component", 4, 0, "Version file or exe file not found");
  } else if (check_signature && !VerifyTrust(exe.c_str())) {
    QX_LOG("Component", 4, 0, "exe file is not verified");
  } else {
    ZqVersion installed, required;
    installed.SetFromFile(version_file.c_str());
    required.SetVersionNumber(m_Version);
    if (installed.IsAtLeast(required)) {
      QX_LOG("Component", 4, 0, "Local version ok.");
      ok = true;
    } else {
      QX_LOG("Component", 4, 0, "Installed version %d is less than required %d, may need to upgrade",
             static_cast<int>(installed.GetVersionNumber()), static_cast<int>(m_Version));
    }
  }
  QX_LOG("Component", 4, 0, "%s: ret=%d", fn, ok ? 1 : 0);
  return ok;
}

bool DVIComponent::DownloadComponent() {
  static const char fn[] = "DVIComponent::DownloadComponent";
  QX_LOG("Component", 4, 0, "%s: Entering", fn);
  const std::string local = GetPackageLocalFilename();
  const std::string temp_cab = local + ".tmp";
  const std::string dir = GetPackageDownloadDir();
  // The downloaded ver.ini is unpacked under a temporary name. Under its real name, a package
  // rejected below would leave its number beside the old module, and the next isLocalVersionOK
  // would judge that module by it.
  const std::string temp_version = dir + "\\" + kVersionFile + ".tmp";
  if (!downloadFile(GetPackageURL().c_str(), dir.c_str(), temp_cab.c_str())) return false;
  bool ok = false;
  // The steps after this one read the package under its final name, not the .tmp name, so
  // extraction must stay behind a successful verification.
  if (!verifyPackageSignature(temp_cab.c_str(), local.c_str())) {
    QX_LOG("Component", 2, 0, "Failed to verify %s", local.c_str());
  } else {
    QX_LOG("Component", 2, 0, "Verified %s", local.c_str());
    if (!ExtractPackageFile(local.c_str(), kVersionFile, dir.c_str(), (std::string(kVersionFile) + ".tmp").c_str())) {
      QX_LOG("Component", 2, 0, "Failed to extract files from %s", local.c_str());
    } else {
      ZqVersion downloaded, required;
      downloaded.SetFromFile(temp_version.c_str());
      required.SetVersionNumber(m_Version);
      ok = downloaded.IsAtLeast(required);
      if (!ok)
        QX_LOG("Component", 2, 0, "Downloaded package version %d is lower than the required %d",
               static_cast<int>(downloaded.GetVersionNumber()), static_cast<int>(m_Version));
    }
  }
  deleteFile(temp_cab.c_str());
  deleteFile(temp_version.c_str());
  QX_LOG("Component", 4, 0, "%s: ret=%d", fn, ok ? 1 : 0);
  return ok;
}

// The first failing step decides the result, and 0 also covers a component that needed nothing. A
// dependency that could not be downloaded is reported as DVI_INSTALL_FAILED, since its own code is
// not passed on.
int DVIComponent::InstallIfNotInstalled() {
  static const char fn[] = "DVIComponent::InstallIfNotInstalled";
  QX_LOG("Component", 4, 0, "%s: Entering", fn);
  int r = 0;
  if (!doInstallationDependency()) {
    QX_LOG("Component", 4, 0, "%s: Failed to handle precedence operations", fn);
    r = DVI_INSTALL_FAILED;
  } else if (!ShouldDownloadAndInstall()) {
    QX_LOG("Component", 4, 0, "%s: Component already installed, no need to d/l", fn);
  } else if (!DownloadComponent()) {
    QX_LOG("Component", 2, 0, "%s: Failed to download component", fn);
    r = DVI_DOWNLOAD_FAILED;
  } else if (!Install()) {
    QX_LOG("Component", 2, 0, "%s: Failed to install component", fn);
    r = DVI_INSTALL_FAILED;
  }
  QX_LOG("Component", 4, 0, "%s: ret=%d", fn, r);
  return r;
}

// Recurses through InstallIfNotInstalled, so a dependency first installs its own dependency. The
// chain has to end in a component that returns null; a cycle would never finish.
bool DVIComponent::doInstallationDependency() {
  static const char fn[] = "DVIComponent::doInstallationDependency";
  QX_LOG("Component", 4, 0, "%s: Entering", fn);
  // The dependency is this call's to free: nothing keeps it afterwards.
  std::unique_ptr<DVIComponent> dependency(getInstallationDependency());
  if (dependency) {
    QX_LOG("Component", 4, 0, "%s: tempDVIComponent != NULL", fn);
    if (dependency->InstallIfNotInstalled() != 0) {
      QX_LOG("Component", 2, 0, "Failed to Install dependency package, returning false");
      return false;
    }
  }
  QX_LOG("Component", 4, 0, "%s: returning true", fn);
  return true;
}

std::int32_t DVIComponent::DviPackage() {
  static const char fn[] = "DVIComponent::DviPackage";
  QX_LOG("Component", 4, 0, "%s: Entering", fn);
  // When this is false InstallIfNotInstalled is skipped together with its dependency step, so a
  // class that needs its dependency checked on each run must do that in its own
  // ShouldDownloadAndInstall, as KilnComponent does.
  if (ShouldDownloadAndInstall()) {
    QX_LOG("Component", 4, 0, "%s: ShouldDownloadAndInstall, ret=%d", fn, 0);
    int r = InstallIfNotInstalled();
    if (r != 0) {
      QX_LOG("Component", 2, 0, "Failed to install component");
      return r;
    }
  }
  // Runs for a fresh install and for one already present, because initialisation belongs to this
  // object and not to the files on disk.
  std::int32_t r = initComponenet();
  if (r != 0) {
    QX_LOG("Component", 2, 0, "Failed to init component");
    return r;
  }
  QX_LOG("Component", 4, 0, "%s: ret=%d", fn, 0);
  return 0;
}
