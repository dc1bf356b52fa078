// The control's utility layer: files and folders, downloads from the portal,
// the Authenticode check of downloaded cabinets with the signer's name,
// cabinet extraction, processes and the environment probes.
#pragma once

#include <cstddef>
#include <string>

// The accepted signer names.
inline constexpr const char* kAcceptedSigners[] = {"Zorquin Software Technologies Ltd.",
                                                   "Zorquin Software Technologies Inc."};
inline constexpr std::size_t kPortalBufferSize = 501024;

// Files and folders (Windows paths).
bool IsFileExists(const char* path, std::string* full_path);
bool CreateFile(const char* path);
bool copyFile(const char* source, const char* target, bool overwrite);
const char* path_separator();
bool deleteFile(const char* path);
bool deleteDir(const char* folder);
bool createDir(const char* folder);
bool rec_mkdir(const char* path);
bool writeDataIntoFile(const char* path, const char* text);
std::string GetTempDir();
bool DK_ExpandEnvironmentStrings(std::string* text);
// The quoted full path of `name` in the system folder into `buffer` (when
// given); the size of that text with its NUL, 0 on failure.
std::size_t AddFullPathAndQuotes(const char* name, char* buffer);
bool isFtpExe(const char* path);
bool isIExplore(const char* path);
// Whether `name` names one file of a folder: not empty, no "..", and no
// "\", "/" or ":" (so it can neither climb out nor name a drive).
bool isSafeFileName(const char* name);

// Downloads from the portal host.
bool downloadFile(const char* url, const char* folder, const char* target);
bool getFileFromURL(const char* url, std::FILE* file);
bool get_buf(const char* server, const char* object, char* buffer, unsigned long* size, std::FILE* file);
bool get_buf_ex(const char* server, const char* object, char* buffer, unsigned long* size, std::FILE* file, bool tls);
bool DownloadEmbeddedPackage(const char* name);
bool DownloadDockHostFile(const char* name);

// Signatures and cabinets.
bool VerifyTrust(const char* path);
bool verifyPackage(const char* cabinet);
bool verifyPackageSignature(const char* file, const char* target);
bool IterateCabinet(const char* cabinet, const char* folder, const char* entry, const char* new_name);
bool ExtractPackageFile(const char* cabinet, const char* entry, const char* folder, const char* new_name);
bool ExtractAllPackageFiles(const char* cabinet, const char* folder);

// Processes: 0 started (and with `wait`, ended with an exit code the caller
// reads through *exit_code when given), 82 not started.
int RunProcess(const char* command, bool wait, const char* folder, unsigned long* exit_code = nullptr);
// The program of a command line (its first token, a quoted one with its
// quotes) and, through *argument_bytes, the size of the rest after blanks.
std::string command_program(const char* command, std::size_t* argument_bytes);
// An address as the log may show it: "<SCHEME://HOST, N bytes>", or
// "<N bytes>" when it has no host; its path and query (which may carry
// session tokens) and any user name and password stay out of the log.
std::string DK_UrlForLog(const std::string& url);
int DK_CreateProcess(const char* command, bool wait, const char* folder, unsigned long* exit_code = nullptr);

// Package modules: loaded only after their signature check (the module
// file is a signed cabinet holding the shared object, platform/module).
namespace plat::module {
struct Module;
}
plat::module::Module* loadDll(const char* folder, const char* module);
int callDllFunction(const char* folder, const char* module, const char* export_name, void* argument);
int callDllFunctionArgs(const char* folder, const char* module, const char* export_name, char** argv, int argc);
// Unloads the module loaded from that folder: 0, or -1 when none is.
int freeDll(const char* folder, const char* module);

// The callback package modules receive: type 1 calls the page function
// argv[0] with the other texts (later, on the browser thread), type 2
// downloads argv[0] from the portal into the file argv[1], type 3 logs
// argv[0]; other types do nothing. 0 done, -1 failed. Any thread.
int DockhostCallback(int type, char** argv, int argc);

// Environment probes.
bool GetNtVersion(unsigned* major, unsigned* minor, unsigned* sp_major);
bool isVista();
bool isIEHigherThan7();  // computed once per process
bool isWin64Bit();
// A message box only in debug mode (%appdata%\Zorquin\quillan\dbgmode exists): its answer, else -1.
int MsgBoxOnDebug(void* window, const char* text, const char* caption, unsigned style);

