// Hooks, the notification area, pop-up menus, the cursor, the shell's
// verbs, and the record of every window and tray change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"
#include "platform/sync/sync.h"

namespace plat {

// Keeps the process-wide state behind the hook, tray, menu, cursor and shell calls in three
// groups, each under its own mutex: the change log, the hook list, and the tray icons with the
// menu pick and cursor. A call that is recorded first updates its group, releases that lock and
// only then appends to the change log, so no two of these locks are held together. Hook procedures
// also run with no lock held, so they may call back into these functions. Tray clicks and menu
// picks become posted messages, which the window's owner meets later in its queue.
struct hook_object {
  int kind;
  HOOKPROC procedure;
  DWORD thread;
  bool alive = true;
};

struct icon_object {
  int resource;
};

struct menu_object {
  std::vector<menu_item> items;
  UINT default_command = 0;
};

namespace {

std::mutex g_changes_lock;
std::vector<desktop_change> g_changes;

// Hooks are kept after removal so a handle stays comparable; newest last.
std::mutex g_hooks_lock;
// Handles are the raw addresses of these objects. The vector may move its unique_ptrs as it grows,
// but the objects stay where they are.
std::vector<std::unique_ptr<hook_object>> g_hooks;

std::mutex g_shell_lock;
std::vector<tray_icon> g_icons;
std::vector<std::unique_ptr<icon_object>> g_icon_handles;
// Serves one menu only: showing a menu takes the value and sets it back to 0.
UINT g_menu_pick = 0;
int g_cursor_x = 0, g_cursor_y = 0;

std::string window_name(const window_object* w) {
  if (!w) return {};
  if (!w->title.empty()) return w->title;
  return "[" + w->class_name + "]";
}

// The next hook of a kind for the calling thread, older than `after` (none:
// the newest).
hook_object* next_hook(int kind, const hook_object* after) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  DWORD me = current_thread_id();
  // The index starts one past the first candidate. With three hooks and `after` at index 2, i
  // becomes 2 and the loop tests 1, then 0; without `after` it starts at 3 and tests 2 first.
  size_t i = g_hooks.size();
  if (after) {
    auto it = std::find_if(g_hooks.begin(), g_hooks.end(), [&](const auto& h) { return h.get() == after; });
    if (it == g_hooks.end()) return nullptr;
    i = static_cast<size_t>(it - g_hooks.begin());
  }
  while (i-- > 0) {
    hook_object* h = g_hooks[i].get();
    // Removed hooks stay in the list, so they must be skipped here. One that was removed while its
    // procedure runs can still be found as `after` and pass the call on.
    if (h->alive && h->kind == kind && (h->thread == 0 || h->thread == me)) return h;
  }
  return nullptr;
}

window_object* icon_window_alive(HWND w) { return desktop_is_window(w) ? w : nullptr; }

void cut_into(std::string* out, const char* text, size_t max) {
  // strnlen stops at max, so a fixed buffer filled to its end without a terminator is not read
  // past.
  out->assign(text, strnlen(text, max));
}

}  // namespace

void desktop_record_change(const std::string& what, const window_object* window, const std::string& detail) {
  std::lock_guard<std::mutex> lock(g_changes_lock);
  // The window's name is copied now, so the entry still reads the same after the window is gone.
  g_changes.push_back({what, window_name(window), detail});
}

std::vector<desktop_change> desktop_changes() {
  std::lock_guard<std::mutex> lock(g_changes_lock);
  return g_changes;
}

void desktop_clear_changes() {
  std::lock_guard<std::mutex> lock(g_changes_lock);
  g_changes.clear();
}

// ---- Hooks.

HHOOK desktop_set_hook(int kind, HOOKPROC procedure, void*, DWORD thread_id) {
  if ((kind != WH_GETMESSAGE && kind != WH_CBT) || !procedure) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HHOOK h;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    g_hooks.push_back(std::make_unique<hook_object>(hook_object{kind, procedure, thread_id}));
    h = g_hooks.back().get();
  }
  desktop_record_change("hook " + std::to_string(kind), nullptr, "thread " + std::to_string(thread_id));
  return h;
}

bool desktop_unhook(HHOOK hook) {
  int kind;
  DWORD thread;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    auto it = std::find_if(g_hooks.begin(), g_hooks.end(), [&](const auto& h) { return h.get() == hook; });
    // The handle is dereferenced only once it has been found in the list. Removing the same hook
    // twice fails the second time, because the object is still there but no longer alive.
    if (it == g_hooks.end() || !hook->alive) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    hook->alive = false;
    kind = hook->kind;
    thread = hook->thread;
  }
  desktop_record_change("unhook " + std::to_string(kind), nullptr, "thread " + std::to_string(thread));
  return true;
}

LRESULT desktop_call_next_hook(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  if (!hook) return 0;
  int kind;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    kind = hook->kind;
  }
  hook_object* next = next_hook(kind, hook);
  return next ? next->procedure(code, wparam, lparam) : 0;
}

void desktop_run_message_hooks(MSG* msg, bool removed) {
  // Only the newest hook is called from here; older ones run only if it passes the message on
  // through desktop_call_next_hook. The hook gets the caller's own MSG, so its changes reach the
  // caller.
  if (hook_object* h = next_hook(WH_GETMESSAGE, nullptr))
    h->procedure(HC_ACTION, removed ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(msg));
}

LRESULT desktop_run_minmax_hooks(HWND window, int command) {
  hook_object* h = next_hook(WH_CBT, nullptr);
  // With no hook the result is 0, which lets the change go ahead.
  return h ? h->procedure(HCBT_MINMAX, reinterpret_cast<WPARAM>(window), command) : 0;
}

// ---- Icons and the notification area.

HICON desktop_load_icon(int resource_id) {
  std::lock_guard<std::mutex> lock(g_shell_lock);
  for (auto& i : g_icon_handles)
    if (i->resource == resource_id) return i.get();
  g_icon_handles.push_back(std::make_unique<icon_object>(icon_object{resource_id}));
  return g_icon_handles.back().get();
}

int desktop_icon_resource(HICON icon) { return icon ? icon->resource : 0; }

bool desktop_notify_icon(DWORD message, const NOTIFYICONDATA* data) {
  if (!data || !icon_window_alive(data->window)) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  std::string what, detail;
  {
    std::lock_guard<std::mutex> lock(g_shell_lock);
    auto it = std::find_if(g_icons.begin(), g_icons.end(),
                           [&](const tray_icon& t) { return t.window == data->window && t.id == data->id; });
    // The first test fails an add when the icon exists (true == true) and a modify or delete when
    // it does not (false == false). The second rejects unknown codes, which would otherwise fall
    // into the modify branch.
    if ((message == NIM_ADD) == (it != g_icons.end()) || message > NIM_DELETE) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (message == NIM_DELETE) {
      // The tip must be copied before erase destroys the icon.
      detail = it->tip;
      g_icons.erase(it);
      what = "tray delete";
    } else {
      if (message == NIM_ADD) {
        g_icons.push_back({});
        // push_back may have moved the vector's storage, so the old iterator cannot be used again.
        it = g_icons.end() - 1;
        it->window = data->window;
        it->id = data->id;
      }
      tray_icon& t = *it;
      // A field whose flag is missing keeps its stored value on a modify and its default on an
      // add.
      if (data->flags & NIF_MESSAGE) t.callback_message = data->callback_message;
      if (data->flags & NIF_ICON) t.icon_resource = desktop_icon_resource(data->icon);
      if (data->flags & NIF_TIP) cut_into(&t.tip, data->tip, 127);
      what = message == NIM_ADD ? "tray add" : "tray modify";
      // Built from the stored icon, so a modify that sends no tip still records the current one.
      detail = "icon " + std::to_string(t.icon_resource) + ", tip \"" + t.tip + "\"";
      if (data->flags & NIF_INFO) {
        cut_into(&t.balloon, data->info, 255);
        cut_into(&t.balloon_title, data->info_title, 63);
        t.balloon_timeout_ms = data->timeout_ms;
      }
    }
  }
  desktop_record_change(what, data->window, detail);
  // A balloon gives a second entry after the tray one. Its text comes from the caller's data
  // because the lock is released and the stored icon may have changed.
  if (message != NIM_DELETE && (data->flags & NIF_INFO)) {
    std::string title, text;
    cut_into(&title, data->info_title, 63);
    cut_into(&text, data->info, 255);
    desktop_record_change("balloon", data->window, title + ": " + text);
  }
  return true;
}

std::vector<tray_icon> desktop_tray_icons() {
  std::lock_guard<std::mutex> lock(g_shell_lock);
  return g_icons;
}

bool desktop_tray_click(HWND window, UINT id, UINT mouse_message) {
  UINT callback = 0;
  {
    std::lock_guard<std::mutex> lock(g_shell_lock);
    for (auto& t : g_icons)
      if (t.window == window && t.id == id) callback = t.callback_message;
  }
  // Zero covers both a missing icon and one without a callback message; no last error is set here.
  if (!callback) return false;
  return desktop_post_message(window, callback, id, static_cast<LPARAM>(mouse_message));
}

// ---- Menus.

HMENU desktop_create_menu(const std::vector<menu_item>& items) {
  // The caller owns the menu until desktop_destroy_menu frees it.
  auto* m = new menu_object;
  m->items = items;
  return m;
}

bool desktop_set_menu_default_item(HMENU menu, UINT command) {
  if (!menu) return false;
  for (auto& i : menu->items)
    if (i.command == command && command != 0) {
      menu->default_command = command;
      return true;
    }
  return false;
}

bool desktop_track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND owner) {
  if (!menu || !desktop_is_window(owner)) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Items Open (the default), a separator and Exit, shown at 10,20 right-aligned and dismissed,
  // give "*Open | - | Exit at 10,20 right, dismissed".
  std::string detail;
  for (auto& i : menu->items) {
    if (!detail.empty()) detail += " | ";
    detail += i.command == 0 ? std::string("-") : (i.command == menu->default_command ? "*" : "") + i.label;
  }
  detail += " at " + std::to_string(x) + "," + std::to_string(y);
  if (flags & TPM_RIGHTALIGN) detail += " right";
  if (flags & TPM_BOTTOMALIGN) detail += " bottom";
  UINT pick;
  {
    std::lock_guard<std::mutex> lock(g_shell_lock);
    pick = g_menu_pick;
    // The pick is used up even when this menu does not contain it, but a call refused above leaves
    // it for the next menu.
    g_menu_pick = 0;
  }
  bool listed = false;
  // Without the test for 0, a dismissed menu would match its separators, whose command is 0.
  for (auto& i : menu->items) listed = listed || (pick != 0 && i.command == pick);
  detail += listed ? ", picked " + std::to_string(pick) : ", dismissed";
  // Recorded before the command is posted, so the menu's entry precedes changes made in handling
  // that command.
  desktop_record_change("menu", owner, detail);
  if (listed) desktop_post_message(owner, WM_COMMAND, pick, 0);
  return true;
}

void desktop_destroy_menu(HMENU menu) { delete menu; }

void desktop_pick_menu_item(UINT command) {
  std::lock_guard<std::mutex> lock(g_shell_lock);
  g_menu_pick = command;
}

// ---- Cursor and shell.

bool desktop_cursor_pos(int* x, int* y) {
  std::lock_guard<std::mutex> lock(g_shell_lock);
  // Both coordinates must be -1 to fail, and the outputs are then left untouched.
  if (g_cursor_x == -1 && g_cursor_y == -1) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  *x = g_cursor_x;
  *y = g_cursor_y;
  return true;
}

void desktop_set_cursor_pos(int x, int y) {
  std::lock_guard<std::mutex> lock(g_shell_lock);
  g_cursor_x = x;
  g_cursor_y = y;
}

std::intptr_t desktop_shell_execute(HWND owner, const char* verb, const char* file) {
  // A refused call returns before anything is recorded.
  if (!verb || !*verb || !file || !*file) return 2;
  // A null or dead owner does not fail the call; the entry just has an empty window name.
  desktop_record_change(std::string("shell ") + verb, desktop_is_window(owner) ? owner : nullptr, file);
  return 42;
}

}  // namespace plat
