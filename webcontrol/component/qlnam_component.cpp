#include "webcontrol/component/qlnam_component.h"

#include "foundation/log/qxerror.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/dkutils/dk_utils.h"

QLNAMComponent::QLNAMComponent(std::int32_t version) : ZqComponent(version, "7777") {
  m_PackageFileName = "QLNAC.cab";
  m_PackageName = "QLNAC";
  program_file_ = "NaskProxy.exe";
}

bool QLNAMComponent::ShouldDownloadAndInstall() {
  QX_LOG("Component", 4, 0, "%s: the application client is not installed by this build; using what answers",
         "QLNAMComponent::ShouldDownloadAndInstall");
  return false;
}

std::string QLNAMComponent::GetPackagePath() { return GetTempDir() + "\\" + m_PackageName; }

std::string QLNAMComponent::GetPackageURL() {
  CVellClient* c = GetDockHost();
  return (c ? c->getDockHostBaseURL() : std::string()) + m_PackageFileName;
}

std::string QLNAMComponent::GetPackageLocalFilename() { return GetPackagePath() + "\\" + m_PackageFileName; }

std::string QLNAMComponent::GetPackageExe() { return GetPackagePath() + "\\" + program_file_; }

bool QLNAMComponent::Install() {
  QX_LOG("Component", 2, 0, "%s: the application client cannot be installed by this build", "QLNAMComponent::Install");
  return false;
}

bool QLNAMComponent::Uninstall() { return true; }

bool QLNAMComponent::checkCommunications() { return initPipe(false); }
