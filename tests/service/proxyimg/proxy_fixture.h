// Shared pieces of the proxy image tests: the user's settings in the hive,
// a dump of the whole hive and of the user's folder for before/after
// comparisons, and evaluation of a PAC file with pactester.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/inet/inet.h"
#include "service/proxyimg/proxy_image.h"

namespace qtest {

// The calling thread's user's proxy settings of the default connection.
void set_user_proxy(plat::DWORD flags, const std::string& server, const std::string& bypass, const std::string& url);
// flags and AutoConfigURL of the default connection.
plat::DWORD user_proxy_flags();
std::string user_proxy_url();

// Every key and value (type and bytes) below HKEY_USERS\<sid>, as text.
std::string dump_hive(const std::string& sid);
// Names, sizes and owners of the files in a host folder, sorted.
std::vector<std::string> list_folder(const std::string& host_dir);

// The host path of a Windows path.
std::string host_path(const std::string& windows_path);

// pactester's answer for url (and host) with the PAC file at host path
// `pac`; "ERROR: ..." when the script does not parse or run.
std::string pac_answer(const std::string& pac, const std::string& url, const std::string& host);

struct PacCase {
  const char* url;
  const char* host;
  const char* expect;
};
// Checks every case against the PAC file.
void expect_routes(const std::string& pac, const std::vector<PacCase>& cases);

}  // namespace qtest
