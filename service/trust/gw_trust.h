// Gateway trust: the fingerprint words of a gateway's root certificate are
// remembered per certificate name (CN) in the registry, and the user is asked
// at the desktop when a gateway is met for the first time, presents another
// root, or is signed with a weak algorithm. The web control's build also
// approves applications and addresses per gateway.
//
// Trust store: the key "accepted_cn" below a registry-store place, one subkey
// per CN (gw_cn_key_path), with the values
//   "--Fingerprint--"  REG_SZ     the accepted root's words (under 256 chars)
//   "--MD5--"          REG_DWORD  1: accepted although the chain is weak
//   <application>      REG_SZ     "--OktoRun--" (or the text given): approved
//                                   for this gateway (per-user place only)
//
// Log topic "verify_CN". Questions go to the desktop (platform/desktop), and
// block the calling thread until they are answered.
//
// The web control's build (QUILLAN_BUILD_CONTROL, library svc_trust_control)
// has no clean_all_cns and adds app_reg_cmd.
#pragma once

#include <cstddef>

#include "platform/desktop/desktop.h"

// lookup_gw's registry places (not the registry store's place numbers):
// DAEMON_PLACE is the store's place 1,
//   HKLM\SYSTEM\CurrentControlSet\Services\ZQQuillan (the service's);
// GUI_PLACE is the store's place 0,
//   HKCU\Software\AppDataLow\Software\Zorquin\Quillan (the control's).
enum {
  DAEMON_PLACE = 0,
  GUI_PLACE = 1,
};

// Results in lookup_gw's out code (the reason codes of the control protocol);
// the registry store's codes 401 to 404 pass through.
enum {
  GW_TRUST_REFUSED = 302,       // the user said no, or could not be asked
  GW_TRUST_ACCEPTED = 303,
  GW_TRUST_NO_CN = 304,
  GW_TRUST_NO_FINGERPRINT = 305,
  GW_TRUST_CN_TOO_LONG = 306,
  GW_TRUST_FINGERPRINT_TOO_LONG = 307,
  GW_TRUST_UNKNOWN = 401,
  GW_TRUST_NO_MEMORY = 402,
};

// The TLS verification status of a chain signed with a weak algorithm.
constexpr int GW_WEAK_CHAIN_STATUS = 12345;

// Longest CN looked up, and the longest fingerprint text (a longer one could
// not be kept as "--Fingerprint--").
enum {
  GW_MAX_CN = 256,
  GW_MAX_FINGERPRINT = 255,
};

// Question purposes.
enum {
  GW_QUESTION_FIRST_CONTACT = 1,
  GW_QUESTION_FINGERPRINT_CHANGED = 2,
};

// Dialog resources and their controls.
enum {
  IDD_GW_FIRST_CONTACT = 102,
  IDD_GW_FINGERPRINT_CHANGED = 103,
  IDC_GW_OLD_FINGER = 1003,   // 103: saved fingerprint
  IDC_GW_APP_LABEL = 1004,    // 102: application label; 103: received fingerprint
  IDC_GW_PICTURE = 1006,
  IDC_GW_FINGER_LABEL = 1007,
  IDC_GW_NAME_LABEL = 1008,
  IDC_GW_NAME = 1501,
  IDC_GW_PROMPT = 1503,
  IDC_GW_QUESTION = 1504,
  IDC_GW_FINGER = 1505,
  IDC_GW_APP_NAME = 1506,
};

// What one question shows. Texts may be null.
struct gw_question {
  int purpose = 0;
  const char* prompt = nullptr;           // purpose 2: the whole question
  const char* cn = nullptr;
  const char* old_fingerprint = nullptr;  // purpose 2
  const char* fingerprint = nullptr;      // purpose 1: shown when given; 2: the new one
  const char* question = nullptr;
  const char* app_label = nullptr;
  const char* app_name = nullptr;
};

// Decides whether the gateway `cn` with root words `fingerprint` (or none) is
// trusted, and, with `application` (a program path, or an address when
// `is_url`), whether it may run for that gateway. Asks the user when needed
// and `may_ask`; `from_service` routes the question to the user's session.
// `module` and `module_path` (optional) name where the dialog's picture is.
// 1 accepted (code 303), 0 not (code: 302 to 307, or a registry store code).
int lookup_gw(const char* cn, const char* fingerprint, const char* application, int reg_place, int from_service,
              int* code, int may_ask, int verify_status, plat::HWND owner, void* module, const char* module_path,
              int is_url);

// Puts one question to the user: 1 Yes, 0 No (also when it cannot be shown).
// `weak` first shows the weak-signature warning.
int DisplayQuestion(const gw_question* question, int from_service, plat::HWND owner, void* module,
                    const char* module_path, int weak);

// The procedure of dialogs 102 and 103; the parameter of WM_INITDIALOG is a
// gw_dialog_param.
struct gw_dialog_param {
  const gw_question* question;
  const char* picture_folder;
};
plat::INT_PTR gw_question_dialog_proc(plat::HDLG dialog, unsigned message, plat::WPARAM wparam, plat::LPARAM lparam);

// The dialog resources 102 and 103.
const plat::dialog_template& gw_dialog_resource(int resource_id);

// The first active terminal-services session, or 0.
int getSessionId();

// The trust store's key of a CN, "accepted_cn\<cn>" (malloc'ed; null when
// memory ran out). A CN is one key name: a backslash in it is written "%5C"
// and a percent sign "%25", so no CN addresses another CN's key; other CNs
// are kept as they stand.
char* gw_cn_key_path(const char* cn);

#if !defined(QUILLAN_BUILD_CONTROL)
// Erases the service's trust store (HKLM\...\ZQQuillan\accepted_cn): 0, or
// -1 when it could not be erased.
int clean_all_cns();
#else
enum {
  APP_REG_QUERY = 0,
  APP_REG_SET = 1,
};
// Application approval in the per-user store: APP_REG_QUERY gives 1 when
// `application` is approved for `cn`; APP_REG_SET approves it with `value`
// (null: "--OktoRun--") and gives 1 when that was stored. 0 otherwise.
int app_reg_cmd(const char* application, const char* cn, int mode, const char* value);
#endif
