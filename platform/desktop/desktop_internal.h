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
};

}  // namespace plat
