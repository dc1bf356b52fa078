/*
 * Keeps a last-error code for each thread, translates errno values into Windows codes, and turns
 * Windows codes into message text. win32_from_errno and wsa_from_errno are plain lookups that
 * change no state; set_last_error_from_errno joins the first of them to the thread's stored code.
 * format_message works on the code it is given, not on the stored one, and finds the text in a map
 * that text_table builds from kTexts on first use. The two errno lookups can answer differently
 * for the same value, so the caller has to pick the one that fits its API.
 */
#include "platform/error/error.h"

#include <cerrno>
#include <unordered_map>

namespace plat {

namespace {

// One copy per thread, so a failure on one thread cannot overwrite the code another thread is
// about to read. A new thread starts with ERROR_SUCCESS and does not inherit its creator's code.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// One row of the message table. The codes come from several families that share one DWORD space:
// small Win32 numbers, Winsock from 10000, WinINet from 12000, and HRESULT or device setup values
// with the top bit set. The text has no line break at its end, since format_message adds it, and
// it points at a string literal, so it is never freed.
struct Text {
  DWORD code;
  const char* text;
};

// Texts for the codes the stand-ins report, as the system's table words them.
constexpr Text kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_PARTIAL_COPY, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {ERROR_DEPENDENT_SERVICES_RUNNING, "A stop control has been sent to a service that other running services are dependent on."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_NO_THREAD, "A thread could not be created for the service."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_DEPENDENCY_DELETED, "The dependency service does not exist or has been marked for deletion."},
    {ERROR_SERVICE_NEVER_STARTED, "No attempts to start the service have been made since the last boot."},
    {ERROR_DUPLICATE_SERVICE_NAME, "The name is already in use as either a service name or a service display name."},
    {ERROR_SERVICE_NOT_IN_EXE, "The executable program that this service is configured to run in does not implement the service."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CLIPBOARD_NOT_OPEN, "Thread does not have a clipboard open."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_UNKNOWN_REVISION, "The revision level is unknown."},
    {ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NO_SUCH_USER, "The specified account does not exist."},
    {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
    {ERROR_ALLOTTED_SPACE_EXCEEDED, "No more memory is available for security information updates."},
    {ERROR_BAD_TOKEN_TYPE, "The type of the token is inappropriate for its attempted use."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {ERROR_OBJECT_ALREADY_EXISTS, "The object already exists."},
    {ERROR_CTX_WINSTATION_NOT_FOUND, "The specified session cannot be found."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTOTYPE, "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system or no implementation for it exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSASYSNOTREADY, "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported."},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAEDISCON, "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown sequence."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
    // Security package statuses (as HRESULTs) the TLS and NTLM stand-ins
    // report. SEC_E_INCOMPLETE_CREDENTIALS (0x80090320) has no text here: the
    // TLS layer words that failure itself when the system gives none.
    {12009, "The request named an Internet option that is not valid."},
    {12180, "Automatic proxy detection found no automatic configuration script."},
    {0x80090300, "Not enough memory is available to complete this request"},
    {0x80090301, "The handle specified is invalid"},
    {0x80090302, "The function requested is not supported"},
    {0x80090304, "The Local Security Authority cannot be contacted"},
    {0x80090305, "The requested security package does not exist"},
    {0x80090308, "The token supplied to the function is invalid"},
    {0x8009030D, "The credentials supplied to the package were not recognized"},
    {0x8009030E, "No credentials are available in the security package"},
    {0x80090310, "The message supplied for verification is out of sequence"},
    {0x80090317, "The context has expired and can no longer be used."},
    {0x80090318, "The supplied message is incomplete.  The signature was not verified."},
    {0x80090321, "The buffers supplied to a function was too small."},
    {0x80090322, "The target principal name is incorrect."},
    {0x80090326, "The message received was unexpected or badly formatted."},
    {0x80090330, "The specified data could not be decrypted."},
    {0x80090331, "The client and server cannot communicate, because they do not possess a common algorithm."},
    // CryptoAPI errors (as HRESULTs) the certificate stand-in reports.
    {0x80070057, "The parameter is incorrect."},
    {0x80092004, "Cannot find object or property."},
    {0x80092007, "The specified certificate is self signed."},
    {0x8009200F, "Final closure is pending until additional frees or closes."},
    {0x8009310B, "ASN1 bad tag value met."},
    {0x80096004, "The signature of the certificate cannot be verified."},
    {0x80096019, "A certificate's basic constraint extension has not been observed."},
    {0x800B0101, "A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},
    {0x800B0103, "A certificate that can only be used as an end-entity is being used as a CA or vice versa."},
    {0x800B0109, "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
    {0x800B010A, "A certificate chain could not be built to a trusted root authority."},
    {0x800B010F, "The certificate's CN name does not match the passed value."},
    {0x800B0110, "The certificate is not valid for the requested usage."},
    // Device setup's codes the SetupAPI stand-in reports.
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {0xE0000003, "A syntax error was found in the INF, or it asks for something device setup does not do here."},
    {0xE0000100, "The style of the INF is different than what was requested."},
    {0xE0000101, "The required section was not found in the INF."},
    {0xE0000102, "The required line was not found in the INF."},
    {0xE0000200, "There is no class associated with the INF."},
    {0xE0000203, "There is no driver selected for the device information set or element."},
    {0xE0000205, "The device instance name is invalid."},
    {0xE0000207, "The device instance already exists."},
    {0xE0000209, "The class is invalid."},
    {0xE000020B, "The device instance does not exist."},
    {0xE000020E, "The class installer has asked for the default action."},
    {0xE0000210, "The hardware profile is invalid."},
    {0xE0000215, "There are no class-install parameters for the device."},
    {0xE0000226, "The co-installer asked for post-processing."},
    {0xE0000227, "The co-installer is invalid: it could not be loaded or has no such entry."},
    {0xE0000228, "There are no compatible drivers for this device."},
    {0xE000023D, "The INF is in use by devices and cannot be deleted."},
    // Signatures, cabinets, modules, WinINet and the Windows Installer.
    {0x80092009, "Cannot find the requested object."},
    {0x800B0003, "The form specified for the subject is not one supported or known by the specified trust provider."},
    {0x800B0100, "No signature was present in the subject."},
    {0x80096002, "The certificate for the signer of the message is invalid or not found."},
    {0x80096010, "The digital signature of the object did not verify."},
    {29, "The system cannot write to the specified device."},
    {127, "The specified procedure could not be found."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {1223, "The operation was canceled by the user."},
    {1603, "Fatal error during installation."},
    {1605, "This action is only valid for products that are currently installed."},
    {1619, "This installation package could not be opened. Verify that the package exists and that you can access it, or contact the application vendor to verify that this is a valid Windows Installer package."},
    {1639, "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help."},
    {3010, "The requested operation is successful. Changes will not be effective until the system is rebooted."},
    {12002, "The operation timed out"},
    {12007, "The server name or address could not be resolved"},
    {12018, "The type of handle supplied is incorrect for this operation"},
    {12029, "A connection with the server could not be established"},
    {12031, "The connection with the server was reset"},
    {12037, "The certificate date is invalid or has expired"},
    {12038, "The certificate's CN name does not match the passed value"},
    {12044, "The server is requesting client authentication"},
    {12045, "The certificate authority is invalid or incorrect"},
    {12055, "The certificate contains errors"},
    {12057, "The revocation status of the certificate could not be checked"},
    {12150, "The requested header could not be located"},
};

// Turns the kTexts array into a hash map, so a lookup does not walk the whole array. The
// function-local static is built by the first caller, and C++ makes other threads wait until that
// is done. Nothing changes the map afterwards, so threads can read it together without a lock.
// Building it on first use also lets code that runs during the static initialisation of another
// source file ask for a text.
const std::unordered_map<DWORD, const char*>& text_table() {
  static const std::unordered_map<DWORD, const char*> table = [] {
    std::unordered_map<DWORD, const char*> t;
    // emplace does nothing when the code is already there, so with two rows of the same code the
    // earlier one wins and the later one has no effect. Only the pointer is copied, not the text.
    for (const Text& e : kTexts) t.emplace(e.code, e.text);
    return t;
  }();
  return table;
}

}  // namespace

// Reading does not reset the code. It stays until the same thread stores another one, so it should
// be read right after the call that failed.
DWORD last_error() { return t_last_error; }

// Takes the code as it is, without checking that it has a text in kTexts. Storing ERROR_SUCCESS
// clears an earlier failure.
void set_last_error(DWORD code) { t_last_error = code; }

// Takes the errno value as an argument and does not read errno itself, so the caller can save it
// before cleanup calls such as close change it. The code is also returned, which lets a caller
// store and return it in one statement. ENOENT, for example, stores and returns
// ERROR_FILE_NOT_FOUND, which is 2.
DWORD set_last_error_from_errno(int e) {
  DWORD code = win32_from_errno(e);
  t_last_error = code;
  return code;
}

// Translates an errno value into a general Win32 code; wsa_from_errno gives the Winsock ones.
// Several values can share a result, as EMFILE and ENFILE do, so the errno cannot be recovered
// from it. The function sees the number alone and not the call that failed, so a caller that needs
// a more exact code has to choose it before coming here. It expects positive values: a negated one
// such as -2 matches no case and ends as ERROR_GEN_FAILURE.
DWORD win32_from_errno(int e) {
  switch (e) {
    // Zero counts as success, so passing an errno that no call has set reports no failure at all.
    case 0: return ERROR_SUCCESS;
    // The system reports ENOENT both for a missing file and for a missing directory on the way to
    // it, so both come out as ERROR_FILE_NOT_FOUND. ERROR_PATH_NOT_FOUND comes only from ENOTDIR,
    // where a part of the path exists but is not a directory.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // EACCES usually means that the permissions of the file refuse, EPERM that the operation needs
    // a privilege. Both become ERROR_ACCESS_DENIED; ERROR_PRIVILEGE_NOT_HELD is never given here.
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    case EROFS: return ERROR_WRITE_PROTECT;
    // Windows has two codes for this, ERROR_FILE_EXISTS (80) and ERROR_ALREADY_EXISTS (183). This
    // function gives the second, whatever kind of object was in the way.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // The same errno becomes WSAECONNRESET in wsa_from_errno, so the result depends on whether the
    // caller treats the descriptor as a pipe or as a socket.
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // C library calls such as getcwd and getpwnam_r use ERANGE for a buffer that is too small,
    // which is what this code tells the caller. strtol sets ERANGE for a number that overflows,
    // which is another meaning, so its errno is not one to pass in.
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    // ERROR_TIMEOUT is 1460. WAIT_TIMEOUT, 258, is what a wait function returns and is a different
    // code, so a comparison against it does not match this result.
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    case EIO: return ERROR_IO_DEVICE;
    // On Windows a cancelled overlapped request ends with ERROR_OPERATION_ABORTED (995), so
    // cancelled work shows up here the way callers of that API expect.
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    // Linux gives ENOTSUP and EOPNOTSUPP the same number, so this case covers both. A second label
    // for ENOTSUP would not compile there, as duplicate case values are an error.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    // Values without a case, among them EINTR and EAGAIN, land here. The result is a failure code
    // and not 0, so an unlisted errno cannot be taken for success, but the original number is
    // lost.
    default: return ERROR_GEN_FAILURE;
  }
}

// Translates the errno of a socket call. The cases are spelled out because the codes cannot be
// computed by adding a constant: EINTR is 4 and WSAEINTR 10004, but ECONNREFUSED is 111 on Linux
// and WSAECONNREFUSED is 10061. The result is only returned. Unlike set_last_error_from_errno,
// this function does not store it, so the caller passes it to set_last_error if the thread should
// report it.
int wsa_from_errno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // Two different mistakes stay apart: EBADF is a descriptor that is not open, while ENOTSOCK
    // below is an open one that is not a socket.
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case serves both. It tells the
    // caller that a non-blocking socket is not ready yet and that the call can be tried again
    // later.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // A write to a connection that can no longer be written to gives EPIPE. Winsock has no code of
    // that name, so it is reported as a reset connection, the same as ECONNRESET.
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    // Lack of socket buffers and lack of memory both reach a Winsock caller as a shortage of
    // buffer space.
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // The default is the same code as for a true EINVAL, so WSAEINVAL from here can also stand for
    // a value that is not listed, such as EIO. win32_from_errno uses the separate
    // ERROR_GEN_FAILURE for that.
    default: return WSAEINVAL;
  }
}

// Builds the text from kTexts alone and does not touch the thread's last error. Each text gets a
// carriage return and a line feed, so a caller that puts it inside a line has to cut two
// characters. Code 5, ERROR_ACCESS_DENIED, gives "Access is denied." and those two. Placeholders
// are not filled in: ERROR_BAD_EXE_FORMAT returns its %1 as it is.
std::string format_message(DWORD code) {
  const auto& table = text_table();
  auto it = table.find(code);
  // An empty string means that the code has no row. A text that was found is never empty, because
  // the line break is added to it, so the caller can test for empty and supply words of its own.
  if (it == table.end()) return std::string();
  std::string s(it->second);
  s += "\r\n";
  return s;
}

}  // namespace plat
