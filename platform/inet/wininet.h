// WinINet's HTTP requests (InternetOpen, InternetConnect, HttpOpenRequest,
// HttpSendRequest, HttpQueryInfo, InternetReadFile, InternetCloseHandle,
// the request's security flags and InternetErrorDlg), over libcurl.
//
// What callers may rely on:
// - Handles: internet (internet_open), connection (internet_connect: host
//   and port, nothing is sent yet), request (http_open_request); each is
//   closed with internet_close_handle. A request's handle keeps its
//   connection's settings.
// - http_send_request performs the whole exchange: the response body is
//   kept in an unnamed temporary file (at most kMaxBody bytes) that
//   internet_read_file then reads piece by piece; a read of 0 bytes is the
//   end of the body. A body cut short by the peer (fewer bytes than its
//   length said, or a broken chunked encoding) is read up to where it broke,
//   then the read fails with ERROR_INTERNET_CONNECTION_RESET. Any HTTP status
//   is a successful send; http_query_info with HTTP_QUERY_STATUS_CODE |
//   HTTP_QUERY_FLAG_NUMBER gives it.
// - TLS (INTERNET_FLAG_SECURE) verifies the server's chain against the ROOT
//   store of platform/cert through OpenSSL, and its name. A failure is the
//   send's error: ERROR_INTERNET_SEC_CERT_DATE_INVALID (a certificate
//   outside its validity), ERROR_INTERNET_INVALID_CA (no chain to a trusted
//   root), ERROR_INTERNET_SEC_CERT_CN_INVALID (the name does not match),
//   ERROR_INTERNET_SEC_CERT_ERRORS (anything else about the certificate).
//   The request's INTERNET_OPTION_SECURITY_FLAGS with
//   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, _IGNORE_UNKNOWN_CA or
//   _IGNORE_CERT_CN_INVALID let exactly that failure pass (the other checks
//   still run). Revocation is not checked. Other failures:
//   ERROR_INTERNET_CANNOT_CONNECT, ERROR_INTERNET_NAME_NOT_RESOLVED,
//   ERROR_INTERNET_TIMEOUT (no progress for 60 s), ERROR_INTERNET_CONNECTION_RESET.
// - INTERNET_OPEN_TYPE_PRECONFIG takes the LAN connection's manual proxy of
//   the calling thread's user (platform/inet's per-connection settings)
//   when one is set, else goes direct; INTERNET_OPEN_TYPE_DIRECT goes direct.
// - internet_error_dlg asks the desktop (platform/desktop, kind
//   "InternetErrorDlg", the error's text): yes gives ERROR_SUCCESS and
//   changes nothing, no gives ERROR_CANCELLED.
#pragma once

#include <cstdint>

#include "platform/inet/inet.h"
#include "platform/wintypes/wintypes.h"

namespace plat::inet {

using HWND_ = void*;
using INTERNET_PORT = WORD;

inline constexpr std::uint64_t kMaxBody = 512ull << 20;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_CANCELLED = 1223;

HINTERNET internet_open(const char* agent, DWORD access_type, const char* proxy, const char* bypass, DWORD flags);
HINTERNET internet_connect(HINTERNET internet, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD flags, std::uintptr_t context);
HINTERNET http_open_request(HINTERNET connect, const char* verb, const char* object, const char* version,
                            const char* referrer, const char** accept_types, DWORD flags, std::uintptr_t context);
BOOL http_send_request(HINTERNET request, const char* headers, DWORD headers_length, void* optional,
                       DWORD optional_length);
BOOL http_query_info(HINTERNET request, DWORD info_level, void* buffer, DWORD* length, DWORD* index);
BOOL internet_read_file(HINTERNET file, void* buffer, DWORD to_read, DWORD* read);
BOOL internet_close_handle(HINTERNET handle);
// INTERNET_OPTION_SECURITY_FLAGS of a request (a DWORD).
BOOL internet_query_request_option(HINTERNET request, DWORD option, void* buffer, DWORD* length);
BOOL internet_set_request_option(HINTERNET request, DWORD option, const void* buffer, DWORD length);
DWORD internet_error_dlg(HWND_ owner, HINTERNET request, DWORD error, DWORD flags, void** data);

}  // namespace plat::inet
