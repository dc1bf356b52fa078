// Debugger presence and debugger output.
//
// A debugger is present when a tracer is attached to the process (TracerPid
// in /proc/self/status). Debugger output (OutputDebugString) is written to
// standard error, where a developer running the program under a debugger
// sees it.
#pragma once

namespace plat {

// IsDebuggerPresent.
bool is_debugger_present();

// OutputDebugString: writes `text` as it stands (no newline is added).
void output_debug_string(const char* text);

}  // namespace plat
