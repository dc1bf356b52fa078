// Acting as another user, and finding processes, for the service that runs
// as root on behalf of the user at the console.
//
// What callers may rely on:
// - Impersonation is per thread: impersonate() gives the calling thread the
//   user's file-system uid and gid and supplementary groups (setfsuid,
//   setfsgid and the thread's own setgroups), so the files it opens and
//   creates are checked and owned as that user's, while every other thread
//   of the process keeps its own identity. Nothing calls setuid. The paths
//   and registry stand-ins follow the thread's user (plat::effective_user_id:
//   %APPDATA% and HKEY_CURRENT_USER are the impersonated user's).
// - Only root may impersonate: otherwise impersonate() fails with
//   ERROR_PRIVILEGE_NOT_HELD and changes nothing. revert() returns the
//   thread to the process's own identity; a revert that the kernel refuses
//   fails with ERROR_ACCESS_DENIED and leaves the thread as it was.
// - Processes are found through /proc: process_ids() lists them, their
//   image name is the base name of the executable (of /proc/<pid>/exe, or of
//   the command when that link cannot be read), and their identity is the
//   effective uid and gid, with the supplementary groups, of /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace plat::identity {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;  // the user's login name; "" for root
  std::string home;  // from the password database
};

// The identity a process runs with. ERROR_INVALID_PARAMETER when there is no
// such process.
DWORD process_identity(pid_t pid, Identity* out);
// The identity of a user id from the password and group databases.
// ERROR_NO_SUCH_USER (1317) when it is unknown.
DWORD user_identity(uid_t uid, Identity* out);

// The environment a user's processes start with, "NAME=value" entries:
// the Windows folder variables of the user's profile (USERPROFILE, APPDATA,
// TEMP, ...), USERNAME, and HOME, USER, LOGNAME and PATH.
std::vector<std::string> user_environment(const Identity& who);

// The calling thread acts as `who` until revert().
DWORD impersonate(const Identity& who);
DWORD revert();
// The identity the calling thread acts as; null when it acts as the process.
const Identity* thread_identity();

// The ids of the running processes, in increasing order.
std::vector<pid_t> process_ids();
// The executable's base name ("" when the process is gone).
std::string process_image_name(pid_t pid);

}  // namespace plat::identity
