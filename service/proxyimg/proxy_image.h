// ProxyImage: the browser's proxy settings of the logged-on user, saved in
// an image file while a tunnel is up and replaced by a generated PAC script
// that sends the encryption domain direct and everything else where the
// user's own settings sent it; restored afterwards. Settings, folders and
// files are read and written as the logged-on user (service/runas; as the
// service itself when nobody is logged on). Event-loop thread only. Log
// topics "proxysupp" and "proxy_API".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/inet/inet.h"

// One block of the encryption domain (host order).
struct prx_enc_range {
  std::uint32_t network;
  std::uint32_t mask;
};

// Results.
enum {
  PRX_OK = 1,            // SetEncDomainPrxSetting, Store, LoadImgFromFile
  PRX_RESTORED = 2,      // RestoreProxySetting: done, or nothing to restore
  PRX_FAILED = 3,
};
constexpr int PRX_LOADED = 2;         // LoadCurrentProxyConfiguration, SetImgSetting
constexpr int PRX_FILE_FAILED = 0;    // Store, LoadImgFromFile
constexpr int PRX_PARSE_OK = 2;       // prx_parse_serverNport, prx_append_serverNport

// The image file: exactly this many bytes, at the offsets below.
constexpr std::size_t PRX_IMAGE_SIZE = 1832;
constexpr std::size_t PRX_TEXT = 256;

// The image: in memory and, serialised, the content of the image file.
struct prx_image {
  char connection[PRX_TEXT];       //    0
  std::uint32_t auto_detect;       //  256: PROXY_TYPE_AUTO_DETECT or 0
  std::uint32_t script_flag;       //  260: PROXY_TYPE_AUTO_PROXY_URL or 0
  std::uint32_t manual_flag;       //  264: PROXY_TYPE_PROXY or 0
  char script_url[PRX_TEXT];       //  268
  char proxy_server[PRX_TEXT];     //  524
  std::uint32_t proxy_port;        //  780
  char wpad_copy[PRX_TEXT];        //  784
  std::uint32_t wpad_detected;     // 1040
  std::uint32_t wpad_downloaded;   // 1044
  char wpad_url[PRX_TEXT];         // 1048
  char pac_copy[PRX_TEXT];         // 1304
  std::uint32_t pac_downloaded;    // 1560
  char generated[PRX_TEXT];        // 1564
  std::uint32_t owns_temp_files;   // 1820
  std::uint32_t loaded;            // 1824
  std::uint32_t peer_ip;           // 1828 (host order)
};

void prx_image_serialize(const prx_image& img, unsigned char out[PRX_IMAGE_SIZE]);
// Texts are cut at their field's end when a file holds no NUL there.
void prx_image_parse(const unsigned char in[PRX_IMAGE_SIZE], prx_image* img);

class ProxyImage {
 public:
  // connection: the WinINet connection name; none for the default one.
  explicit ProxyImage(const char* connection);
  ~ProxyImage();
  ProxyImage(const ProxyImage&) = delete;
  ProxyImage& operator=(const ProxyImage&) = delete;

  // The gateway address, left out of the DIRECT rules.
  void setPeerIP(std::uint32_t address);
  // Stores the current settings and installs a PAC that sends the ranges
  // direct → PRX_OK or PRX_FAILED.
  int SetEncDomainPrxSetting(const prx_enc_range* ranges, int count);
  // Applies the stored settings again → PRX_RESTORED or PRX_FAILED.
  int RestoreProxySetting();

  int LoadCurrentProxyConfiguration();  // → PRX_LOADED or PRX_FAILED
  int Store();                          // → PRX_OK, PRX_FILE_FAILED, PRX_FAILED
  int LoadImgFromFile();                // → PRX_OK, PRX_FILE_FAILED, PRX_FAILED
  int SetImgSetting();                  // → PRX_LOADED or PRX_FAILED
  int isProxyConfigured() const;        // 1, 0, or PRX_FAILED when not loaded
  int createDuplicatedPACFile(const prx_enc_range* ranges, int count);  // non-zero ok, PRX_FAILED

  const prx_image& image() const { return img_; }

 private:
  prx_image img_{};
};

// After a crash (or any end without a restore) a replacement stays in force
// with its marker beside the image file. This restores the logged-on user's
// stored settings when the marker is there → PRX_RESTORED (also when there
// was nothing to do) or PRX_FAILED. SetEncDomainPrxSetting calls it first.
int prx_restore_after_crash();

// What a generated PAC script is made of.
struct prx_pac_params {
  const prx_enc_range* ranges = nullptr;
  int count = 0;
  std::uint32_t peer_ip = 0;
  bool rename = false;        // ranges given: the user's script is renamed
  bool manual_flag = false;   // the user had a manual proxy
  std::string proxy_list;     // the user's proxy and bypass lists (manual proxy)
  std::string bypass_list;
};
// The generated script for the user's script `source`.
std::string prx_pac_text(const std::string& source, const prx_pac_params& p);
// The manual-proxy script (without the rewrite): "server:port" for a single
// proxy, or rules per scheme for a list of "scheme=host:port" entries.
std::string prx_manual_pac_text(const std::string& server_port, const std::string& proxy_list, bool ranges_flag);

// The files' forms of the two above, as the logged-on user → 1 ok, 0 failure.
int prx_gen_new_pac_file(const prx_image& img, const char* source, const prx_enc_range* ranges, int count,
                         const char* destination, int rename);
int prx_gen_manual_pac_file(const prx_image& img, const prx_enc_range* ranges, int count, const char* destination,
                            int ranges_flag);

// "[https=]server:port" → PRX_PARSE_OK or PRX_FAILED.
int prx_parse_serverNport(const char* text, char* server, std::size_t server_size, std::uint32_t* port);
// "server:port" into out → PRX_PARSE_OK or PRX_FAILED (does not fit).
int prx_append_serverNport(char* out, std::size_t out_size, const char* server, std::uint32_t port);

// A text as a JavaScript string literal's content: quotes, backslashes,
// '<' and every byte outside printable ASCII are escaped.
std::string prx_js_escape(const std::string& text);

// The browser libraries' entry points used here.
struct OS_API {
  plat::BOOL (*DetectAutoProxyUrl)(char*, plat::DWORD, plat::DWORD);
  plat::BOOL (*InternetQueryOptionA)(plat::inet::HINTERNET, plat::DWORD, void*, plat::DWORD*);
  plat::BOOL (*InternetGetConnectedState)(plat::DWORD*, plat::DWORD);
  plat::BOOL (*InternetSetOptionA)(plat::inet::HINTERNET, plat::DWORD, void*, plat::DWORD);
  plat::inet::HRESULT (*URLDownloadToFileA)(void*, const char*, const char*, plat::DWORD, void*);
};

class OsApiWrapper {
 public:
  static OsApiWrapper* Inst();   // created on first use
  static OsApiWrapper* Create();
  static void Destroy();
  const OS_API& api() const { return api_; }

 private:
  OS_API api_{};
};

// The automatic-proxy (WPAD) URL → 1 found, else 0.
int getOuterAutoDetectedWPADFileAddress(char* out, std::size_t size);
