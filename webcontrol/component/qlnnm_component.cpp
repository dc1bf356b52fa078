/*
 * Installs, starts, reaches and removes the tunnel service behind the network client, on top of
 * the messaging in ZqComponent. ShouldDownloadAndInstall decides whether a package is needed;
 * Install then unpacks the cabinet and runs the Windows Installer on the package in it.
 * Communication goes through initPipe, which walks the transports, and checkServiceCommunication,
 * which starts or restarts the service around it. Settings such as the upgrade type and the
 * uninstall policy are read from the control when they are needed. disconnect ends the session and
 * then applies the uninstall policy.
 */
#include "webcontrol/component/qlnnm_component.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/dkutils/dk_utils.h"
#include "webcontrol/utils/vell_utils.h"

using namespace plat;

namespace {

constexpr const char* kInstallerPackage = "zqquillan.msi";
constexpr const char* kInstallRecordKey = "SOFTWARE\\Zorquin\\Quillan\\5.0";
constexpr std::size_t kCommandMax = 1073;
constexpr DWORD kServiceWaitMs = 30000;
constexpr int kServiceChecks = 90;

void real_wait(DWORD ms) { sleep_ms(ms); }
// Shared by all components and never null, because set_wait turns null into real_wait; the service
// steps call it without a check.
QLNNMComponent::wait_fn g_wait = real_wait;

// May be null when no control exists, so each caller tests the result or falls back to a default.
CVellClient* dock() { return GetDockHost(); }

// The getter's result is ignored: v starts at 0, so a missing control or a getter that writes
// nothing gives 0. For the upgrade type that means an older service that answers is kept without a
// question.
std::uint32_t number_of(HRESULT (CVellClient::*getter)(std::uint32_t*)) {
  std::uint32_t v = 0;
  if (CVellClient* c = dock()) (c->*getter)(&v);
  return v;
}

// A missing control, a result other than S_OK and a null string all give an empty string, so
// callers cannot tell them apart. The BSTR is released once it is converted.
std::string text_of(HRESULT (CVellClient::*getter)(BSTR*)) {
  BSTR b = nullptr;
  CVellClient* c = dock();
  if (!c || (c->*getter)(&b) != S_OK || !b) return std::string();
  std::string out = bstr_to_utf8(b);
  bstr_free(b);
  return out;
}

// A value of the installer's command line: quoted, its quotes doubled.
std::string quoted_value(const std::string& v) {
  // The value a"b becomes "a""b", and an empty value still yields a pair of quotes.
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

void QLNNMComponent::set_wait(wait_fn wait) { g_wait = wait ? wait : real_wait; }

QLNNMComponent::QLNNMComponent(std::int32_t version) : ZqComponent(version, "7776") {
  static const char fn[] = "QLNNMComponent::QLNNMComponent";
  m_PackageFileName = "QLN.cab";
  m_PackageName = "Quillan";
  program_file_ = "vellsvc.exe";
  // The connection data carries the session cookie: it goes only to the
  // tunnel service's own listener.
  peer_must_be_service_ = true;
  std::uint32_t kiln = number_of(&CVellClient::get_is_kiln_context);
  // Both conditions are needed to turn on proxy replacement here. disconnect reads the same flag
  // at its end to decide whether the proxy has to be restored.
  if (kiln != 0 && !isVista()) {
    QX_LOG("QLNNetMode", 2, 0, "%s: in kiln context - will do proxy replace", fn);
    replace_proxy_on_connect_ = 1;
  }
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering (%d)", fn, static_cast<int>(version));
}

QLNNMComponent::~QLNNMComponent() = default;

std::string QLNNMComponent::GetPackagePath() {
  static const char fn[] = "QLNNMComponent::GetPackagePath";
  // The expanded path is cached after the first success. A failed expansion leaves the field
  // empty, so this call returns an empty string and the next one tries again.
  if (m_InstallPath.empty()) {
    QX_LOG("QLNNetMode", 4, 0, "%s: First time", fn);
    std::string path = "%ProgramFiles%\\Zorquin\\" + m_PackageName;
    if (DK_ExpandEnvironmentStrings(&path)) m_InstallPath = path;
  }
  QX_LOG("QLNNetMode", 4, 0, "%s: Returning %s", fn, m_InstallPath.c_str());
  return m_InstallPath;
}

// The cabinet's local name and the installer's path both build on this folder. With the temporary
// folder C:\T they are C:\T\Quillan\QLN.cab and C:\T\Quillan\zqquillan.msi, and Install extracts
// the one next to the other.
std::string QLNNMComponent::GetPackageDownloadDir() { return GetTempDir() + "\\" + m_PackageName; }

std::string QLNNMComponent::GetPackageURL() {
  CVellClient* c = dock();
  // The two parts are joined without a separator, so the base URL has to end with its own slash.
  // Without a control only the bare file name is left.
  std::string url = (c ? c->getDockHostBaseURL() : std::string()) + m_PackageFileName;
  QX_LOG("QLNNetMode", 4, 0, "%s: Package download url %s", "QLNNMComponent::GetPackageURL", url.c_str());
  return url;
}

std::string QLNNMComponent::GetPackageLocalFilename() { return GetPackageDownloadDir() + "\\" + m_PackageFileName; }

std::string QLNNMComponent::GetPackageExe() { return GetPackagePath() + "\\" + program_file_; }

std::string QLNNMComponent::GetComponentInstallerFilename() { return kInstallerPackage; }

std::string QLNNMComponent::GetComponentInstallerPath() {
  return GetPackageDownloadDir() + "\\" + GetComponentInstallerFilename();
}

std::string QLNNMComponent::installer_properties(const std::string& server_cn, const std::string& fingerprint) {
  // The leading space lets the result follow the package path directly. CN gw1 and fingerprint
  // AB12 give GW_CN="gw1" GW_FP="AB12".
  return " GW_CN=" + quoted_value(server_cn) + " GW_FP=" + quoted_value(fingerprint);
}

// True asks the caller to download and install. The answer is not a pure query: the communication
// tests may start or restart the service, and the user may be asked a question.
bool QLNNMComponent::ShouldDownloadAndInstall() {
  static const char fn[] = "QLNNMComponent::ShouldDownloadAndInstall";
  const std::uint32_t upgrade_type = number_of(&CVellClient::get_upgrade_type);
  QX_LOG("QLNNetMode", 4, 0, "%s: GetDockHost()->upgrade_type = %d", fn, static_cast<int>(upgrade_type));
  // Without administrator rights the version is not compared here: a service that answers is used
  // as it is, and only a silent one leads to a download. Upgrade type 2 sends such a user through
  // the version check below as well.
  if (!IsUserAdmin() && upgrade_type != 2) {
    bool r = !checkCommunications();
    QX_LOG("QLNNetMode", 4, 0, "%s: returning with %d", fn, r ? 1 : 0);
    return r;
  }
  if (isLocalVersionOK(false)) {
    QX_LOG("QLNNetMode", 4, 0, "%s: Local version is OK, returning with false", fn);
    return false;
  }
  // Reached only when the local version did not pass, so a service that answers here is one to be
  // replaced. The pipe is not tried. When nothing answers, the upgrade type is not consulted and
  // the installation goes ahead unasked.
  if (checkServiceCommunication(false)) {
    if (upgrade_type == 0) {
      QX_LOG("QLNNetMode", 4, 0, "%s: Returning with false", fn);
      return false;
    }
    // Only type 1 asks; types other than 0 and 1 upgrade at once. No is the default button, and
    // any result except IDNO goes on with the upgrade.
    if (upgrade_type == 1) {
      CVellClient* c = dock();
      int answer = desktop_message_box(
          c ? c->browser_window() : nullptr,
          "There is a newer version of Quillan available. Do you wish to upgrade now?\nNote: Administrative "
          "privileges are required.",
          "Quillan", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
      if (answer == IDNO) {
        QX_LOG("QLNNetMode", 4, 0, "%s: Returning with false", fn);
        return false;
      }
    }
  }
  QX_LOG("QLNNetMode", 4, 0, "%s: Closing the communication with the old version (The TCP communication)", fn);
  // The connection to the old service is dropped before the caller replaces that service; initPipe
  // opens a new one later.
  ResetCommunicator();
  QX_LOG("QLNNetMode", 4, 0, "%s: Returning with true", fn);
  return true;
}

bool QLNNMComponent::Install() {
  static const char fn[] = "QLNNMComponent::Install";
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering", fn);
  QX_LOG("QLNNetMode", 2, 0, "%s: ExtractAllPackageFiles", fn);
  // Both paths are fixed before the first step, because the deletions at the end need them however
  // far the installation got.
  const std::string local = GetPackageLocalFilename();
  const std::string installer = GetComponentInstallerPath();
  bool ok = false;
  // The extraction's result counts: a cabinet that cannot be extracted is
  // never followed by an installer run of whatever lies in the folder.
  if (!ExtractAllPackageFiles(local.c_str(), GetPackageDownloadDir().c_str())) {
    QX_LOG("QLNNetMode", 2, 0, "%s: Failed to extract files from %s", fn, local.c_str());
  } else {
    // The first call, with null, only measures: it returns the buffer size, or 0 on failure. The
    // second fills the buffer and has to report the same size, otherwise the content is not used.
    std::size_t size = AddFullPathAndQuotes("msiexec.exe", nullptr);
    std::unique_ptr<char[]> program(size ? new (std::nothrow) char[size] : nullptr);
    if (size == 0) {
      QX_LOG("QLNNetMode", 2, 0, "%s: could not add fullpath", fn);
    } else if (!program) {
      QX_LOG("QLNNetMode", 2, 0, "%s: memory allocation failed!", fn);
    } else if (AddFullPathAndQuotes("msiexec.exe", program.get()) != size) {
      QX_LOG("QLNNetMode", 2, 0, "%s: could not add fullpath", fn);
    } else {
      // With CN gw1 and fingerprint AB12 the msiexec path is followed by /i, the quoted installer
      // path, GW_CN="gw1" GW_FP="AB12" and the switches. The path is quoted because the temporary
      // folder's name may contain spaces.
      const std::string command = std::string(program.get()) + " /i " + quoted_value(installer) +
                                  installer_properties(text_of(&CVellClient::get_server_cn),
                                                       text_of(&CVellClient::get_server_fingerprint)) +
                                  " /qb-! /norestart";
      unsigned long exit_code = 0;
      // The installer's own result decides: with /norestart a needed
      // restart (3010) is a success.
      if (RunProcess(command.c_str(), true, nullptr, &exit_code) != 0 || (exit_code != 0 && exit_code != 3010)) {
        QX_LOG("QLNNetMode", 2, 0, "%s: Installation of QLN Network Mode failed", fn);
        QX_LOG("QLNNetMode", 2, 0, "%s: installer exit code %lu", fn, exit_code);
      } else {
        ok = true;
      }
    }
  }
  QX_LOG("QLNNetMode", 2, 0, "%s: deleting installer file", fn);
  // Failures above fall through to here instead of returning, so the installer and the cabinet are
  // deleted after a failed installation too.
  deleteFile(installer.c_str());
  QX_LOG("QLNNetMode", 2, 0, "%s: deleting package local file", fn);
  deleteFile(local.c_str());
  return ok;
}

// Only a user without administrator rights gets false. Every other path returns true, including
// those that keep the client or cannot start the removal, so true does not mean that it was
// removed. disconnect ignores the result.
bool QLNNMComponent::Uninstall() {
  static const char fn[] = "QLNNMComponent::Uninstall";
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering", fn);
  if (!IsUserAdmin()) {
    QX_LOG("QLNNetMode", 2, 0, "%s: Not Admin, can't uninstall, not checking", fn);
    return false;
  }
  CVellClient* c = dock();
  std::uint32_t power = 0;
  if (c) c->get_received_power_event(&power);
  // A received power event keeps the client installed whatever the policy says, and no question is
  // shown.
  if (power != 0) {
    QX_LOG("QLNNetMode", 2, 0, "%s: Power Event received, not checking", fn);
    return true;
  }
  QX_LOG("QLNNetMode", 2, 0, "%s: Disconnected. Checking if must uninstall", fn);
  // Stays 0 without a control, and 0 keeps the client.
  std::int16_t policy = 0;
  if (c) c->get_uninstall_on_disconnect(&policy);
  bool remove = false;
  // 0 keeps the client, 1 removes it and 2 asks the user. Other values keep it, because remove
  // starts as false.
  switch (policy) {
    case 0:
      QX_LOG("QLNNetMode", 2, 0, "%s: UninstallOnDisconnect=0, returning true", fn);
      return true;
    case 1: remove = true; break;
    case 2: {
      QX_LOG("QLNNetMode", 2, 0, "%s: UninstallOnDisconnect=2", fn);
      std::int32_t answer = c ? c->ShowErrorMsg(601, 2) : 0;
      // Only the answer 6 removes the client. 7 and 2 count as a refusal; anything else is logged
      // as an error and keeps the client too.
      if (answer == 6)
        remove = true;
      else if (answer != 7 && answer != 2)
        QX_LOG("QLNNetMode", 2, 0, "%s: Error to get user's reply", fn);
      break;
    }
    default: break;
  }
  if (!remove) {
    QX_LOG("QLNNetMode", 3, 0, "%s: returning true.", fn);
    return true;
  }
  QX_LOG("QLNNetMode", 3, 0, "%s: We're going to uninstall.", fn);
  char code[1024] = {};
  DWORD size = sizeof code;
  // Without a recorded product code there is nothing to name to the installer, so the removal ends
  // here without an error.
  if (VoskDbGetString(2, kInstallRecordKey, "PRODUCT_GUID", &size, code) != VOSK_DB_OK) return true;
  // The product code comes from the registry: only a code in its braces
  // reaches the command line.
  std::string product = code;
  // At least three characters means that something stands between the braces, so {} is refused.
  // The code goes into the command unquoted; refusing blanks, tabs and quotes keeps it a single
  // argument.
  if (product.size() < 3 || product.front() != '{' || product.back() != '}' ||
      product.find_first_of(" \t\"") != std::string::npos) {
    QX_LOG("QLNNetMode", 1, 0, "%s: product code %s refused", fn, product.c_str());
    return true;
  }
  std::size_t psize = AddFullPathAndQuotes("MsiExec.exe", nullptr);
  if (psize == 0 || psize > 1024) {
    QX_LOG("QLNNetMode", 5, 0, "%s: failed to create new path'", fn);
    return true;
  }
  std::unique_ptr<char[]> program(new (std::nothrow) char[psize]);
  if (!program || AddFullPathAndQuotes("MsiExec.exe", program.get()) != psize) return true;
  std::string command = std::string(program.get()) + " /X " + product + " " +
                        installer_properties(text_of(&CVellClient::get_server_cn),
                                             text_of(&CVellClient::get_server_fingerprint)) +
                        " /qb-!";
  if (command.size() > kCommandMax) command.resize(kCommandMax);
  QX_LOG("QLNNetMode", 5, 0, "%s: Running command: '%s'", fn, command.c_str());
  g_wait(2000);
  // Only a failed start is noticed. No exit code is read, so the outcome of the removal itself is
  // not known here.
  if (DK_CreateProcess(command.c_str(), false, nullptr) != 0)
    QX_LOG("QLNNetMode", 1, 0, "%s: Failed to CreateProcess.", fn);
  QX_LOG("QLNNetMode", 3, 0, "%s: returning true.", fn);
  return true;
}

bool QLNNMComponent::initPipe(bool allow_pipe) {
  static const char fn[] = "QLNNMComponent::initPipe";
  QX_LOG("QLNNetMode", 4, 0, "%s: Entering (allowPipe=%d)", fn, allow_pipe ? 1 : 0);
  // Set on each call, because an earlier call may have left the port at 5555.
  setMsgPort("7776");
  QX_LOG("QLNNetMode", 4, 0, "%s: Trying to comunicate through 7776", fn);
  // The qualified name calls the base's single attempt; without it the method would call itself.
  // The argument false keeps this attempt to TCP.
  bool ok = ZqComponent::initPipe(false);
  if (!ok) {
    QX_LOG("QLNNetMode", 4, 0, "%s: Failed to comunicate through 7776, shutdown communicator. ", fn);
    // The communicator of the failed attempt is dropped before the port changes, so that the next
    // attempt starts with a new one. The same is done before the pipe is tried.
    ResetCommunicator();
    setMsgPort("5555");
    QX_LOG("QLNNetMode", 4, 0, "%s: Trying to comunicate through 5555", fn);
    ok = ZqComponent::initPipe(false);
  }
  if (!ok && allow_pipe) {
    QX_LOG("QLNNetMode", 4, 0, "%s: Failed to comunicate through 5555", fn);
    ResetCommunicator();
    QX_LOG("QLNNetMode", 4, 0, "%s: Could not connect to QLN Network Mode using TCP/IP, will try using Pipe.", fn);
    ok = ZqComponent::initPipe(true);
  }
  if (!ok) {
    QX_LOG("QLNNetMode", 4, 0, "%s: Could not connect to QLN Network Mode, probably not installed.", fn);
    return false;
  }
  QX_LOG("QLNNetMode", 4, 0, "%s: Successfully connected to QLN Network Mode.", fn);
  return true;
}

// Where isVista is false, a stopped service is started first, and a service that does not answer
// is restarted once. Where it is true the service is left alone and one failed round of initPipe
// is final.
bool QLNNMComponent::checkServiceCommunication(bool allow_pipe) {
  static const char fn[] = "QLNNMComponent::checkCommunications";
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering", fn);
  const bool vista = isVista();
  if (!vista) {
    if (Service_Running()) {
      QX_LOG("QLNNetMode", 2, 0, "%s Service is running", fn);
    } else {
      QX_LOG("QLNNetMode", 2, 0, "%s: Service is not running, trying to start", fn);
      if (!Start_Service(VELL_SERVICE_NAME, kServiceWaitMs, kServiceChecks)) {
        QX_LOG("QLNNetMode", 2, 0, "%s: Failed to run service. return false.", fn);
        return false;
      }
      // Gives a service that was just started a second before the first attempt; one that was
      // already running is tried at once.
      g_wait(1000);
    }
  }
  QX_LOG("QLNNetMode", 2, 0, "%s: Checking communication to QLN Network Mode", fn);
  if (!initPipe(allow_pipe)) {
    if (vista) {
      QX_LOG("QLNNetMode", 2, 0, "%s: Failed to connect to the service. In Vista return false.", fn);
      return false;
    }
    // The service runs but no transport answered, so it is stopped and started again. This happens
    // once: a second failed round returns false instead of looping.
    if (!Stop_Service(VELL_SERVICE_NAME, kServiceWaitMs, kServiceChecks)) {
      QX_LOG("QLNNetMode", 2, 0, "%s: Failed to stop service. return false.", fn);
      return false;
    }
    if (!Start_Service(VELL_SERVICE_NAME, kServiceWaitMs, kServiceChecks)) {
      QX_LOG("QLNNetMode", 2, 0, "%s: Failed to run service. return false.", fn);
      return false;
    }
    g_wait(1000);
    QX_LOG("QLNNetMode", 2, 0, "%s: Checking communication to QLN Network Mode", fn);
    if (!initPipe(allow_pipe)) {
      QX_LOG("QLNNetMode", 2, 0, "%s: Failed to connect to the service. return false.", fn);
      return false;
    }
  }
  QX_LOG("QLNNetMode", 2, 0, "%s: Connection to QLN Network Mode is ok. return true.", fn);
  return true;
}

bool QLNNMComponent::checkCommunications() {
  static const char fn[] = "QLNNMComponent::checkCommunications";
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering", fn);
  // The pipe is allowed here, unlike in the test that follows the version check in
  // ShouldDownloadAndInstall.
  bool r = checkServiceCommunication(true);
  QX_LOG("QLNNetMode", 2, 0, "%s: Returning %d", fn, r ? 1 : 0);
  return r;
}

// The order matters: the request needs the open communicator and a service that still exists, so
// it goes out before Uninstall and ResetCommunicator. With send_request false only the message is
// left out; the rest still runs.
void QLNNMComponent::disconnect(bool send_request) {
  static const char fn[] = "QLNNMComponent::disconnect";
  QX_LOG("QLNNetMode", 2, 0, "%s: Entering", fn);
  CVellClient* c = dock();
  if (c) c->put_is_connected(0);
  if (send_request) {
    unsigned char rq[ZQ_DISCONNECT_RQ_SIZE] = {0};  // waitforreply 0: no reply wanted
    QX_LOG("activexMl", 2, 0, "%s: Sending Disconnect request", fn);
    // The flag is tested first, so send is not called without an established connection. A request
    // that cannot be sent is logged and the teardown goes on.
    if (!communication_established_ || !send(ZQ_GUI2D_DISCONNECT_RQ, rq, sizeof rq))
      QX_LOG("activexMl", 1, 0, "%s: [SEVERE] Failed to send {{ DISCONNECT_RQ }}", fn);
  }
  Uninstall();
  ResetCommunicator();
  // Set only after the removal step and the reset, so whoever reads the flag does not see the end
  // before these steps are over.
  if (c) c->put_finished(1);
  QX_LOG("activexMl", 2, 0, "%s: finished", fn);
  if (replace_proxy_on_connect_) RestoreProxy();
}
