/*
 * Installs the workspace program and turns page actions into process starts or files in the
 * package folder. Installation follows the DVIComponent sequence, with the application client as a
 * dependency when the control reports client 4. For a start, runAction asks the virtual
 * getPkgExecCmd for the command line, which gathers the client's folder and the gateway's address
 * and hands them to command_of. Most settings are read from the dock host at the time of the call,
 * so results follow its current state.
 */
#include "webcontrol/component/kiln_component.h"

#include <cstring>
#include <memory>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/clipboard/clipboard.h"
#include "platform/error/error.h"
#include "platform/sock/sock.h"
#include "webcontrol/component/qlnam_component.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/dkutils/dk_utils.h"

namespace {

constexpr char kTopic[] = "Component";

// Without a dock host the answer is 0, which callers treat like any client other than 4.
std::uint32_t used_client() {
  std::uint32_t used = 0;
  if (CVellClient* c = GetDockHost()) c->get_used_client(&used);
  return used;
}

std::uint32_t application_version() {
  std::uint32_t v = 0;
  if (CVellClient* c = GetDockHost()) c->get_qlnac_version_to_install(&v);
  return v;
}

// Puts the quotes around the value alone: "/config=" and BB give /config="BB". Nothing is escaped,
// so the value must not contain a quote itself.
std::string quoted_option(const char* option, const char* value) {
  return std::string(option) + "\"" + value + "\"";
}

// Whatever the user copied (a password, say) does not stay on the
// clipboard while the workspace runs. A failure changes nothing else.
void empty_clipboard(const char* fn) {
  // The clipboard must be opened before it can be emptied. If opening fails there is nothing to
  // close, hence the early return.
  if (!plat::open_clipboard(nullptr)) {
    QX_LOG(kTopic, 4, 0, "%s: OpenClipboard - failed", fn);
    QX_LOG(kTopic, 4, 0, "%s: OpenClipboard failed, error is %d", fn, static_cast<int>(plat::last_error()));
    return;
  }
  QX_LOG(kTopic, 4, 0, "%s: OpenClipboard - succeeded", fn);
  if (!plat::empty_clipboard()) {
    QX_LOG(kTopic, 4, 0, "%s: empty clipboard - failed", fn);
    QX_LOG(kTopic, 4, 0, "%s: empty clipboard - failed with error is %d", fn, static_cast<int>(plat::last_error()));
  } else {
    QX_LOG(kTopic, 4, 0, "%s: empty clipboard - succeeded", fn);
  }
  // Reached after a failed emptying too, since a clipboard left open would stay blocked for other
  // programs.
  if (!plat::close_clipboard()) QX_LOG(kTopic, 4, 0, "%s: fail to CloseClipboard", fn);
}

}  // namespace

KilnComponent::KilnComponent(std::int32_t version) : KilnComponent(version, "KilnComponent::KilnComponent") {
  m_PackageFileName = "kiln.cab";
  m_PackageName = "Kiln";
}

// Shared by both package classes so that the log names the class being built. It leaves
// m_PackageFileName and m_PackageName empty; the calling constructor must fill them, because paths
// and URLs are composed from them.
KilnComponent::KilnComponent(std::int32_t version, const char* log_name) : DVIComponent(version) {
  QX_LOG(kTopic, 4, 0, "%s: Entering (version=%d)", log_name, static_cast<int>(version));
}

FFKilnComponent::FFKilnComponent(std::int32_t version) : KilnComponent(version, "FFKilnComponent::FFKilnComponent") {
  m_PackageFileName = "ffkiln.cab";
  m_PackageName = "FFKiln";
}

std::string KilnComponent::GetPackagePath() { return GetTempDir() + "\\" + m_PackageName; }
// Nested below the Kiln folder, and since the other path methods call the virtual GetPackagePath,
// the cabinet, program and images of this class follow it there.
std::string FFKilnComponent::GetPackagePath() { return GetTempDir() + "\\Kiln\\" + m_PackageName; }

std::string KilnComponent::GetPackageURL() {
  CVellClient* c = GetDockHost();
  // No separator is inserted, so the base URL has to end with its own slash.
  std::string url = (c ? c->getDockHostBaseURL() : std::string()) + m_PackageFileName;
  QX_LOG(kTopic, 4, 0, "%s: Package download url %s", "KilnComponent::GetPackageURL", url.c_str());
  return url;
}

std::string KilnComponent::GetPackageShortFilename() {
  QX_LOG(kTopic, 4, 0, "%s: Returning %s", "KilnComponent::GetPackageShortFilename", m_PackageFileName.c_str());
  return m_PackageFileName;
}

std::string KilnComponent::GetPackageLocalFilename() {
  std::string rfn = GetPackagePath() + "\\" + GetPackageShortFilename();
  QX_LOG(kTopic, 4, 0, "%s: rfn=%s ", "KilnComponent::GetPackageLocalFilename", rfn.c_str());
  return rfn;
}

std::string KilnComponent::GetPackageExe() {
  std::string rpe = GetPackagePath() + "\\ZQKiln.exe";
  QX_LOG(kTopic, 4, 0, "%s: rpe=%s ", "KilnComponent::GetPackageExe", rpe.c_str());
  return rpe;
}

// Returns a new object that the caller must free; doInstallationDependency does so. Null means no
// dependency, which also covers a missing director or control.
DVIComponent* KilnComponent::getInstallationDependency() {
  static const char fn[] = "KilnComponent::getInstallationDependency";
  ClientDirector* director = vell_director();
  CVellClient* control = GetDockHost();
  if (!director || !control) {
    QX_LOG(kTopic, 4, 0, "%s: Can not access Clientdirector", fn);
    return nullptr;
  }
  std::uint32_t selected = 0, qln = 0, qlnac = 0;
  control->get_selected_client(&selected);
  control->get_qln_version_to_install(&qln);
  control->get_qlnac_version_to_install(&qlnac);
  // The selection has to come before used_client is read below, as that value decides whether the
  // application client is needed. A failed selection is logged and the value then held by the
  // control is used.
  if (director->selectClient(selected, qln, qlnac) != 0) QX_LOG(kTopic, 4, 0, "%s: Failed to select client mode", fn);
  if (used_client() == 4) {
    QX_LOG(kTopic, 4, 0, "%s: Returning BB component", fn);
    return new QLNAMComponent(static_cast<std::int32_t>(qlnac));
  }
  QX_LOG(kTopic, 4, 0, "%s: Returning NULL", fn);
  return nullptr;
}

// Has a side effect: when the local copy is good, the dependency is installed or updated from
// here, because DviPackage then skips InstallIfNotInstalled. A dependency failure does not change
// the answer, which concerns this package alone.
bool KilnComponent::ShouldDownloadAndInstall() {
  static const char fn[] = "KilnComponent::ShouldDownloadAndInstall";
  bool ok = isLocalVersionOK(true);
  if (ok) {
    if (!doInstallationDependency()) QX_LOG(kTopic, 4, 0, "Failed to handle precedence operations");
    QX_LOG(kTopic, 4, 0, "%s: Returning false", fn);
  } else {
    QX_LOG(kTopic, 4, 0, "%s: Returning true", fn);
  }
  return !ok;
}

bool KilnComponent::Install() {
  static const char fn[] = "KilnComponent::Install";
  std::string local = GetPackageLocalFilename(), dir = GetPackagePath();
  QX_LOG(kTopic, 4, 0, "%s:ExtractAllPackageFiles(GetPackageLocalFilename=%s, GetPackagePath=%s)", fn, local.c_str(),
         dir.c_str());
  ExtractAllPackageFiles(local.c_str(), dir.c_str());
  QX_LOG(kTopic, 4, 0, "%s:deleteFile(GetPackageLocalFilename=%s)", fn, local.c_str());
  // The cabinet is the source of the extraction above, so it can be removed no earlier than here.
  deleteFile(local.c_str());
  // The images are optional: the results are not looked at, and a portal without them still gives
  // a successful install.
  getPortalImage("ZQKiln.jpg");
  getPortalImage("StartDialog.jpg");
  QX_LOG(kTopic, 4, 0, "%s: Returning true", fn);
  return true;
}

// Derives the names from the image name: "ZQKiln.jpg" is fetched as ZQKiln.cab, stored as
// ZQKiln.jpg.tmp in the package folder and unpacked to ZQKiln.jpg. The temporary cabinet is
// deleted whether or not the image could be extracted.
bool KilnComponent::getPortalImage(const char* name) {
  static const char fn[] = "KilnComponent::getPortalImage";
  QX_LOG(kTopic, 4, 0, "%s: Getting image %s", fn, name);
  std::string base = name;
  base = base.substr(0, base.rfind('.'));
  CVellClient* c = GetDockHost();
  std::string url = (c ? c->getDockHostBaseURL() : std::string()) + base + ".cab";
  QX_LOG(kTopic, 4, 0, "%s: url=%s", fn, url.c_str());
  std::string dir = GetPackagePath();
  std::string temp = dir + "\\" + name + ".tmp";
  if (!downloadFile(url.c_str(), dir.c_str(), temp.c_str())) {
    QX_LOG(kTopic, 4, 0, "%s: Failed to download %s", fn, url.c_str());
    return false;
  }
  // The image is taken only from a cabinet whose signature verifies.
  bool ok = ExtractPackageFile(temp.c_str(), name, dir.c_str(), name);
  deleteFile(temp.c_str());
  QX_LOG(kTopic, 4, 0, ok ? "%s: Image %s placed" : "%s: Image %s not placed (its cabinet did not verify)", fn, name);
  return ok;
}

bool KilnComponent::Uninstall() {
  QX_LOG(kTopic, 4, 0, "%s: Returning true ", "KilnComponent::Uninstall");
  return true;
}

std::string KilnComponent::gateway_address(const char* fn) {
  CVellClient* c = GetDockHost();
  std::string host = c ? c->gethostName() : std::string();
  // The portal host may carry its port; the address is the host's.
  std::string name = host.substr(0, host.find(':'));
  // An empty name skips the lookup, and the method then returns an empty string. A name that does
  // not resolve is returned as it is, leaving the started client to resolve it.
  hostent* h = name.empty() ? nullptr : plat::sock::gethostbyname(name.c_str());
  if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
    QX_LOG(kTopic, 4, 0, "%s: host_addr=null ", fn);
    return name;
  }
  // Read as unsigned bytes because a signed char would print 200 as -56. The bytes are in network
  // order, so the first one is the leftmost number.
  const auto* a = reinterpret_cast<const unsigned char*>(h->h_addr_list[0]);
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Builds two strings side by side, the real command and a copy for the log. argument_part must
// match the argument's position in parts, or its text would reach the log. Empty parts still add
// their blank, so a command with two unused parts ends in two blanks.
std::string KilnComponent::command_of(const char* fn, const std::string parts[4], int argument_part) {
  std::string command = GetPackageExe(), shown = command;
  for (int i = 0; i < 4; ++i) {
    command += " " + parts[i];
    // The page's argument may carry credentials: the log shows its size.
    shown += " " + (i == argument_part ? "<" + std::to_string(parts[i].size()) + " bytes>" : parts[i]);
  }
  QX_LOG(kTopic, 4, 0, "%s: rc=%s ", fn, shown.c_str());
  return command;
}

// Client 4 gets the BB configuration plus two environment options, which moves the page's argument
// from part 1 to part 3; the index given to command_of changes with it.
std::string KilnComponent::getPkgExecCmd(const std::string& argument) {
  static const char fn[] = "KilnComponent::getPkgExecCmd";
  QX_LOG(kTopic, 4, 0, "%s: Entering ", fn);
  std::string gw = gateway_address(fn);
  if (used_client() != 4) {
    QX_LOG(kTopic, 4, 0, "%s: usedClient != QLNAM", fn);
    const std::string parts[4] = {quoted_option("/config=", "NonBB"), argument, "", ""};
    return command_of(fn, parts, 1);
  }
  QX_LOG(kTopic, 4, 0, "%s: usedClient == QLNAM", fn);
  // Built just to learn the client's folder, so the path stays defined in one place; nothing is
  // installed by this.
  QLNAMComponent client(static_cast<std::int32_t>(application_version()));
  const std::string parts[4] = {quoted_option("/config=", "BB"), "/env=\"NASK_DIR=" + client.GetPackagePath() + "\"",
                                "/env=\"NASK_LIST=-gw " + gw + " -kiln\"", argument};
  return command_of(fn, parts, 3);
}

// Does not look at the client in use: the configuration is NonBB in each case, yet the client's
// folder and gateway options are passed along.
std::string FFKilnComponent::getPkgExecCmd(const std::string& argument) {
  static const char fn[] = "FFKilnComponent::getPkgExecCmd";
  QX_LOG(kTopic, 4, 0, "%s: Entering ", fn);
  std::string gw = gateway_address(fn);
  QLNAMComponent client(static_cast<std::int32_t>(application_version()));
  const std::string parts[4] = {quoted_option("/config=", "NonBB"),
                                "/env=\"NASK_DIR=" + client.GetPackagePath() + "\"",
                                "/env=\"NASK_LIST=-gw " + gw + " -kiln\"", argument};
  return command_of(fn, parts, 3);
}

// Returns 0 on success and -1 otherwise, including for an unknown action id, which falls through
// to the default with ok still false.
std::int32_t KilnComponent::runAction(std::int32_t action_id, const std::string& args) {
  static const char fn[] = "KilnComponent::runAction";
  // The arguments may carry credentials: only their size is logged.
  QX_LOG(kTopic, 4, 0, "%s: Entering (action_id=%d, args=<%d bytes>)", fn, static_cast<int>(action_id),
         static_cast<int>(args.size()));
  std::int32_t result = -1;
  bool ok = false;
  empty_clipboard(fn);
  switch (action_id) {
    case 1:
      QX_LOG(kTopic, 4, 0, "%s: runExeStart", fn);
      // The virtual call gives FFKilnComponent its own command line here, whereas action 2 passes
      // the page's arguments straight after the program.
      ok = RunProcess(getPkgExecCmd(args).c_str(), false, nullptr) == 0;
      if (!ok) QX_LOG(kTopic, 4, 0, "%s: Failed to run Start Execution command", fn);
      break;
    case 2:
      QX_LOG(kTopic, 4, 0, "%s: runCmd", fn);
      ok = RunProcess((GetPackageExe() + " " + args).c_str(), true, nullptr) == 0;
      if (!ok) QX_LOG(kTopic, 4, 0, "%s: Failed to run command <%d bytes>", fn, static_cast<int>(args.size()));
      break;
    case 3:
    // Both actions write the page's text to a fixed name in the package folder, so the page
    // chooses the content but not the file: 3 gives ZQKiln.xml and 5 gives cmdline.txt.
    case 5: {
      QX_LOG(kTopic, 4, 0, action_id == 3 ? "%s: setXmlFile" : "%s: createCmdFile", fn);
      std::string file = GetPackagePath() + (action_id == 3 ? "\\ZQKiln.xml" : "\\cmdline.txt");
      QX_LOG(kTopic, 4, 0, "%s: bufLen=%d", fn, static_cast<int>(args.size() + 2));
      ok = writeDataIntoFile(file.c_str(), args.c_str());
      if (!ok)
        QX_LOG(kTopic, 4, 0, action_id == 3 ? "%s: Failed to setXmlFile" : "%s: Failed to create command line file", fn);
      break;
    }
    case 4:
      QX_LOG(kTopic, 4, 0, "%s: dwnldFile is not supported anymore", fn);
      // Reports success without downloading, so a page that still sends action 4 gets 0 and not an
      // error.
      ok = true;
      break;
    default:
      break;
  }
  if (ok) result = 0;
  QX_LOG(kTopic, 4, 0, "%s: ret=%d", fn, static_cast<int>(result));
  return result;
}
