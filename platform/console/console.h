// Console control handlers in the shape of SetConsoleCtrlHandler.
//
// What callers may rely on:
// - The console's control events are the process's signals: SIGINT is
//   CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT and
//   SIGTERM CTRL_SHUTDOWN_EVENT. The signals are taken over when the first
//   handler is added (until then they keep their default action): from then
//   on the thread that added it, and every thread it starts, blocks them,
//   and a thread of this stand-in takes them from the process. Add the first
//   handler before starting threads.
// - As on Windows, the handlers of an event run on a thread of their own,
//   never inside a signal handler, the last added first, until one returns
//   TRUE. When none does, the process ends as Windows' default handler ends
//   it: ExitProcess(STATUS_CONTROL_C_EXIT).
// - A null handler added with TRUE makes the process ignore CTRL_C_EVENT
//   (removed with FALSE). A handler added twice runs twice; removing it
//   takes one of them away. Removing a handler that is not there fails with
//   ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/wintypes/wintypes.h"

namespace plat {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using console_handler_fn = BOOL (*)(DWORD ctrl_type);

BOOL set_console_ctrl_handler(console_handler_fn handler, BOOL add);

}  // namespace plat
