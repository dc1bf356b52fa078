// The window object shared by the desktop's two files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/desktop.h"

namespace plat {

struct window_object {
  std::string class_name;
  std::string title;
  WNDPROC procedure = nullptr;
  void* user = nullptr;
  DWORD thread = 0;
  bool alive = true;
  int show_state = SW_SHOWNORMAL;
  bool minimized = false;
};

// Records a window or tray change (desktop_changes).
void desktop_record_change(const std::string& what, const window_object* window, const std::string& detail);
// The message hooks of the calling thread for a message just taken from
// its queue; the CBT hooks for a show command (nonzero: blocked). Called
// without the window lock.
void desktop_run_message_hooks(MSG* msg, bool removed);
LRESULT desktop_run_minmax_hooks(HWND window, int command);

}  // namespace plat
