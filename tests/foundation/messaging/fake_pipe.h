// A transport that the test drives by hand: it hands chunks and errors to the
// messaging object as a real transport would, and records what it is asked
// to do.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/messaging/pipe_interface.h"
#include "foundation/messaging/reason.h"
#include "platform/base/bytes.h"

namespace qtest {

class FakePipe : public PipeInterface {
 public:
  struct Sent {
    std::string bytes;
    std::uint32_t pipeID;
  };

  int pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                          const char* port) override {
    return start(receive, error, third, opaque, port, &server_inits);
  }
  int pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                      const char* port) override {
    return start(receive, error, third, opaque, port, &connects);
  }
  int pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) override {
    ++send_calls;
    if (send_result == 0) return 0;
    sent.push_back({std::string(static_cast<const char*>(bytes), length), pipeID});
    return 1;
  }
  int pipe_if_close(std::uint32_t pipeID) override {
    closes.push_back(pipeID);
    return 1;
  }
  int pipe_if_shutdown() override {
    ++shutdowns;
    return 1;
  }
  void pipe_if_destroy() override {
    ++destroys;
    receive_ = nullptr;
    error_ = nullptr;
    opaque_ = nullptr;
  }

  // One read of `bytes` on connection pipeID (at most PIPE_CHUNK_SIZE bytes).
  void feed(std::uint32_t pipeID, const std::string& bytes) {
    chunk_.length = static_cast<std::uint32_t>(bytes.size());
    chunk_.pipeID = pipeID;
    std::memcpy(chunk_.data, bytes.data(), bytes.size());
    receive_(&chunk_, opaque_);
    // The record is reused for the next read, as a real transport does.
    std::memset(chunk_.data, 0xEE, bytes.size());
  }
  // The transport's failure report for connection pipeID.
  void fail(std::uint32_t pipeID, vell_client_reas_code code) {
    error_(code, reason_text(code), third_, opaque_, pipeID);
  }
  bool started() const { return receive_ != nullptr; }

  int start_result = 1;
  int send_result = 1;
  int server_inits = 0;
  int connects = 0;
  int send_calls = 0;
  int shutdowns = 0;
  int destroys = 0;
  std::string last_port;
  std::vector<Sent> sent;
  std::vector<std::uint32_t> closes;

 private:
  int start(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port, int* counter) {
    ++*counter;
    last_port = port ? port : "";
    receive_ = receive;
    error_ = error;
    third_ = third;
    opaque_ = opaque;
    return start_result;
  }

  pipe_rcv_cb receive_ = nullptr;
  pipe_err_cb error_ = nullptr;
  void* third_ = nullptr;
  void* opaque_ = nullptr;
  pipe_chunk chunk_{};
};

// A frame: command id, length (little-endian) and the payload.
inline std::string frame(std::uint32_t command, const std::string& payload) {
  std::string out(8, '\0');
  plat::bytes::put_le32(out.data(), command);
  plat::bytes::put_le32(out.data() + 4, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// A frame header that announces `length` bytes that are not given.
inline std::string header(std::uint32_t command, std::uint32_t length) {
  std::string out = frame(command, "");
  plat::bytes::put_le32(out.data() + 4, length);
  return out;
}

}  // namespace qtest
