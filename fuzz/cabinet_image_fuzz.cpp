// Cabinets are outside input (downloaded from the portal): the signature
// check and the extraction read any bytes. Neither may crash; the
// extraction's callback never sees a name that leaves its folder, and an
// entry is written only to the target the callback chose.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "platform/cabinet/cabinet.h"
#include "platform/cert/cert.h"
#include "platform/wintrust/wintrust.h"

namespace {

plat::UINT callback(void*, plat::UINT notification, plat::cabinet::UINT_PTR p1, plat::cabinet::UINT_PTR) {
  if (notification != plat::cabinet::SPFILENOTIFY_FILEINCABINET) return 0;
  auto* info = reinterpret_cast<plat::cabinet::FILE_IN_CABINET_INFO*>(p1);
  if (!plat::cabinet::entry_name_is_safe(info->NameInCabinet)) {
    std::fprintf(stderr, "cabinet_image: hostile name %s reached the callback\n", info->NameInCabinet);
    std::abort();
  }
  std::snprintf(info->FullTargetName, sizeof info->FullTargetName, "C:\\fz\\entry");
  return plat::cabinet::FILEOP_DOIT;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/quillan-fuzz-cab-XXXXXX";
  if (!mkdtemp(root)) std::abort();
  setenv("QUILLAN_ROOT", root, 1);
  std::string dir = std::string(root) + "/c/fz";
  mkdir((std::string(root) + "/c").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> image(data, size);
  plat::wintrust::verify_image(image);
  if (const plat::cert::CertContext* c = plat::wintrust::embedded_signer_certificate(image))
    plat::cert::free_certificate_context(c);
  plat::cabinet::iterate_cabinet_image(image, "fuzz.cab", callback, nullptr);
  return 0;
}
