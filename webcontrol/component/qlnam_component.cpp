/*
 * Installs the application client and gets its local proxy process answering. Install unpacks the
 * cabinet and records the gateway's fingerprint under its CN, while checkCommunications starts the
 * program if no connection can be made. The folder, program name and peer rules set in the
 * constructor feed these steps and the launch command. Server details and colours come from the
 * dock host when needed.
 */
#include "webcontrol/component/qlnam_component.h"

#include <cstdlib>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "platform/sync/sync.h"
#include "service/trust/gw_trust.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/dkutils/dk_utils.h"

namespace {

constexpr char kTopic[] = "Component";
constexpr plat::DWORD kStartWaitMs = 2000;

void real_wait(plat::DWORD ms) { plat::sleep_ms(ms); }
// Shared by all instances and replaceable through set_wait, so the start delay can be run without
// really sleeping; passing null restores the real wait.
QLNAMComponent::wait_fn g_wait = real_wait;

// Reads one text property through a member pointer and frees the BSTR after copying it. A missing
// control, a failed getter and a null string all give an empty result, so callers cannot tell them
// apart.
std::string control_text(plat::HRESULT (CVellClient::*getter)(plat::BSTR*)) {
  CVellClient* c = GetDockHost();
  plat::BSTR b = nullptr;
  if (!c || (c->*getter)(&b) != plat::S_OK || !b) return {};
  std::string out = plat::bstr_to_utf8(b);
  plat::bstr_free(b);
  return out;
}

}  // namespace

void QLNAMComponent::set_wait(wait_fn wait) { g_wait = wait ? wait : real_wait; }

QLNAMComponent::QLNAMComponent(std::int32_t version) : ZqComponent(version, "7777") {
  m_PackageFileName = "QLNAC.cab";
  m_PackageFileName64 = "QLNAC4x64.cab";
  m_PackageName = "QLNAC";
  program_file_ = "NaskProxy.exe";
  replace_proxy_on_connect_ = 0;
  // The connection data carries the session cookie: it goes only to a
  // listener of the user's own (or the local system's), never to another
  // user's program that took port 7777 first.
  peer_must_be_service_ = true;
  peer_may_be_user_ = true;
}

bool QLNAMComponent::ShouldDownloadAndInstall() { return !isLocalVersionOK(false); }

std::string QLNAMComponent::GetPackagePath() { return GetTempDir() + "\\" + m_PackageName; }

std::string QLNAMComponent::GetPackageURL() {
  static const char fn[] = "QLNAMComponent::GetPackageURL";
  CVellClient* c = GetDockHost();
  std::string url = c ? c->getDockHostBaseURL() : std::string();
  if (isWin64Bit()) {
    QX_LOG(kTopic, 4, 0, " %s: compose 64 bit package path", fn);
    url += m_PackageFileName64;
  } else {
    QX_LOG(kTopic, 4, 0, " %s: compose 32 bit package path", fn);
    url += m_PackageFileName;
  }
  QX_LOG(kTopic, 4, 0, " %s: Package download url %s", fn, url.c_str());
  return url;
}

// The name stays QLNAC.cab even when GetPackageURL chose the 64-bit cabinet, so Install and
// DownloadComponent need not know which one was fetched.
std::string QLNAMComponent::GetPackageLocalFilename() { return GetPackagePath() + "\\" + m_PackageFileName; }

std::string QLNAMComponent::GetPackageExe() { return GetPackagePath() + "\\" + program_file_; }

bool QLNAMComponent::Install() {
  static const char fn[] = "QLNAMComponent::Install";
  std::string local = GetPackageLocalFilename();
  ExtractAllPackageFiles(local.c_str(), GetPackagePath().c_str());
  deleteFile(local.c_str());
  if (!isVista()) {
    std::string command = "netsh firewall add allowedprogram program = \"" + GetPackageExe() +
                          "\" \"Zorquin QLN Application Mode\" mode = enable scope = ALL profile = ALL";
    RunProcess(command.c_str(), false, nullptr);
  }
  std::string cn = control_text(&CVellClient::get_server_cn);
  std::string fingerprint = control_text(&CVellClient::get_server_fingerprint);
  // The CN is one key name of the trust store (gw_cn_key_path), so no CN
  // reaches another gateway's entry or the store's own key.
  char* key = cn.empty() ? nullptr : gw_cn_key_path(cn.c_str());
  // A null key, from an empty CN or a refused one, skips the write. Failing to store the
  // fingerprint is logged and does not fail the install.
  if (!key || VoskDbSetString(0, key, "--Fingerprint--", fingerprint.c_str()) != VOSK_DB_OK)
    QX_LOG(kTopic, 4, 0, "%s: Failed to save gateway FP to the registry", fn);
  std::free(key);
  return true;
}

bool QLNAMComponent::Uninstall() { return true; }

// Tries an existing listener first, so a running proxy is not started twice. Otherwise it starts
// the program, waits 2000 ms for it to listen and tries once more; that second attempt is the
// answer.
bool QLNAMComponent::checkCommunications() {
  std::string exe = GetPackageExe();
  if (!IsFileExists(exe.c_str(), nullptr)) {
    QX_LOG(kTopic, 4, 0, "Failed to find %s", exe.c_str());
    return false;
  }
  if (initPipe(false)) return true;
  QX_LOG(kTopic, 4, 0, "About to run %s", exe.c_str());
  RunProcess(("\"" + exe + "\"").c_str(), false, nullptr);
  g_wait(kStartWaitMs);
  return initPipe(false);
}

// An empty result means there is no launch command, as in the Kiln context, where KilnComponent
// builds its own.
std::string QLNAMComponent::getAppLaunchCmd() {
  CVellClient* c = GetDockHost();
  std::uint32_t kiln = 0;
  if (c) c->get_is_kiln_context(&kiln);
  if (kiln != 0) return {};
  // A path with blanks is quoted, so the launch command stays one program.
  std::string command = GetPackageExe();
  if (command.find(' ') != std::string::npos) command = "\"" + command + "\"";
  std::string color = control_text(&CVellClient::get_frame_color);
  // Added after the quoting so that the colour option stays outside the quotes and remains a
  // separate argument.
  if (!color.empty()) command += " -c " + color;
  return command;
}
