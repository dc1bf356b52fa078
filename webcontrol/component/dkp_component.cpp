/*
 * Manages a downloadable package that lives in its own folder under the temp directory: builds its
 * paths and download URL, unpacks and deletes it, and calls functions in its module. A .conf file
 * in that folder names the module, and the INI reader here turns it into member values. Loading
 * that configuration comes first: the install check and the initialisation both trigger it, while
 * running an action or sending the close notice just tests whether it has happened. Module calls
 * then combine the package folder, the configured module name and a function name.
 */
#include "webcontrol/component/dkp_component.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/file/fs.h"
#include "webcontrol/component/qlnam_component.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/dkutils/dk_utils.h"

namespace text = plat::text;

namespace {

constexpr char kTopic[] = "Component";
// Upper limit in bytes for a value returned by the INI lookup; it applies to fallbacks as well as
// to text from the file.
constexpr std::size_t kValueMax = 255;
constexpr char kSeparator[] = "&#&";

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  // A string of nothing but blanks ends here, so the search from the back below is sure to find a
  // character.
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Scans the text line by line, tracking the current section, and returns the first matching key;
// later duplicates are ignored. Section and key compare without regard to case. The fallback is
// used only when the key is absent: a key present with nothing after the equals sign gives an
// empty string. For example, the line PackageExe = "a.dll" under [Package] yields a.dll without
// the quotes.
std::string dkp_profile_string(const std::string& body, const char* section, const char* key, const char* fallback) {
  std::string current;
  std::size_t pos = 0;
  // With no newline left, end becomes body.size() and pos becomes one more, which ends the loop.
  // An empty body makes one pass over an empty line.
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = trim(body.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // A header without a closing bracket clears the current section, so the keys below it do not
      // get attributed to the previous section.
      current = close == std::string::npos ? std::string() : trim(line.substr(1, close - 1));
      continue;
    }
    if (!text::iequals(current, section)) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || !text::iequals(trim(line.substr(0, eq)), key)) continue;
    std::string value = trim(line.substr(eq + 1));
    // Quotes are removed only as a matching pair, and the size test keeps a value that is a single
    // quote character from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The cut comes after the quotes are removed, so they do not use up any of the 255 bytes.
    return value.substr(0, kValueMax);
  }
  return std::string(fallback ? fallback : "").substr(0, kValueMax);
}

IniConfigFileParser::IniConfigFileParser(const std::string& full_file_name) : ConfigFileParser(full_file_name) {
  QX_LOG(kTopic, 4, 0, "%s: Entering (full_file_name=%s)", "IniConfigFileParser::IniConfigFileParser",
         full_file_name.c_str());
}

// Returns false if a required key has no value, yet still goes through all the keys, so the log
// shows each one that is missing. A file that cannot be opened leaves the body empty and fails the
// same way, because PackageExe has an empty fallback.
bool IniConfigFileParser::ParseConfigFile() {
  static const char fn[] = "IniConfigFileParser::ParseConfigFile";
  QX_LOG(kTopic, 4, 0, "%s: Entering (m_FileName=%s)", fn, m_FileName.c_str());
  std::string body;
  if (std::FILE* f = plat::open_file_stream(m_FileName.c_str(), "rb")) {
    // The body stops growing at 1 MiB, which is 256 full reads of 4096 bytes; keys beyond that
    // point are not seen.
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && body.size() < (1u << 20)) body.append(buf, n);
    std::fclose(f);
  }
  bool ok = true;
  // Each entry ties a key to the member it fills. The missing text is a log format taking the
  // function name, and it may be null only for required keys, whose branch does not use it.
  struct Key {
    const char* name;
    const char* fallback;
    std::string* field;
    bool required;
    const char* missing;
  } keys[] = {{"RegisterCbFunc", "RegisterDockhostCallback", &register_, true, nullptr},
              {"PackageExe", "", &exe_, true, nullptr},
              {"PackageDepend", "", &depend_, false, "%s: No package depend"},
              {"PackageNotifyOnClose", "", &notify_, false, "%s: No PackageNotifyOnClose"}};
  for (const Key& k : keys) {
    std::string v = dkp_profile_string(body, "Package", k.name, k.fallback);
    if (!v.empty()) {
      *k.field = v;
      QX_LOG(kTopic, 4, 0, "%s: [%s] %s = %s", fn, "Package", k.name, v.c_str());
    } else if (k.required) {
      QX_LOG(kTopic, 4, 0, "%s: Error getting [%s] %s ", fn, "Package", k.name);
      ok = false;
    } else {
      QX_LOG(kTopic, 4, 0, k.missing, fn);
      // Clearing an absent optional key keeps a value from an earlier parse from surviving.
      k.field->clear();
    }
  }
  return ok;
}

DKPComponent::DKPComponent(const std::string& packageName, std::int32_t version, const std::string& compURL)
    : DVIComponent(version), m_CompURL(compURL) {
  QX_LOG(kTopic, 4, 0, "%s: Entering (packageName = %s, version=%d, compURL = %s)", "DKPComponent::DKPComponent",
         packageName.c_str(), static_cast<int>(version), compURL.c_str());
  // The packageName argument becomes the file name part, used for the folder, the .cab and the
  // .conf; m_PackageName is the fixed parent folder.
  m_PackageFileName = packageName;
  m_PackageName = "DOCKHOST";
}

DKPComponent::~DKPComponent() { QX_LOG(kTopic, 4, 0, "%s: Entering ", "DKPComponent::~DKPComponent"); }

bool DKPComponent::nameIsValid() const { return isSafeFileName(m_PackageFileName.c_str()); }

// Each version gets its own folder: file name abc with version 7 gives DOCKHOST\abc\7 under the
// temp directory. The remainder changes only large numbers, so 1000000000 becomes 1.
std::string DKPComponent::GetPackagePath() {
  std::int32_t v = m_Version % 999999999;
  std::string rp = GetTempDir() + "\\" + m_PackageName + "\\" + m_PackageFileName + "\\" + std::to_string(v);
  QX_LOG(kTopic, 4, 0, "%s: rp=%s ", "DKPComponent::GetPackagePath", rp.c_str());
  return rp;
}

std::string DKPComponent::GetPackageShortFilename() {
  QX_LOG(kTopic, 4, 0, "%s: Returning %s.cab", "DKPComponent::GetPackageShortFilename", m_PackageFileName.c_str());
  return m_PackageFileName + ".cab";
}

std::string DKPComponent::GetPackageURL() {
  std::string url = m_CompURL + "//" + GetPackageShortFilename();
  QX_LOG(kTopic, 4, 0, "%s: Package download url %s", "DKPComponent::GetPackageURL", url.c_str());
  return url;
}

std::string DKPComponent::GetPackageLocalFilename() {
  std::string rfn = GetPackagePath() + "\\" + GetPackageShortFilename();
  QX_LOG(kTopic, 4, 0, "%s: rfn=%s ", "DKPComponent::GetPackageLocalFilename", rfn.c_str());
  return rfn;
}

std::string DKPComponent::GetPackageExe() {
  std::string rpe = GetPackagePath() + "\\" + m_PackageExe;
  QX_LOG(kTopic, 4, 0, "%s: rpe=%s ", "DKPComponent::GetPackageExe", rpe.c_str());
  return rpe;
}

// Succeeds at most once and then answers from the flag. Members are assigned only after both the
// parse and the file name check pass, so a failed attempt leaves them untouched and the next call
// tries again, for instance after the package has been unpacked.
bool DKPComponent::initConfig() {
  static const char fn[] = "DKPComponent::initConfig";
  if (m_ConfigInited) return true;
  std::string file = GetPackagePath() + "\\" + m_PackageFileName + ".conf";
  if (!IsFileExists(file.c_str(), nullptr)) {
    QX_LOG(kTopic, 4, 0, "Config file or not found");
    return false;
  }
  QX_LOG(kTopic, 4, 0, "%s: Creating ConfigParser", fn);
  auto parser = std::make_unique<IniConfigFileParser>(file);
  if (!parser->ParseConfigFile()) {
    QX_LOG(kTopic, 4, 0, "%s: Config failed to init", fn);
    return false;
  }
  // The module must be a file of the package folder.
  if (!isSafeFileName(parser->getPackageExe().c_str())) {
    QX_LOG(kTopic, 1, 0, "%s: PackageExe %s is not a file name of the package folder", fn,
           parser->getPackageExe().c_str());
    return false;
  }
  m_PackageExe = parser->getPackageExe();
  m_RegisterCbFunc = parser->getRegisterCbFunc();
  m_PackageDepend = parser->getPackageDepend();
  m_PackageNotifyOnClose = parser->getPackageNotifyOnClose();
  m_ConfigInited = true;
  QX_LOG(kTopic, 4, 0, "%s: Config inited (m_RegisterCbFunc=%s, m_PackageExe=%s)", fn, m_RegisterCbFunc.c_str(),
         m_PackageExe.c_str());
  return true;
}

// An unreadable configuration counts as not installed, since the .conf is looked for in this
// version's package folder. When the local version is good, the dependency is handled here, and a
// failure there is logged without changing the answer.
bool DKPComponent::ShouldDownloadAndInstall() {
  static const char fn[] = "DKPComponent::ShouldDownloadAndInstall";
  if (!initConfig()) {
    QX_LOG(kTopic, 4, 0, "%s: Failed to Init Config - Returning true", fn);
    return true;
  }
  if (isLocalVersionOK(true)) {
    if (!doInstallationDependency()) QX_LOG(kTopic, 4, 0, "Failed to handle precedence operations");
    QX_LOG(kTopic, 4, 0, "%s: Returning false", fn);
    return false;
  }
  QX_LOG(kTopic, 4, 0, "%s: Returning true", fn);
  return true;
}

// Returns a newly allocated component, or null when nothing has to be installed first. The
// dependency name is compared exactly, including case.
DVIComponent* DKPComponent::getInstallationDependency() {
  static const char fn[] = "DKPComponent::getInstallationDependency";
  if (m_PackageDepend.empty()) {
    QX_LOG(kTopic, 4, 0, "%s: No Package dependency", fn);
    return nullptr;
  }
  if (m_PackageDepend == "QLNAM") {
    ClientDirector* director = vell_director();
    CVellClient* control = GetDockHost();
    if (!director || !control) {
      QX_LOG(kTopic, 4, 0, "%s: Can not access Clientdirector", fn);
      return nullptr;
    }
    std::uint32_t selected = 0, qln = 0, qlnac = 0, used = 0;
    control->get_selected_client(&selected);
    control->get_qln_version_to_install(&qln);
    control->get_qlnac_version_to_install(&qlnac);
    if (director->selectClient(selected, qln, qlnac) != 0) QX_LOG(kTopic, 4, 0, "%s: Failed to select client mode", fn);
    // Read after selectClient, so that the value reflects the selection just made; a failed
    // selection is logged and the value is still checked.
    control->get_used_client(&used);
    if (used == 4) {
      QX_LOG(kTopic, 4, 0, "%s: Returning BB component", fn);
      return new QLNAMComponent(static_cast<std::int32_t>(qlnac));
    }
  }
  QX_LOG(kTopic, 4, 0, "%s: Returning NULL", fn);
  return nullptr;
}

bool DKPComponent::Install() {
  static const char fn[] = "DKPComponent::Install";
  std::string local = GetPackageLocalFilename(), dir = GetPackagePath();
  QX_LOG(kTopic, 4, 0, "%s:ExtractAllPackageFiles(GetPackageLocalFilename=%s, GetPackagePath=%s)", fn, local.c_str(),
         dir.c_str());
  // The archive sits inside the folder it is unpacked into, so it is deleted only after the
  // extraction.
  if (!ExtractAllPackageFiles(local.c_str(), dir.c_str())) QX_LOG(kTopic, 2, 0, "%s: ExtractAllPackageFiles failed", fn);
  QX_LOG(kTopic, 4, 0, "%s:deleteFile(GetPackageLocalFilename=%s)", fn, local.c_str());
  if (!deleteFile(local.c_str())) QX_LOG(kTopic, 2, 0, "%s: deleteFile failed", fn);
  return true;
}

bool DKPComponent::Uninstall() {
  static const char fn[] = "DKPComponent::Uninstall";
  QX_LOG(kTopic, 4, 0, "%s: Entering", fn);
  // The name is checked first because it is part of the path: if it is not valid, the short
  // circuit keeps deleteDir from running.
  if (!nameIsValid() || !deleteDir(GetPackagePath().c_str())) QX_LOG(kTopic, 2, 0, "%s: Delete Directory failed ", fn);
  return true;
}

std::int32_t DKPComponent::initComponenet() {
  QX_LOG(kTopic, 4, 0, "%s: Entering", "DKPComponent::initComponent");
  if (!initConfig()) return -1;
  return registerDockhostCb();
}

// Uses m_PackageExe, which initConfig fills, so the configuration has to be loaded before this
// call.
std::int32_t DKPComponent::registerDockhostCb() {
  return callDllFunction(GetPackagePath().c_str(), m_PackageExe.c_str(), "RegisterDockhostCallback",
                         reinterpret_cast<void*>(&DockhostCallback));
}

// Splits args at each separator and passes the pieces to the module function named by action_id.
// Thus a&#&b gives two arguments, a&#& gives a and an empty one, and an empty string gives one
// empty argument. Returns -1 without calling the module if there are too many pieces or the
// configuration is not loaded.
std::int32_t DKPComponent::runAction(const std::string& action_id, const std::string& args) {
  static const char fn[] = "DKPComponent::runAction";
  // The arguments may carry credentials: only their size is logged.
  QX_LOG(kTopic, 4, 0, "%s: Entering (action_id=%s, args=<%d bytes>)", fn, action_id.c_str(),
         static_cast<int>(args.size()));
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = args.find(kSeparator, pos);
    if (sep == std::string::npos) {
      pieces.push_back(args.substr(pos));
      break;
    }
    pieces.push_back(args.substr(pos, sep - pos));
    pos = sep + std::strlen(kSeparator);
    // Stops as soon as the limit is exceeded, so a long input is not split to its end before being
    // refused.
    if (pieces.size() > static_cast<std::size_t>(kDkpMaxArguments)) break;
  }
  if (pieces.size() > static_cast<std::size_t>(kDkpMaxArguments)) {
    QX_LOG(kTopic, 1, 0, "%s: more than %d arguments, action not run", fn, kDkpMaxArguments);
    return -1;
  }
  std::vector<char*> argv;
  // These pointers refer to the buffers inside pieces, so they are taken once the vector is
  // complete; adding a piece later could move the strings. They stay valid until this method
  // returns.
  for (std::string& p : pieces) argv.push_back(p.data());
  QX_LOG(kTopic, 4, 0, "%s: Parsed %d arguments", fn, static_cast<int>(argv.size()));
  QX_LOG(kTopic, 4, 0, "%s: Calling dll function (module=%s)", fn, GetPackageExe().c_str());
  int r = -1;
  if (m_ConfigInited)
    r = callDllFunctionArgs(GetPackagePath().c_str(), m_PackageExe.c_str(), action_id.c_str(), argv.data(),
                            static_cast<int>(argv.size()));
  QX_LOG(kTopic, 4, 0, "%s: ret=%d", fn, r);
  return r;
}

// The order matters: the notice needs the module's code, so it precedes freeDll, and the folder is
// removed last because Windows normally refuses to delete the file of a loaded module.
bool DKPComponent::Unload(bool remove) {
  static const char fn[] = "DKPComponent::Unload";
  QX_LOG(kTopic, 4, 0, "%s: Entering", fn);
  if (m_ConfigInited && !m_PackageNotifyOnClose.empty()) {
    QX_LOG(kTopic, 4, 0, "%s: Notifying package we're closing", fn);
    callDllFunctionArgs(GetPackagePath().c_str(), m_PackageExe.c_str(), m_PackageNotifyOnClose.c_str(), nullptr, 0);
  }
  if (!m_PackageExe.empty()) freeDll(GetPackagePath().c_str(), m_PackageExe.c_str());
  if (remove) Uninstall();
  return true;
}
