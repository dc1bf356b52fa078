/*
 * Answers message boxes, dialogs and session messages without a screen, from a text file named by
 * a setting. Questions go through desktop_ask, which logs them, has take_answer remove the first
 * fitting line from the file, and appends the outcome to a record list behind a mutex.
 * desktop_dialog_box calls the dialog procedure itself, in the caller's thread, and turns the
 * visible controls into one question; the item functions work on the dialog it holds meanwhile. A
 * session message is asked only when its session is active, which takes a configured answers file.
 */
#include "platform/desktop/desktop.h"

#include "platform/desktop/desktop_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/base/fd.h"
#include "platform/base/bytes.h"
#include "platform/base/text.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"

namespace plat {

// Keeps the path alone, no pixels. desktop_load_bitmap allocates it and desktop_delete_bitmap
// frees it; a dialog item only borrows the pointer.
struct bitmap_object {
  std::string path;
};

// Lives on the stack of desktop_dialog_box, so an HDLG is valid only until that call returns.
struct dialog_object {
  struct item {
    // Points into the template's control list, which must stay unchanged while the dialog runs.
    const dialog_control* control;
    std::string text;
    bool visible;
    HBITMAP bitmap = nullptr;
    UINT checked = BST_UNCHECKED;
  };
  int height = 0;
  const dialog_template* resource = nullptr;
  std::vector<item> items;
  bool ended = false;
  INT_PTR result = 0;
  void* data = nullptr;
};

namespace {

std::atomic<desktop_log_sink> g_log_sink{nullptr};

std::mutex g_records_lock;
std::vector<desktop_record> g_records;

// Formats a line and hands it to the caller's sink, if one is set.
void log_line(int rarity, int err, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_line(int rarity, int err, const char* format, ...) {
  desktop_log_sink sink = g_log_sink.load();
  if (!sink) return;
  va_list ap;
  va_start(ap, format);
  // The measuring pass uses up `ap`, so the pass that writes the text needs its own copy.
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  sink(rarity, err, text.c_str());
}

// One value of the desktop key: false when it is absent; *type and *bytes
// hold what is stored.
bool read_setting(const char* name, DWORD* type, std::string* bytes) {
  using namespace plat::reg;
  HKEY key = nullptr;
  if (open_key(HKEY_LOCAL_MACHINE, kDesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // The first query, without a buffer, only learns the size; the second fetches the bytes, and its
  // size is the one kept.
  bool ok = query_value(key, name, type, nullptr, &size) == ERROR_SUCCESS;
  if (ok) {
    bytes->resize(size);
    ok = query_value(key, name, type, bytes->data(), &size) == ERROR_SUCCESS;
    bytes->resize(size);
  }
  close_key(key);
  return ok;
}

// The configured answers file as a host path; empty when none is set.
std::string answer_file() {
  DWORD type = 0;
  std::string bytes;
  if (!read_setting("AnswerFile", &type, &bytes)) return {};
  if (type != plat::reg::REG_SZ && type != plat::reg::REG_EXPAND_SZ) return {};
  // A stored string may carry its terminating NUL; cutting at the first one keeps it out of the
  // file name.
  std::string path = bytes.substr(0, bytes.find('\0'));
  if (path.empty() || path[0] == '/') return path;
  return state_root() + "/" + path;
}

const char* buttons_name(UINT style) {
  // Icon and default-button flags share the style word, so only the type bits are compared.
  switch (style & MB_TYPEMASK) {
    case MB_OK: return "OK";
    case MB_OKCANCEL: return "OK/Cancel";
    case MB_YESNO: return "Yes/No";
    case MB_YESNOCANCEL: return "Yes/No/Cancel";
    default: return "other buttons";
  }
}

const char* answer_name(desktop_answer a) {
  switch (a) {
    case desktop_answer::yes: return "yes";
    case desktop_answer::no: return "no";
    case desktop_answer::timeout: return "time-out";
    case desktop_answer::cannot_show: return "cannot be shown";
  }
  return "?";
}

// The answer a word stands for, with the check boxes it ticks ("yes+202");
// false for an unknown word.
bool parse_answer(std::string_view word, desktop_answer* answer, std::vector<int>* ticks) {
  using text::iequals;
  ticks->clear();
  // "+id" ticks a check box, "-id" clears it (kept as -id).
  size_t mark = word.find_first_of("+-");
  // "yes+202-203" becomes the word "yes" with ticks {202, -203}.
  if (mark != std::string_view::npos) {
    std::string_view rest = word.substr(mark);
    word = word.substr(0, mark);
    while (!rest.empty()) {
      int sign = rest[0] == '-' ? -1 : 1;
      rest.remove_prefix(1);
      size_t next = rest.find_first_of("+-");
      std::string_view id = rest.substr(0, next);
      // Nine digits at most keep std::stoi within int: 999999999 fits, while ten digits could
      // overflow and throw.
      if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) return false;
      ticks->push_back(sign * std::stoi(std::string(id)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
  }
  if (iequals(word, "yes") || iequals(word, "ok")) {
    *answer = desktop_answer::yes;
  } else if (iequals(word, "no") || iequals(word, "cancel")) {
    *answer = desktop_answer::no;
  } else if (iequals(word, "timeout")) {
    *answer = desktop_answer::timeout;
  } else {
    // `*answer` is untouched here, but `ticks` may already hold ids. No word stands for
    // cannot_show, so a file cannot ask for it.
    return false;
  }
  return true;
}

// Takes the first applicable answer out of the file at `path`. False when the
// file cannot be used (the reason is logged).
bool take_answer(const std::string& path, const desktop_question& q, desktop_answer* answer) {
  static const char fn[] = "desktop_ask";
  // Opened for writing too, because a used line is removed from the file.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    log_line(0, static_cast<int>(win32_from_errno(e)), "%s: cannot open the answer file %s", fn,
             path.c_str());
    return false;
  }
  // Held from before the read until the descriptor closes, so that two askers do not take the same
  // line or overwrite each other's removal.
  flock(fd.get(), LOCK_EX);
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  if (n < 0) {
    int e = errno;
    log_line(0, static_cast<int>(win32_from_errno(e)), "%s: cannot read the answer file %s", fn,
             path.c_str());
    return false;
  }
  *answer = desktop_answer::timeout;
  // If no line applies, the answer stays at the time-out set just above and the file is left as it
  // was.
  size_t pos = 0;
  int line_no = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // Start of the following line; erasing up to here takes the line's newline along with it.
    size_t next = end == std::string::npos ? content.size() : end + 1;
    ++line_no;
    std::string_view line(content.data() + pos, (end == std::string::npos ? content.size() : end) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos && line[start] != '#') {
      line.remove_prefix(start);
      size_t blank = line.find_first_of(" \t");
      // The first word is the answer and the rest a pattern: "yes+202  Delete file " gives
      // "yes+202" and "Delete file".
      std::string_view word = line.substr(0, blank);
      std::string_view pattern;
      if (blank != std::string_view::npos) {
        pattern = line.substr(blank);
        // With nothing but blanks after the word the search gives npos; std::min turns that into
        // the whole length, leaving an empty pattern.
        pattern.remove_prefix(std::min(pattern.find_first_not_of(" \t"), pattern.size()));
        while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) pattern.remove_suffix(1);
      }
      // A line applies when its pattern is empty or occurs, case included, in the question's text
      // or title. Put specific patterns above a bare answer, which fits every question.
      desktop_answer a;
      std::vector<int> ticks;
      if (!parse_answer(word, &a, &ticks)) {
        std::string w(word);
        log_line(0, 0, "%s: %s line %d: unknown answer '%s' skipped", fn, path.c_str(), line_no, w.c_str());
      } else if (pattern.empty() || q.text.find(pattern) != std::string_view::npos ||
                 q.title.find(pattern) != std::string_view::npos) {
        *answer = a;
        if (q.ticked) *q.ticked = ticks;
        // An answer serves once: from "yes\nno\n" the first question takes "yes" and leaves "no\n"
        // for the next.
        content.erase(pos, next - pos);
        // The read loop left the file offset at the old end, so the rest is written with pwrite at
        // offset 0; a plain write would leave a gap of zero bytes in front.
        if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), content.data(), content.size(), 0) !=
                                          static_cast<ssize_t>(content.size())) {
          log_line(0, -1, "%s: cannot rewrite the answer file %s", fn, path.c_str());
        }
        break;
      }
    }
    pos = next;
  }
  // True means the file could be read, not that a line applied.
  return true;
}

// The button a message-box style gives for an answer.
int button_for(UINT style, desktop_answer a) {
  // The time-out comes before the style, so even a plain OK box can report it. Otherwise MB_OK
  // gives IDOK whatever the answer.
  if (a == desktop_answer::timeout) return IDTIMEOUT;
  bool yes = a == desktop_answer::yes;
  switch (style & MB_TYPEMASK) {
    case MB_OK: return IDOK;
    case MB_YESNO:
    // The file's "cancel" was already parsed as no, so a Yes/No/Cancel box gives IDNO for it, not
    // IDCANCEL.
    case MB_YESNOCANCEL: return yes ? IDYES : IDNO;
    default: return yes ? IDOK : IDCANCEL;
  }
}

void log_question(const desktop_question& q) {
  // The fields are string views, which need not end in NUL, so each is printed with an explicit
  // length.
  log_line(0, 0, "%s: %.*s \"%.*s\" [%s, time-out %u s]:\n%.*s", "desktop_ask",
           static_cast<int>(q.kind.size()), q.kind.data(), static_cast<int>(q.title.size()), q.title.data(),
           buttons_name(q.buttons), static_cast<unsigned>(q.timeout_seconds), static_cast<int>(q.text.size()),
           q.text.data());
}

void log_answer(const char* outcome) { log_line(0, 0, "%s: answer %s", "desktop_ask", outcome); }

// Labels may share IDC_STATIC, so that id matches nothing. The pointer goes into `items`, which is
// filled before the procedure first runs and not resized afterwards.
dialog_object::item* find_item(HDLG dialog, int id) {
  if (!dialog) return nullptr;
  for (auto& it : dialog->items)
    if (it.control->id == id && id != IDC_STATIC) return &it;
  return nullptr;
}

// The console session's id: false when the setting has the wrong type.
bool console_session(DWORD* id) {
  DWORD type = 0;
  std::string bytes;
  *id = 1;
  // An absent setting is no error: the id stays 1.
  if (!read_setting("ConsoleSession", &type, &bytes)) return true;
  // The length is checked because le32 below reads four bytes.
  if (type != plat::reg::REG_DWORD || bytes.size() != 4) return false;
  *id = plat::bytes::le32(bytes.data());
  return true;
}

}  // namespace

void desktop_set_log_sink(desktop_log_sink sink) { g_log_sink.store(sink); }

desktop_answer desktop_ask(const desktop_question& q) {
  log_question(q);
  desktop_answer answer = desktop_answer::cannot_show;
  std::vector<int> ticks;
  // The ticks go to a local list first, since the record needs them even when the caller passed no
  // list.
  desktop_question asked = q;
  asked.ticked = &ticks;
  std::string path = answer_file();
  if (path.empty() || !take_answer(path, asked, &answer)) answer = desktop_answer::cannot_show;
  // Ticks count only with a yes or no; the caller's list is emptied for the other outcomes.
  if (answer == desktop_answer::cannot_show || answer == desktop_answer::timeout) ticks.clear();
  if (q.ticked) *q.ticked = ticks;
  log_answer(answer_name(answer));
  // Taken only after the answer is in, so waiting for the file lock does not hold up readers of
  // the records.
  std::lock_guard<std::mutex> lock(g_records_lock);
  g_records.push_back({std::string(q.kind), std::string(q.title), std::string(q.text), answer_name(answer), ticks});
  return answer;
}

std::vector<desktop_record> desktop_records() {
  // The caller gets a copy made under the lock and can walk it while other threads go on asking.
  std::lock_guard<std::mutex> lock(g_records_lock);
  return g_records;
}

void desktop_clear_records() {
  std::lock_guard<std::mutex> lock(g_records_lock);
  g_records.clear();
}

int desktop_message_box(HWND, const char* text, const char* caption, UINT style) {
  // A null caption becomes "Error", as in Windows' MessageBox.
  desktop_question q{"message box", caption ? caption : "Error", text ? text : "", style, 0};
  desktop_answer a = desktop_ask(q);
  if (a == desktop_answer::cannot_show) {
    set_last_error(ERROR_ACCESS_DENIED);
    return 0;
  }
  return button_for(style, a);
}

// Runs the whole dialog in one call: WM_INITDIALOG, the question, WM_COMMAND unless it timed out,
// then WM_DESTROY.
INT_PTR desktop_dialog_box(const dialog_template& resource, HWND, DLGPROC procedure, LPARAM parameter) {
  if (!procedure) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  dialog_object dialog;
  dialog.resource = &resource;
  dialog.height = resource.height;
  // The ids sent for yes and no. They follow the template's buttons, the last match winning, and
  // stay IDOK and IDCANCEL if there are none.
  int yes_id = IDOK, no_id = IDCANCEL;
  bool has_no = false, yes_no_labels = false;
  for (const auto& c : resource.controls) {
    dialog.items.push_back({&c, c.label, c.visible});
    if (c.kind != dialog_control::button) continue;
    if (c.id == IDOK || c.id == IDYES) yes_id = c.id;
    if (c.id == IDCANCEL || c.id == IDNO) {
      no_id = c.id;
      has_no = true;
    }
    if (text::iequals(c.label, "yes")) yes_no_labels = true;
  }
  // Must come before the text is gathered: the procedure may set texts, hide controls or attach
  // bitmaps here, and the question shows the result.
  procedure(&dialog, WM_INITDIALOG, 0, parameter);

  std::string text;
  for (const auto& it : dialog.items) {
    if (!it.visible) continue;
    if (it.control->kind == dialog_control::picture && it.bitmap)
      log_line(0, 0, "%s: dialog %d control %d shows %s", "desktop_dialog_box", resource.resource_id,
               it.control->id, it.bitmap->path.c_str());
    bool shown_text = it.control->kind == dialog_control::text || it.control->kind == dialog_control::check_box;
    // Buttons and pictures add no text; visible labels and check boxes are joined with newlines in
    // template order.
    if (!shown_text || it.text.empty()) continue;
    if (!text.empty()) text += '\n';
    text += it.text;
  }
  std::string kind = "dialog " + std::to_string(resource.resource_id);
  // Used for the log only. A dialog with IDOK labelled "Yes" and IDCANCEL is logged as Yes/No, yet
  // WM_COMMAND still carries IDOK or IDCANCEL.
  UINT buttons = !has_no ? MB_OK : yes_no_labels ? MB_YESNO : MB_OKCANCEL;
  INT_PTR result;
  std::vector<int> ticks;
  desktop_answer a = desktop_ask({kind, resource.title, text, buttons, 0, &ticks});
  if (a == desktop_answer::cannot_show) {
    // The procedure has seen WM_INITDIALOG, so it gets WM_DESTROY on this path too and can release
    // what it set up.
    procedure(&dialog, WM_DESTROY, 0, 0);
    set_last_error(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Applied before WM_COMMAND, where the procedure reads the boxes: 202 checks box 202 and -202
  // clears it. Ids that are not check boxes are skipped.
  for (int id : ticks) {
    auto* it = find_item(&dialog, id < 0 ? -id : id);
    if (it && it->control->kind == dialog_control::check_box) it->checked = id < 0 ? BST_UNCHECKED : BST_CHECKED;
  }
  if (a != desktop_answer::timeout)
    procedure(&dialog, WM_COMMAND, static_cast<WPARAM>(a == desktop_answer::yes ? yes_id : no_id), 0);
  // Without desktop_end_dialog, after a time-out or when the procedure ignored the button, the
  // result is IDTIMEOUT. It is read before WM_DESTROY, so that message cannot change it.
  result = dialog.ended ? dialog.result : IDTIMEOUT;
  procedure(&dialog, WM_DESTROY, 0, 0);
  return result;
}

bool desktop_set_item_text(HDLG dialog, int id, const char* text) {
  auto* it = find_item(dialog, id);
  if (!it) return false;
  // Null clears the text. The question is put together right after WM_INITDIALOG, so later changes
  // do not show in it.
  it->text = text ? text : "";
  return true;
}

bool desktop_show_item(HDLG dialog, int id, bool show) {
  auto* it = find_item(dialog, id);
  if (!it) return false;
  it->visible = show;
  return true;
}

UINT desktop_item_checked(HDLG dialog, int id) {
  auto* it = find_item(dialog, id);
  return it ? it->checked : BST_UNCHECKED;
}

bool desktop_check_item(HDLG dialog, int id, UINT state) {
  auto* it = find_item(dialog, id);
  if (!it || it->control->kind != dialog_control::check_box) return false;
  // A state set during WM_INITDIALOG is the box's default: it holds unless the answer names the
  // box with "+id" or "-id".
  it->checked = state;
  return true;
}

std::string desktop_item_text(HDLG dialog, int id) {
  auto* it = find_item(dialog, id);
  return it ? it->text : std::string();
}

void desktop_set_dialog_height(HDLG dialog, int height) {
  if (dialog) dialog->height = height;
}

int desktop_dialog_height(HDLG dialog) { return dialog ? dialog->height : 0; }

bool desktop_end_dialog(HDLG dialog, INT_PTR result) {
  if (!dialog) return false;
  // Only notes the result; desktop_dialog_box picks it up once the procedure has returned.
  dialog->ended = true;
  dialog->result = result;
  return true;
}

void desktop_set_dialog_data(HDLG dialog, void* data) {
  // The pointer is just kept for the procedure; the dialog does not free it.
  if (dialog) dialog->data = data;
}

void* desktop_dialog_data(HDLG dialog) { return dialog ? dialog->data : nullptr; }

HBITMAP desktop_load_bitmap(const char* path) {
  if (!path || !*path) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string p(path), host;
  // "C:\a.bmp" and "\a.bmp" go through map_path; "img\a.bmp" only has its backslashes turned into
  // slashes.
  bool windows_form = (p.size() >= 2 && p[1] == ':') || p[0] == '\\';
  if (windows_form) {
    DWORD e = map_path(p, &host);
    if (e != ERROR_SUCCESS) {
      set_last_error(e);
      return nullptr;
    }
  } else {
    host = p;
    for (char& c : host)
      if (c == '\\') c = '/';
  }
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  char magic[2] = {};
  // Only the "BM" signature is checked; the rest of the file is not read.
  if (!in.read(magic, 2) || magic[0] != 'B' || magic[1] != 'M') {
    set_last_error(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Keeps the path as the caller wrote it, not the host path. The caller owns the object.
  return new bitmap_object{p};
}

bool desktop_set_item_bitmap(HDLG dialog, int id, HBITMAP bitmap) {
  auto* it = find_item(dialog, id);
  if (!it) return false;
  // Borrowed: the bitmap must outlive its use here, since desktop_dialog_box reads its path for
  // the log after WM_INITDIALOG.
  it->bitmap = bitmap;
  return true;
}

void desktop_delete_bitmap(HBITMAP bitmap) { delete bitmap; }

std::string desktop_bitmap_path(HBITMAP bitmap) { return bitmap ? bitmap->path : std::string(); }

std::string desktop_first_module_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating NUL, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

bool desktop_sessions(std::vector<wts_session>* sessions) {
  DWORD console = 1;
  if (!console_session(&console)) {
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }
  // Somebody counts as present once an answers file is configured; whether it can be opened shows
  // only when a question is asked.
  int console_state = answer_file().empty() ? WTSConnected : WTSActive;
  sessions->clear();
  // With id 0 the console is the only session; with the default 1 the list is 0 "Services",
  // disconnected, and 1 "Console".
  if (console == 0) {
    sessions->push_back({0, "Console", console_state});
  } else {
    sessions->push_back({0, "Services", WTSDisconnected});
    sessions->push_back({console, "Console", console_state});
  }
  return true;
}

bool desktop_send_session_message(DWORD session_id, const char* title, const char* message, UINT style,
                                  DWORD timeout_seconds, bool wait, DWORD* response) {
  std::vector<wts_session> sessions;
  if (!desktop_sessions(&sessions)) return false;
  // Points into `sessions`, which must not change from here on.
  const wts_session* target = nullptr;
  for (const auto& s : sessions)
    if (s.session_id == session_id) target = &s;
  std::string kind = "session " + std::to_string(session_id) + " message";
  desktop_question q{kind, title ? title : "", message ? message : "", style, timeout_seconds};
  if (!target) {
    log_question(q);
    log_answer("no such session");
    set_last_error(ERROR_CTX_WINSTATION_NOT_FOUND);
    return false;
  }
  DWORD r;
  // This path and the unknown session skip desktop_ask, so they are logged but leave no record and
  // use up no answer.
  if (target->state != WTSActive) {
    log_question(q);
    log_answer("nobody in the session");
    r = IDTIMEOUT;
  } else {
    desktop_answer a = desktop_ask(q);
    // An unusable answers file counts as a time-out here, and the call still succeeds.
    r = a == desktop_answer::cannot_show ? IDTIMEOUT : static_cast<DWORD>(button_for(style, a));
  }
  // Without `wait` the question has still been asked and its answer line used; only the reported
  // response becomes IDASYNC.
  if (response) *response = wait ? r : static_cast<DWORD>(IDASYNC);
  return true;
}

}  // namespace plat
