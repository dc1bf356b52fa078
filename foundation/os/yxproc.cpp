/*
 * Starts programs from Windows command lines and reduces their exit codes to classes. YxRunCommand
 * goes through YxSpawn, which splits the line and hands it to YxCreateProcess, falling back on
 * YxPathSearch when the first start fails. The process handle then goes to the wait functions,
 * which fetch the exit code and pass it to YxExitClass. Whoever receives a handle from YxSpawn or
 * YxCreateProcess must close it; the wait functions leave it open.
 */
#include "foundation/os/yxproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/file/fs.h"
#include "platform/process/process.h"

using namespace plat;

int YxCreateProcess(int flags, HANDLE* process, const char* application, const char* command_line,
                    const void* environment) {
  if (process) *process = nullptr;
  DWORD creation = 0;
  if (flags & YX_PROC_DETACHED) creation = DETACHED_PROCESS;
  else if (flags & YX_PROC_NO_WINDOW) creation = CREATE_NO_WINDOW;
  // Either flag turns inheritance off, even though only one of them decides the creation mode.
  BOOL inherit = (flags & (YX_PROC_NO_WINDOW | YX_PROC_DETACHED)) ? FALSE : TRUE;
  UINT old_mode = 0;
  if (flags & YX_PROC_NO_ERROR_BOXES) old_mode = set_error_mode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  BOOL ok = create_process(application, command_line, nullptr, nullptr, inherit, creation, environment,
                           nullptr, &startup, &info);
  if (flags & YX_PROC_NO_ERROR_BOXES) {
    // Restoring the error mode might overwrite the last error, so the one left by create_process
    // is saved across it for the caller.
    DWORD e = last_error();
    set_error_mode(old_mode);
    set_last_error(e);
  }
  if (!ok) return 0;
  // The thread handle is not handed out, so it is closed here; so is the process handle when the
  // caller did not ask for it.
  close_handle(info.hThread);
  if (process) *process = info.hProcess;
  else close_handle(info.hProcess);
  return 1;
}

namespace {

bool file_exists(const std::string& windows_path) {
  return get_file_attributes(windows_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// The first folder that holds the file ends the search, even when its name does not fit. When
// nothing is found, *size keeps its old value.
int YxPathSearch(const char* variable, int* size, char separator, const char* file,
                 char* directory) {
  if (!variable || !file) return 0;
  const char* value = std::getenv(variable);
  if (!value) return 0;
  // The whole value is searched: a cut list could end in a folder other than
  // the one named.
  std::string_view rest(value);
  while (true) {
    size_t end = rest.find(separator);
    std::string dir(rest.substr(0, end));
    // Empty entries are skipped: "C:\a;;D:\b" gives two folders to test. Without this the file
    // would be looked for in the root.
    if (!dir.empty()) {
      std::string path = dir + '\\' + file;
      if (path.size() <= 1023 && file_exists(path)) {
        int length = static_cast<int>(dir.size());
        if (directory) {
          // The folder and its NUL must fit; a cut folder would name another.
          if (!size || length >= *size) {
            if (size) *size = length;
            return 0;
          }
          std::memcpy(directory, dir.c_str(), dir.size() + 1);
        }
        if (size) *size = length;
        return 1;
      }
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end + 1);
  }
}

int YxSpawn(const char* command_line, HANDLE* process, int flags) {
  if (process) *process = nullptr;
  if (!command_line) return 0;
  std::string_view line(command_line);
  if (line.size() > 1023) return 0;
  std::string_view program, rest;
  // The line `"C:\a b\tool" -x` gives the program C:\a b\tool and keeps the blank before -x in
  // rest; an unquoted line loses the one blank or tab that ended its program.
  if (!line.empty() && line[0] == '"') {
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos) {
      // An unterminated quote: the program runs to the end of the line.
      program = line.substr(1);
    } else {
      program = line.substr(1, close - 1);
      rest = line.substr(close + 1);
    }
  } else {
    size_t end = line.find_first_of(" \t");
    program = line.substr(0, end);
    if (end != std::string_view::npos) rest = line.substr(end + 1);
  }
  size_t slash = program.rfind('\\');
  std::string base(slash == std::string_view::npos ? program : program.substr(slash + 1));
  std::string app(program), args;
  // The new command line starts with the program's bare name, without folder or quotes.
  // "C:\bin\ping -n 1" starts C:\bin\ping.exe with "ping -n 1".
  if (app.find(".exe") != std::string::npos || app.find(".bat") != std::string::npos) {
    args = base + " " + std::string(rest);
  } else {
    app += ".exe";
    args = base + " ";
    if (line.size() > program.size()) args += rest;
  }
  if (YxCreateProcess(flags, process, app.c_str(), args.c_str(), nullptr)) return 1;
  char dir[1024];
  int size = sizeof dir;
  if (!YxPathSearch("PATH", &size, ';', app.c_str(), dir)) {
    // The size is set again because a folder that did not fit has overwritten it. Environment
    // names are case-sensitive here, hence the second spelling.
    size = sizeof dir;
    if (!YxPathSearch("path", &size, ';', app.c_str(), dir)) return 0;
  }
  std::string found = std::string(dir) + '\\' + app;
  // Of the caller's flags, only the no-window bit is carried into this second attempt.
  return YxCreateProcess(flags & YX_PROC_NO_WINDOW, process, found.c_str(), args.c_str(), nullptr);
}

int YxExitClass(DWORD code) {
  DWORD high = code >> 16;
  // Exceptions of warning severity (breakpoint, single step, misalignment)
  // end a process as a crash as well.
  if (high == 0x8000 && (code & 0xFFFF) != 0) return 4096;
  // Ordinary exit codes end here, including non-zero ones: a program that returns 1 has class 0,
  // so YxWaitProcessOk counts it as a success.
  if (high != 0xC000) return 0;
  switch (code) {
    case STATUS_ACCESS_VIOLATION:
    case STATUS_ARRAY_BOUNDS_EXCEEDED:
      return 2;
    case STATUS_ILLEGAL_INSTRUCTION:
      return 256;
    case STATUS_FLOAT_DENORMAL_OPERAND:
    case STATUS_FLOAT_DIVIDE_BY_ZERO:
    case STATUS_FLOAT_INEXACT_RESULT:
    case STATUS_FLOAT_INVALID_OPERATION:
    case STATUS_FLOAT_OVERFLOW:
    case STATUS_FLOAT_UNDERFLOW:
      return 128;
    case STATUS_FLOAT_STACK_CHECK:
    case STATUS_STACK_OVERFLOW:
      return 1024;
    case STATUS_INTEGER_DIVIDE_BY_ZERO:
      return 2048;
    default:
      return 4096;
  }
}

int YxWaitProcess(HANDLE process, int* exit_class, DWORD* exit_code, int poll) {
  if (!process) return 0;
  // With poll set, a process that is still running gives 0, the same result as a failed wait.
  if (wait_for_single(process, poll ? 0 : INFINITE) != WAIT_OBJECT_0) return 0;
  DWORD code = 0;
  if (!process_exit_code(process, &code)) return 0;
  if (exit_code) *exit_code = code;
  if (exit_class) *exit_class = YxExitClass(code);
  return 1;
}

int YxWaitProcessOk(HANDLE process, DWORD* exit_code, int poll) {
  int cls = -1;
  // The class is looked at only after a successful wait. After a crash the result is 0, but
  // exit_code has been stored.
  return YxWaitProcess(process, &cls, exit_code, poll) && cls == 0 ? 1 : 0;
}

int YxRunCommand(const char* command_line, DWORD* exit_code, int wait) {
  HANDLE process = nullptr;
  if (!YxSpawn(command_line, &process, 0)) return 0;
  // Without wait, exit_code is left untouched and 1 means only that the program started.
  int result = wait ? YxWaitProcessOk(process, exit_code, 0) : 1;
  close_handle(process);
  return result;
}
