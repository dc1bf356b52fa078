// The application launcher: starts native programs (by path, or by a
// Start-menu or desktop shortcut's name), Java and native programs
// delivered as signed packages, and web addresses in the host browser, on
// request of the portal page. Native programs and addresses run only when
// approved for the gateway's certificate name in the per-user trust store
// (service/trust/gw_trust.h); the user is asked otherwise.
//
// An approval names exactly what runs: the quoted program path, and after
// a blank the argument text when there is one, so the same program with
// other arguments is asked about again. The question shows that text.
//
// An address runs in the host browser, "the process's own executable":
// plat::module_file_name(), which a browser host whose pages run in a
// helper process sets to its browser program (plat::set_host_program), with
// the address as the one argument. An address that the command line would
// split or that starts with "-" is refused before the user is asked (a
// scrambled address by its clear text).
//
// Arguments may come scrambled: "__SECURE__ARGS__" followed by base64 of
// the scrambled bytes. The 6-character key is the REG_SZ
// "secure_args_key" under HKLM\SOFTWARE\Zorquin\Quillan (a value of
// another length is ignored); its default is kSecureArgsDefaultKey.
//
// Threads: the browser thread only (the tables are process-wide and
// unguarded). Log topic "activexMt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

inline constexpr const char* kSecureArgsMarker = "__SECURE__ARGS__";
inline constexpr const char* kSecureArgsKeyValue = "secure_args_key";
inline constexpr const char* kSecureArgsDefaultKey = "Qv3kLn";

class ApplicationLauncher {
 public:
  // `cn`: the gateway name approvals are kept under.
  explicit ApplicationLauncher(std::string cn = {});
  ~ApplicationLauncher();
  ApplicationLauncher(const ApplicationLauncher&) = delete;
  ApplicationLauncher& operator=(const ApplicationLauncher&) = delete;

  bool runByName(const std::string& name, const std::string& args, int app_type, const std::string& launch_cmd);
  bool isAvailable(const std::string& name, int app_type);
  bool runByURL(const std::string& url, bool secure_browser, const std::string& launch_cmd);
  // The quoted full path, or empty; *no_redirection set when it was found
  // only with file-system redirection off.
  std::string createExpandedAppName(const std::string& name, bool* no_redirection);
  static std::string getRealArgsFromSecureArgs(const std::string& args);

  // What an approval of `quoted_app` with `args` is stored as.
  static std::string approval_name(const std::string& quoted_app, const std::string& args);
  const std::map<std::string, std::string>& shortcuts() const { return shortcuts_; }

 private:
  bool launch(const std::string& name, std::string args, int app_type, const std::string& launch_cmd,
              bool approved);
  bool approve(const std::string& what, int is_url);
  std::string cn_;
  std::map<std::string, std::string> shortcuts_;  // lower-case name without ".lnk" -> path
};

int find_shortcut_loc(std::map<std::string, std::string>* table);
int r_find_shortcut_loc(const char* folder, std::map<std::string, std::string>* table);
int add_app_to_hash(const char* name, const char* path, std::map<std::string, std::string>* table);
void secure_args_make_table(const char* key, std::uint8_t* table, int size);
void secure_args_unscramble(const char* key, std::uint8_t* data, std::size_t length, int direction);
