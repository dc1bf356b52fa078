// Service control, process information and the user dialogs of the control.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/wintypes/wintypes.h"

// A module of the process: its file (at most 1024 characters) and base.
struct vell_module_record {
  std::string path;
  const void* base = nullptr;
};

// The host process image (the first module) and the control's own module.
void Get_Process_Info(vell_module_record* host, vell_module_record* own);

// The owner window of the control's dialogs: the secure browser's frame with
// this title, else the browser's frame; null when there is none.
plat::HWND Find_ActiveX_Window(const char* title);

// The tunnel service's presence: its named event exists and the service
// manager reports the service running.
bool Service_Running();

// Start and stop a Windows service, waiting up to about total_ms in `checks`
// checks (at least 1). 1 running / stopped, 0 not.
int Start_Service(const char* name, plat::DWORD total_ms, int checks);
int Stop_Service(const char* name, plat::DWORD total_ms, int checks);

// The waits between the attempts and checks above (default: a real sleep);
// tests give their own. Null restores the default.
using vell_wait_fn = void (*)(plat::DWORD ms);
void vell_set_wait(vell_wait_fn wait);

const char* service_state_name(plat::DWORD state);

// 0 (balloon) or 2 (dialog) for a reason code; 500 (the about text) is 2.
int message_severity(int code);

// The message dialog (103) when the code's severity asks for it, and the
// trust question (106): answer 0 Don't Trust, 1 Trust Server, 2 Trust Server
// with "Always ask me for this web site" ticked. `instance` is the module the
// dialogs come from; `module_path` gives the folder of the dialog bitmap.
void AlertUser(int code, const char* text, int* answer, const void* instance, plat::HWND owner,
               const char* module_path);
void AskUser(const char* text, int* answer, const void* instance, plat::HWND owner, const char* module_path);

// The user's rights (an administrator whose group is usable, not held for
// deny only) and the browser's protected mode.
bool IsUserAdmin();
bool IsProtectedMode();

// The name of the tunnel service and its presence event.
inline constexpr const char* VELL_SERVICE_NAME = "ZQQuillan";
inline constexpr const char* VELL_SERVICE_EVENT = "Quillan";
