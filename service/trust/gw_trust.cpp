/*
 * Decides whether a gateway, and optionally an application to run for it, is accepted, by
 * comparing what the caller presents with earlier approvals in a registry store and asking the
 * user about the rest. lookup_gw fills one GwLookup and passes it through phases in a fixed order:
 * argument checks, fingerprint, application, question, storing. A phase that fails ends the lookup
 * with 0 and a reason code. Questions go through DisplayQuestion, which uses either a session
 * message or a dialog built from the templates below. Depending on the build, further functions
 * erase the service's store or manage application approvals without asking.
 */
#include "service/trust/gw_trust.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "foundation/os/yxos.h"

using namespace plat;

namespace {

const char kTopic[] = "verify_CN";
const char kTrustRoot[] = "accepted_cn";
const char kFingerprintValue[] = "--Fingerprint--";
const char kMd5Value[] = "--MD5--";
const char kOkToRun[] = "--OktoRun--";

// Registry-store places.
const int kStoreGui = 0;
const int kStoreDaemon = 1;

const char kFirstContactPrompt[] = "You have reached Quillan gateway:";
const char kFirstContactQuestion[] =
    "You are about to open a secure channel to this gateway which is not your original gateway. Please press "
    "'Yes' to continue, or 'No' to cancel the action";
const char kAppLabel[] = "and run application:";
const char kChangedText[] =
    "Gateway's Fingerprint has changed. Press 'Yes' to update the fingerprint after verifying it with your "
    "administrator, or 'No' to cancel connection";
const char kUrlPrompt[] = "Are you sure you want to run the following url?";
const char kAppPrompt[] = "Are you sure you want to run the following application?";
const char kAppQuestion[] = "If you were not expecting this application to run press \"No\".";
const char kWeakWarning[] =
    "\nThe server presented a certificate that uses a security method vulnerable to forgeries.\nThe authenticity "
    "of this server cannot be guaranteed.\nYou are advised to contact your system administrator before continuing";
const char kInternalError[] = "Please Push \"NO\". Internal Error.";

// The question to a session waits this long for the user.
const DWORD kSessionTimeoutSeconds = 60;
// The longest text of a question sent to a session.
const size_t kSessionTextMax = 1024;
// What a module path ends with beyond its folder.
const size_t kModuleNameLength = 13;

// Passing a null pointer to a %s format is undefined, so optional texts go through here before
// they are printed.
const char* shown(const char* s) { return s ? s : "(null)"; }

// The desktop's questions and answers go to the log under the topic "desktop".
void log_desktop(int rarity, int err, const char* text) { QX_LOG("desktop", rarity, err, "%s", text); }

// The keys held by a CPath come from malloc and must go back through free, not delete. The holder
// also releases them on each early return.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CPath = std::unique_ptr<char, FreeDeleter>;

// Value names of the store itself, which no application may take.
bool is_store_value(const char* name) {
  // Registry value names ignore case, so this comparison does too. Otherwise an application named
  // "--fingerprint--" could overwrite the accepted words when both are kept in the per-user place.
  return strcasecmp(name, kFingerprintValue) == 0 || strcasecmp(name, kMd5Value) == 0;
}

// Whether the CN key of the per-user place holds a text value `name`.
bool app_value_present(const char* key, const char* name) {
  char buf[1024];
  DWORD size = sizeof buf;
  // Only the presence of the value counts: its text is not compared with kOkToRun, because
  // app_reg_cmd may store another one. A read that fails for whatever reason counts as not
  // approved.
  return VoskDbGetString(kStoreGui, key, name, &size, buf) == VOSK_DB_OK;
}

}  // namespace

char* gw_cn_key_path(const char* cn) {
  if (!cn) cn = "";
  // Worst case, with each character escaped to three: sizeof kTrustRoot is 12 with its terminator,
  // and the last 1 is for the backslash. For the CN "a\b" that is 12 + 9 + 1 = 22 bytes, of which
  // 18 are used.
  size_t n = sizeof kTrustRoot + 3 * std::strlen(cn) + 1;
  char* path = static_cast<char*>(std::malloc(n));
  if (!path) return nullptr;
  char* out = path + (sizeof kTrustRoot - 1);
  std::memcpy(path, kTrustRoot, sizeof kTrustRoot - 1);
  *out++ = '\\';
  for (const char* c = cn; *c; ++c) {
    // The percent sign is escaped too, or two CNs could share a key: "a\b" becomes "a%5Cb", while
    // a CN that already reads "a%5Cb" becomes "a%255Cb".
    if (*c == '\\' || *c == '%') {
      // The 4 covers three characters and a terminator; out moves by 3 only, so whatever is
      // written next replaces the terminator.
      std::snprintf(out, 4, "%%%02X", static_cast<unsigned char>(*c));
      out += 3;
    } else {
      *out++ = *c;
    }
  }
  *out = '\0';
  return path;
}

namespace {

const char kLookupFn[] = "lookup_gw";

// One decision of lookup_gw: its arguments and what the phases found.
struct GwLookup {
  // The pointers are borrowed from the caller of lookup_gw and are not copied; only the key below
  // is owned here.
  const char* cn = nullptr;
  const char* fingerprint = nullptr;  // null when none (or an empty one) was given
  const char* application = nullptr;  // null when none (or an empty one) was given
  int from_service = 0;
  int may_ask = 0;
  int verify_status = 0;
  HWND owner = nullptr;
  void* module = nullptr;
  const char* module_path = nullptr;
  int is_url = 0;
  // Not null while the phases run: lookup_gw puts a local variable here when the caller wants no
  // code, so they write to it without a test.
  int* code = nullptr;

  bool weak = false;
  // Where the fingerprint and the weak-chain flag are kept. Application approvals ignore it and
  // use kStoreGui.
  int place = kStoreDaemon;
  CPath key;
  bool settled = false;      // the stored fingerprint counts (not weak, or weak approved before)
  bool found = false;        // a stored fingerprint counted and now matches
  bool app_pending = false;  // the application must be asked about
};

// The one failure path of a store write: a failed write makes the decision
// no, with the store's code.
enum class Stored { fingerprint, application };
// The phases return false as soon as this does, so the store's code set here is the one the caller
// of lookup_gw receives.
bool store_ok(GwLookup& l, int rc, Stored what) {
  if (rc == VOSK_DB_OK) return true;
  if (what == Stored::fingerprint)
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to add Gateway Fingerprint to the registry", kLookupFn);
  else
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to add the given application to the registry", kLookupFn);
  *l.code = rc;
  return false;
}

// The two numberings run opposite ways: DAEMON_PLACE is 0 but means store place 1, and GUI_PLACE
// is 1 but means store place 0. Using reg_place directly as a store place would swap the two
// stores. An unknown value falls back to the service's place.
int store_place(int reg_place) {
  if (reg_place == DAEMON_PLACE) {
    QX_LOG(kTopic, 2, 0, "%s: Entered, reg_place is DAEMON_PLACE", kLookupFn);
    return kStoreDaemon;
  }
  if (reg_place == GUI_PLACE) {
    QX_LOG(kTopic, 2, 0, "%s: Entered, reg_place is GUI_PLACE", kLookupFn);
    return kStoreGui;
  }
  QX_LOG(kTopic, 2, 0, "%s: Entered, reg_place is DAEMON_PLACE(default)", kLookupFn);
  return kStoreDaemon;
}

// The checks of the arguments, in order; each failure ends the lookup.
bool check_arguments(GwLookup& l) {
  const char* fn = kLookupFn;
  if (!l.cn || !*l.cn) {
    QX_LOG(kTopic, 0, 0, "%s: cn is %s. Failed to look up CN. Exiting", fn, l.cn ? "empty" : "not provided");
    *l.code = GW_TRUST_NO_CN;
    return false;
  }
  if (std::strlen(l.cn) > GW_MAX_CN) {
    QX_LOG(kTopic, 0, 0, "%s: cn of %zu characters is too long", fn, std::strlen(l.cn));
    *l.code = GW_TRUST_CN_TOO_LONG;
    return false;
  }
  // Built only after the length check, so the CN has at most 256 characters and the buffer at most
  // 12 + 768 + 1 = 781 bytes. The later phases rely on this key being set.
  l.key.reset(gw_cn_key_path(l.cn));
  if (!l.key) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to allocate memory for the CN key", fn);
    *l.code = GW_TRUST_NO_MEMORY;
    return false;
  }
  if (!l.fingerprint && !l.application) {
    QX_LOG(kTopic, 0, 0, "%s: no fingerprint and no application given", fn);
    *l.code = GW_TRUST_NO_FINGERPRINT;
    return false;
  }
  // A longer text could not be kept as the stored fingerprint, and would be
  // taken as changed on every connection.
  if (l.fingerprint && std::strlen(l.fingerprint) > GW_MAX_FINGERPRINT) {
    QX_LOG(kTopic, 0, 0, "%s: fingerprint of %zu characters is too long", fn, std::strlen(l.fingerprint));
    *l.code = GW_TRUST_FINGERPRINT_TOO_LONG;
    return false;
  }
  // This refusal sets no code of its own, so the caller sees the GW_TRUST_UNKNOWN that lookup_gw
  // wrote at the start.
  if (l.application && is_store_value(l.application)) {
    QX_LOG(kTopic, 0, 0, "%s: application name %s is refused", fn, l.application);
    return false;
  }
  return true;
}

// A stored fingerprint that differs from the given one: the user confirms
// the change, which is then stored.
bool confirm_changed_fingerprint(GwLookup& l, const char* stored) {
  const char* fn = kLookupFn;
  QX_LOG(kTopic, 0, 0, "%s: Fingerprints DO NOT match, given (%s), stored (%s)", fn, l.fingerprint, stored);
  gw_question q;
  q.purpose = GW_QUESTION_FINGERPRINT_CHANGED;
  q.prompt = kChangedText;
  q.cn = l.cn;
  q.old_fingerprint = stored;
  q.fingerprint = l.fingerprint;
  // With may_ask at 0 no window is opened and the change is refused just as if the user had said
  // no. The stored words then stay as they were, and the next connection meets the same mismatch.
  if (!l.may_ask || DisplayQuestion(&q, l.from_service, l.owner, l.module, l.module_path, l.weak) != 1) {
    QX_LOG(kTopic, 0, 0, "%s: User DID NOT confirm Fingerprint change", fn);
    *l.code = GW_TRUST_REFUSED;
    return false;
  }
  QX_LOG(kTopic, 0, 0, "%s: User CONFIRMED Fingerprint change%s", fn, l.application ? ", verifying application" : "");
  // The new words replace the old ones under the same value name. If the write fails the lookup
  // ends as no although the user agreed, so that no acceptance is reported that the store does not
  // hold.
  if (!store_ok(l, VoskDbSetString(l.place, l.key.get(), kFingerprintValue, l.fingerprint), Stored::fingerprint))
    return false;
  QX_LOG(kTopic, 2, 0, "%s: Gateway Fingerprint %s added successfully", fn, l.fingerprint);
  return true;
}

// The given fingerprint against the stored one. The stored words count only
// when the chain is not weak, or the user accepted this gateway with a weak
// chain before.
bool check_fingerprint(GwLookup& l) {
  // Without a weak chain the stored words count at once. With one, they count only if the flag
  // kMd5Value is present and not 0; otherwise even matching words are passed over and the gateway
  // is handled as a first contact, which brings up the weak-signature warning.
  l.settled = !l.weak;
  if (l.weak) {
    DWORD md5 = 0;
    if (VoskDbGetDword(l.place, l.key.get(), kMd5Value, &md5) == VOSK_DB_OK && md5 != 0) {
      QX_LOG(kTopic, 2, 0, "%s: MD5 approved", kLookupFn);
      l.settled = true;
    }
  }
  char stored[1024];
  DWORD size = sizeof stored;
  int rc = VoskDbGetString(l.place, l.key.get(), kFingerprintValue, &size, stored);
  *l.code = rc;
  // Neither a failed read nor an unapproved weak chain ends the lookup: found stays false, which
  // makes ask_user put the first-contact question. The store's code set above is provisional,
  // since the later phases replace it with their own result.
  if (rc != VOSK_DB_OK || !l.settled) return true;
  // Set before the comparison on purpose: a change the user confirms has been asked and stored by
  // then, so ask_user must not ask again as a first contact and store_decision must not write
  // again.
  l.found = true;
  // The comparison is exact, so a difference in case or spacing also counts as a changed
  // fingerprint.
  if (std::strlen(stored) > GW_MAX_FINGERPRINT || std::strcmp(stored, l.fingerprint) != 0)
    return confirm_changed_fingerprint(l, stored);
  QX_LOG(kTopic, 2, 0, "%s: Fingerprints match (%s)", kLookupFn, l.fingerprint);
  return true;
}

// Only notes that approval is needed. The asking waits for ask_user, so that a first contact and
// its application can share one question.
void check_application(GwLookup& l) {
  if (app_value_present(l.key.get(), l.application)) {
    QX_LOG(kTopic, 2, 0, "%s: Key %s found under %s", kLookupFn, l.application, l.key.get());
  } else {
    QX_LOG(kTopic, 2, 0, "%s: Application %s currently not approved for CN %s, asking user...", kLookupFn,
           l.application, l.cn);
    l.app_pending = true;
  }
}

// The question still to ask: a first contact (a fingerprint that was not
// found, with the application if any), or only a pending application.
// False when there is nothing to ask.
bool pending_question(const GwLookup& l, gw_question* q) {
  // No fingerprint was given, or it has been dealt with already, so only the application can be
  // open. After a confirmed fingerprint change, an unapproved application therefore leads to a
  // second question.
  if (!l.fingerprint || l.found) {
    if (!l.app_pending) return false;
    q->purpose = GW_QUESTION_FIRST_CONTACT;
    q->prompt = l.is_url ? kUrlPrompt : kAppPrompt;
    q->cn = l.cn;
    q->question = kAppQuestion;
    q->app_name = l.application;
    return true;
  }
  q->purpose = GW_QUESTION_FIRST_CONTACT;
  q->prompt = kFirstContactPrompt;
  q->cn = l.cn;
  // For a chain that verified with status 0 the words are left out, and null makes the message and
  // the dialog drop that line. Any other status, the weak one included, shows them so the user can
  // compare.
  q->fingerprint = l.verify_status != 0 ? l.fingerprint : nullptr;
  q->question = kFirstContactQuestion;
  // The application is named even when it was approved before, because app_pending is not looked
  // at here; store_decision writes it only when it is pending.
  if (l.application) {
    q->app_label = kAppLabel;
    q->app_name = l.application;
  }
  return true;
}

bool ask_user(GwLookup& l) {
  gw_question q;
  // Nothing to ask counts as yes: the fingerprint, if given, matched or its change was confirmed,
  // and the application, if given, is approved.
  if (!pending_question(l, &q)) return true;
  // The weak warning is left out once the user has accepted this gateway with a weak chain. A
  // lookup with only an application skips check_fingerprint, so settled stays false and a weak
  // chain gives the warning there too.
  if (l.may_ask &&
      DisplayQuestion(&q, l.from_service, l.owner, l.module, l.module_path, l.weak && !l.settled) == 1) {
    QX_LOG(kTopic, 0, 0, "%s: User pressed YES/OK", kLookupFn);
    return true;
  }
  QX_LOG(kTopic, 0, 0, "%s: User pressed NO/Cancel", kLookupFn);
  *l.code = GW_TRUST_REFUSED;
  return false;
}

// What the user accepted is kept; a decision that cannot be kept is no.
bool store_decision(GwLookup& l) {
  if (l.fingerprint && !l.found) {
    // The flag lets the next lookup over a weak chain count the stored words, compare them and
    // skip the warning.
    if (l.weak && !l.settled) {
      int rc = VoskDbSetDword(l.place, l.key.get(), kMd5Value, 1);
      QX_LOG(kTopic, 2, 0, "%s: md5 registry set stat: %d", kLookupFn, rc);
      if (!store_ok(l, rc, Stored::fingerprint)) return false;
    }
    if (!store_ok(l, VoskDbSetString(l.place, l.key.get(), kFingerprintValue, l.fingerprint),
                  Stored::fingerprint))
      return false;
  }
  if (l.app_pending) {
    // Written to the per-user place whatever l.place says, because app_value_present reads only
    // there.
    if (!store_ok(l, VoskDbSetString(kStoreGui, l.key.get(), l.application, kOkToRun), Stored::application))
      return false;
    QX_LOG(kTopic, 2, 0, "%s: Application %s added successfully", kLookupFn, l.application);
  }
  return true;
}

}  // namespace

int lookup_gw(const char* cn, const char* fingerprint, const char* application, int reg_place, int from_service,
              int* code, int may_ask, int verify_status, HWND owner, void* module, const char* module_path,
              int is_url) {
  int local_code;
  GwLookup l;
  l.cn = cn;
  // Empty texts become null here, so the phases need only one test for "not given". If both are
  // missing, check_arguments ends with GW_TRUST_NO_FINGERPRINT.
  l.fingerprint = fingerprint && *fingerprint ? fingerprint : nullptr;
  l.application = application && *application ? application : nullptr;
  l.from_service = from_service;
  l.may_ask = may_ask;
  l.verify_status = verify_status;
  l.owner = owner;
  l.module = module;
  l.module_path = module_path;
  l.is_url = is_url;
  l.code = code ? code : &local_code;
  *l.code = GW_TRUST_UNKNOWN;
  l.weak = verify_status == GW_WEAK_CHAIN_STATUS;
  QX_LOG(kTopic, 2, 0, "%s: md5_ca - %d ", kLookupFn, l.weak ? 1 : 0);
  l.place = store_place(reg_place);
  QX_LOG(kTopic, 2, 0, "%s: gw='%s', CA fingerprint='%s', appname='%s'", kLookupFn, shown(cn), shown(fingerprint),
         shown(application));

  // The order matters: check_arguments makes the key the store calls need, the two checks set
  // settled, found and app_pending, ask_user builds its question from those, and store_decision
  // may run only after a yes.
  if (!check_arguments(l)) return 0;
  if (l.fingerprint && !check_fingerprint(l)) return 0;
  if (l.application) check_application(l);
  if (!ask_user(l) || !store_decision(l)) return 0;
  *l.code = GW_TRUST_ACCEPTED;
  return 1;
}

int DisplayQuestion(const gw_question* q, int from_service, HWND owner, void* module, const char* module_path,
                    int weak) {
  static const char fn[] = "DisplayQuestion";
  if (!q) return 0;
  desktop_set_log_sink(log_desktop);
  if (from_service) {
    // The caller's owner window is ignored for a service and the desktop's window takes its place.
    owner = desktop_window();
    if (!owner) {
      QX_LOG(kTopic, 0, -1, "%s: [SEVERE] Failed to GetDesktopWindow, will not be able to display window", fn);
      return 0;
    }
  }
  std::string folder;
  if (!module && !module_path) {
    folder = desktop_first_module_path();
    // Keeps what stands before the last separator: "C:\App\host.exe" gives "C:\App". A path
    // without a separator gives an empty folder.
    size_t cut = folder.find_last_of("\\/");
    folder.resize(cut == std::string::npos ? 0 : cut);
    QX_LOG(kTopic, 2, 0, "%s: g_VellPath is %s", fn, folder.c_str());
  } else if (module_path && std::strlen(module_path) > kModuleNameLength) {
    // Cuts a fixed 13 characters instead of searching for a separator, so a path of 60 characters
    // keeps its first 47. This suits only modules whose file name, with the separator before it,
    // has that length.
    folder.assign(module_path, std::strlen(module_path) - kModuleNameLength);
  }
  // Tested before anything is shown, since both ways of asking choose their layout by the purpose.
  if (q->purpose != GW_QUESTION_FIRST_CONTACT && q->purpose != GW_QUESTION_FINGERPRINT_CHANGED) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Bad purpose passed. Cannot verify gateway/fingerprint", fn);
    return 0;
  }

  // A service's dialog would not reach the user's desktop on Vista and later:
  // the question goes to the user's session as a message.
  if (from_service && YxOsVersion() >= YX_OS_VISTA) {
    int session = getSessionId();
    // getSessionId gives 0 when it fails or finds no active session; session 1 is then tried
    // instead.
    if (session == 0) session = 1;
    const char* warning = weak ? kWeakWarning : "";
    char text[kSessionTextMax + 1];
    if (q->purpose == GW_QUESTION_FINGERPRINT_CHANGED)
      std::snprintf(text, sizeof text, "%s\nCN: %s\nOld Fingerprint: %s\nNew Fingerprint: %s\n%s", shown(q->prompt),
                    shown(q->cn), shown(q->old_fingerprint), shown(q->fingerprint), warning);
    else if (q->fingerprint)
      std::snprintf(text, sizeof text, "%s\nCN: %s\nFingerprint: %s\n%s\n%s", shown(q->prompt), shown(q->cn),
                    q->fingerprint, shown(q->question), warning);
    else
      std::snprintf(text, sizeof text, "%s\nCN: %s\n%s", shown(q->prompt), shown(q->cn), shown(q->question));
    DWORD response = 0;
    if (!desktop_send_session_message(static_cast<DWORD>(session), "Quillan", text, MB_YESNO,
                                      kSessionTimeoutSeconds, true, &response)) {
      QX_LOG(kTopic, 0, -1, "%s: could not send the question to session %d", fn, session);
      return 0;
    }
    QX_LOG(kTopic, 2, 0, "%s: session %d answered %u", fn, session, static_cast<unsigned>(response));
    // Any response other than these two, such as one for a question nobody answered in time,
    // counts as no.
    return response == IDYES || response == IDOK ? 1 : 0;
  }

  if (weak) {
    char title[64];
    std::snprintf(title, sizeof title, "%s - %s", "Quillan", "Security Warning");
    // This box only informs: its result is logged and does not affect the decision, which rests on
    // the question that follows.
    int stat = desktop_message_box(owner, kWeakWarning, title, MB_OK | MB_ICONWARNING);
    QX_LOG(kTopic, 2, 0, "%s: md5 msgbox stat: %d", fn, stat);
  }
  // Lives on this stack frame along with the folder text it points to. That holds because the
  // dialog call returns only after the dialog has ended.
  gw_dialog_param param{q, folder.c_str()};
  int resource = q->purpose == GW_QUESTION_FIRST_CONTACT ? IDD_GW_FIRST_CONTACT : IDD_GW_FINGERPRINT_CHANGED;
  INT_PTR answer = desktop_dialog_box(gw_dialog_resource(resource), owner, gw_question_dialog_proc,
                                      reinterpret_cast<LPARAM>(&param));
  if (answer == -1) QX_LOG(kTopic, 0, -1, "%s: the question dialog %d could not be shown", fn, resource);
  // The procedure ends the dialog with TRUE, which is 1 like IDOK, or with FALSE, which is 0. A
  // dialog that could not be shown gives -1 and so also counts as no.
  return answer == IDOK || answer == IDYES ? 1 : 0;
}

INT_PTR gw_question_dialog_proc(HDLG dialog, unsigned message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* param = reinterpret_cast<const gw_dialog_param*>(lparam);
      const gw_question* q = param ? param->question : nullptr;
      std::string folder = param && param->picture_folder ? param->picture_folder : "";
      HBITMAP picture = desktop_load_bitmap((folder + "\\new_quillan.bmp").c_str());
      // The second name is a fallback for when the first picture cannot be loaded; with neither,
      // the dialog appears without one.
      if (!picture) picture = desktop_load_bitmap((folder + "\\quillan.bmp").c_str());
      // The dialog's data is the only record of the bitmap handle, and both ways of closing read
      // it back from there to release it.
      desktop_set_dialog_data(dialog, picture);
      if (picture) desktop_set_item_bitmap(dialog, IDC_GW_PICTURE, picture);
      if (q && q->purpose == GW_QUESTION_FIRST_CONTACT) {
        desktop_set_item_text(dialog, IDC_GW_PROMPT, q->prompt);
        desktop_set_item_text(dialog, IDC_GW_NAME, q->cn);
        if (q->fingerprint) {
          desktop_set_item_text(dialog, IDC_GW_FINGER, q->fingerprint);
        } else {
          // The field and its label are hidden together, or the template's sample text would stay
          // visible.
          desktop_show_item(dialog, IDC_GW_FINGER, false);
          desktop_show_item(dialog, IDC_GW_FINGER_LABEL, false);
        }
        desktop_set_item_text(dialog, IDC_GW_QUESTION, q->question);
        const bool app = q->app_name != nullptr;
        if (app) {
          desktop_set_item_text(dialog, IDC_GW_APP_LABEL, q->app_label);
          desktop_set_item_text(dialog, IDC_GW_APP_NAME, q->app_name);
        }
        desktop_show_item(dialog, IDC_GW_APP_LABEL, app);
        desktop_show_item(dialog, IDC_GW_APP_NAME, app);
      } else if (q && q->purpose == GW_QUESTION_FINGERPRINT_CHANGED) {
        desktop_set_item_text(dialog, IDC_GW_PROMPT, q->prompt);
        desktop_set_item_text(dialog, IDC_GW_NAME, q->cn);
        desktop_set_item_text(dialog, IDC_GW_OLD_FINGER, q->old_fingerprint);
        // The changed-fingerprint dialog has no application row; its template uses this control
        // for the received words.
        desktop_set_item_text(dialog, IDC_GW_APP_LABEL, q->fingerprint);
      } else {
        desktop_set_item_text(dialog, IDC_GW_PROMPT, kInternalError);
      }
      return TRUE;
    }
    case WM_COMMAND: {
      // The low 16 bits of wparam hold the control's id and the bits above them a notification
      // code. Ids other than the four answers return FALSE, which leaves them to the default
      // handling.
      int id = static_cast<int>(wparam & 0xFFFF);
      if (id != IDOK && id != IDYES && id != IDCANCEL && id != IDNO) return FALSE;
      desktop_delete_bitmap(static_cast<HBITMAP>(desktop_dialog_data(dialog)));
      // Cleared so that the WM_DESTROY that follows does not find a handle that was already
      // deleted.
      desktop_set_dialog_data(dialog, nullptr);
      desktop_end_dialog(dialog, id == IDOK || id == IDYES ? TRUE : FALSE);
      return TRUE;
    }
    case WM_DESTROY:
      // Closed without a button: the picture is still held.
      desktop_delete_bitmap(static_cast<HBITMAP>(desktop_dialog_data(dialog)));
      desktop_set_dialog_data(dialog, nullptr);
      return FALSE;
    default: return FALSE;
  }
}

// Texts such as "GW NAME" are placeholders that the procedure replaces in WM_INITDIALOG. The
// templates are static, built on first use, so the returned reference stays valid after the call.
// An id other than IDD_GW_FINGERPRINT_CHANGED gives the first-contact dialog.
const dialog_template& gw_dialog_resource(int resource_id) {
  using C = dialog_control;
  static const dialog_template first_contact{IDD_GW_FIRST_CONTACT,
                                             "Zorquin Quillan",
                                             209,
                                             171,
                                             {
                                                 {C::picture, IDC_GW_PICTURE, "", true},
                                                 {C::text, IDC_GW_PROMPT, "QUESTION4USER1", true},
                                                 {C::text, IDC_GW_NAME_LABEL, "Gateway Identification:", true},
                                                 {C::text, IDC_GW_NAME, "GW NAME", true},
                                                 {C::text, IDC_GW_FINGER_LABEL, "Root CA Fingerprint:", true},
                                                 {C::text, IDC_GW_FINGER, "GW FINGERPRINT", true},
                                                 {C::text, IDC_GW_QUESTION, "QUESTION4USER2", true},
                                                 {C::text, IDC_GW_APP_LABEL, "QUESTION4USER3", true},
                                                 {C::text, IDC_GW_APP_NAME, "ApplicationName.exe", true},
                                                 {C::button, IDOK, "Yes", true},
                                                 {C::button, IDCANCEL, "No", true},
                                             }};
  static const dialog_template changed{IDD_GW_FINGERPRINT_CHANGED,
                                       "Zorquin Quillan",
                                       209,
                                       181,
                                       {
                                           {C::picture, IDC_GW_PICTURE, "", true},
                                           {C::text, IDC_STATIC, "Gateway Identification:", true},
                                           {C::text, IDC_GW_NAME, "GW NAME", true},
                                           {C::text, IDC_STATIC, "Saved Fingerprint:", true},
                                           {C::text, IDC_GW_OLD_FINGER, "OLDFINGER", true},
                                           {C::text, IDC_STATIC, "Received Fingerprint:", true},
                                           {C::text, IDC_GW_APP_LABEL, "NEWFINGER", true},
                                           {C::text, IDC_GW_PROMPT, "QUESTION4USER1", true},
                                           {C::button, IDOK, "Yes", true},
                                           {C::button, IDCANCEL, "No", true},
                                       }};
  return resource_id == IDD_GW_FINGERPRINT_CHANGED ? changed : first_contact;
}

int getSessionId() {
  static const char fn[] = "getSessionId";
  std::vector<wts_session> sessions;
  if (!desktop_sessions(&sessions)) {
    QX_LOG(kTopic, 0, -1, "%s: WTSEnumerateSessions failed with error %u", fn, static_cast<unsigned>(last_error()));
    return 0;
  }
  // The first active session in the order of the list wins, even if several are active. A result
  // of 0 can mean a failed listing or no active session, and callers cannot tell these apart.
  for (const auto& s : sessions) {
    if (s.state == WTSActive) {
      QX_LOG(kTopic, 2, 0, "%s: SessionID %d is active", fn, static_cast<int>(s.session_id));
      return static_cast<int>(s.session_id);
    }
  }
  return 0;
}

#if !defined(QUILLAN_BUILD_CONTROL)

int clean_all_cns() {
  static const char fn[] = "clean_all_cns";
  static const char service_key[] = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";
  QX_LOG(kTopic, 2, 0, "%s: Erasing all CNs from registry. ", fn);
  // Both sizes include a terminator, and the spare one makes room for the backslash: 44 + 12 = 56
  // bytes, an exact fit for 43 + 1 + 11 characters and the terminator.
  size_t len = sizeof service_key + sizeof kTrustRoot;
  CPath cnroot(static_cast<char*>(std::malloc(len)));
  if (!cnroot) {
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Failed to allocate memory for cnroot. Exiting", fn);
    return -1;
  }
  std::snprintf(cnroot.get(), len, "%s\\%s", service_key, kTrustRoot);
  // A store that was never made is already erased.
  int rc = 0;
  reg::HKEY key = nullptr;
  // Opened only to learn whether the key exists, and closed again before the delete. A missing key
  // leaves rc at 0 and counts as success; another error, such as denied access, gives -1.
  DWORD e = reg::open_key(reg::HKEY_LOCAL_MACHINE, cnroot.get(), 0, reg::KEY_READ, &key);
  if (e == ERROR_SUCCESS) {
    reg::close_key(key);
    rc = Vosk_recursive_reg_delete_key(reg::HKEY_LOCAL_MACHINE, cnroot.get());
  } else if (e != ERROR_FILE_NOT_FOUND) {
    rc = -1;
  }
  if (rc != 0) {
    QX_LOG(kTopic, 0, 0, "%s: Error/s occured while erasing keys", fn);
    QxReportError(0, 0, "%s: Error/s occured while erasing keys", fn);
    return -1;
  }
  QX_LOG(kTopic, 2, 0, "%s: All CNs are erased from registry", fn);
  QxReportError(0, 0, "%s: All CNs are erased from registry", fn);
  return 0;
}

#else

// Reads or writes an approval without asking the user. Name and CN pass the same limits as in
// lookup_gw and the key comes from the same function, so an approval set here is found by
// check_application there.
int app_reg_cmd(const char* application, const char* cn, int mode, const char* value) {
  static const char fn[] = "app_reg_cmd";
  if (!application || !*application || !cn || !*cn || std::strlen(cn) > GW_MAX_CN) {
    QX_LOG(kTopic, 0, 0, "%s: no application or no valid CN given", fn);
    return 0;
  }
  if (is_store_value(application)) {
    QX_LOG(kTopic, 0, 0, "%s: application name %s is refused", fn, application);
    return 0;
  }
  CPath key(gw_cn_key_path(cn));
  if (!key) return 0;
  switch (mode) {
    case APP_REG_QUERY:
      if (app_value_present(key.get(), application)) {
        QX_LOG(kTopic, 2, 0, "%s: Key %s found under %s", fn, application, key.get());
        return 1;
      }
      QX_LOG(kTopic, 2, 0, "%s: Key %s not found ", fn, application);
      return 0;
    case APP_REG_SET:
      // Any text given as value approves the application, since a query checks only that the value
      // is there.
      if (VoskDbSetString(kStoreGui, key.get(), application, value ? value : kOkToRun) == VOSK_DB_OK) {
        QX_LOG(kTopic, 2, 0, "%s: Application %s added successfully", fn, application);
        return 1;
      }
      QX_LOG(kTopic, 0, 0, "%s: failed to set key %s", fn, application);
      return 0;
    default:
      QX_LOG(kTopic, 0, 0, "%s: bad mode", fn);
      return 0;
  }
}

#endif
