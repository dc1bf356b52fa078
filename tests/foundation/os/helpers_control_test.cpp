// The web control's build of the base64 decoder and the system-folder paths
// behaves as the service's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "foundation/os/base64.h"
#include "foundation/os/strfuncs.h"
#include "tests/support/state_root.h"

namespace {

class ControlHelpers : public qtest::StateRootTest {};

TEST_F(ControlHelpers, DecodeAndFullPath) {
  char* out;
  size_t len;
  base64_decode_or_empty("YW\r\nJj", 6, &out, &len);
  EXPECT_EQ(std::string(out, len), "abc");
  free(out);
  base64_decode_or_empty("YW*j", 4, &out, &len);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(len, 0u);
  free(out);

  char path[64];
  size_t n = AddFullPath("msiexec.exe", nullptr, 0);
  ASSERT_EQ(AddFullPath("msiexec.exe", path, n + 1), n);
  EXPECT_STREQ(path, "C:\\Windows\\System32\\msiexec.exe");
}

}  // namespace
