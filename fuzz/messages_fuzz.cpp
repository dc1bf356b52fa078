// Local messages: a byte stream cut into reads of a size the input chooses is
// reassembled into the same frames that a plain sequential reading of the
// stream gives, up to the first length that can never fit; handlers that
// close or restart the endpoint in the middle of a read stop the delivery
// there. Every handler reads every byte it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/messaging/messaging.h"
#include "platform/base/bytes.h"
#include "tests/foundation/messaging/fake_pipe.h"

namespace {

struct Word {
  static constexpr std::uint32_t layout_size = 4;
};

struct Owner {
  messaging* msg = nullptr;
  std::vector<std::string> got;
  bool stopped = false;  // a handler closed the connection
  int errors = 0;

  void take(std::uint32_t command, const void* data, std::uint32_t length) {
    std::string payload(static_cast<const char*>(data), length);
    got.push_back(std::to_string(command) + ":" + payload);
    if (command == 4 && length > 0 && payload[0] == 'c') {
      msg->close(0);
      stopped = true;
    } else if (command == 4 && length > 0 && payload[0] == 's') {
      msg->shutdown();
      msg->init("1");
      stopped = true;
    }
  }
  void on_plain(void* d, std::uint32_t n, std::uint32_t) { take(1, d, n); }
  void on_word(Word* d, std::uint32_t n, std::uint32_t) { take(2, d, n); }
  void on_close(void* d, std::uint32_t n, std::uint32_t) { take(4, d, n); }
  void on_error(messaging_reason*, std::uint32_t, std::uint32_t) { ++errors; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  // What a sequential reading gives.
  std::vector<std::string> expect;
  int expect_errors = 0;
  for (std::size_t at = 0; at + 8 <= stream.size();) {
    const std::uint32_t command = plat::bytes::le32(stream.data() + at);
    const std::uint32_t length = plat::bytes::le32(stream.data() + at + 4);
    if (length > MESSAGING_MAX_PAYLOAD) {
      expect_errors = 1;
      break;
    }
    if (stream.size() - at - 8 < length) break;
    const std::string payload = stream.substr(at + 8, length);
    at += 8 + length;
    if (command == 1 || command == 4 || (command == 2 && length >= 4)) {
      expect.push_back(std::to_string(command) + ":" + payload);
      if (command == 4 && length > 0 && (payload[0] == 'c' || payload[0] == 's')) break;
    }
  }

  Owner owner;
  auto* pipe = new qtest::FakePipe;
  messaging msg(&owner);
  owner.msg = &msg;
  msg.setup(&owner, pipe, 1, 0, 20);
  msg.add_msg(1, new method_wrapper<Owner>(&Owner::on_plain));
  msg.add_msg(2, new method_wrapper<Owner, Word>(&Owner::on_word));
  msg.add_msg(4, new method_wrapper<Owner>(&Owner::on_close));
  msg.set_err_cb(new method_wrapper<Owner, messaging_reason>(&Owner::on_error));
  msg.init("1");
  for (std::size_t at = 0; at < stream.size() && !owner.stopped && owner.errors == 0; at += read_size)
    pipe->feed(5, stream.substr(at, read_size));

  if (owner.got != expect || owner.errors != expect_errors) {
    std::fprintf(stderr, "messages: %zu frames delivered, %zu expected; %d errors, %d expected\n", owner.got.size(),
                 expect.size(), owner.errors, expect_errors);
    std::abort();
  }
  return 0;
}
