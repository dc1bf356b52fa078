// A stand-in for the adapter driver's control device at
// $QUILLAN_ROOT/devices/<name>, served in the test's own process: each
// connection gets the open answer and then its requests are handed to a
// handler, which answers them or leaves them pending. A NIC command's block
// is read and written in place through its address, as the driver does
// (the client is this process). Cancelled reads are answered with
// STATUS_CANCELLED.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/devio/wire.h"

namespace qtest {

class FakeVnkDevice {
 public:
  // Answers one request: returns true and sets `output` (the answer's bytes,
  // result byte first) and `status`, or false to leave it pending.
  using Handler = std::function<bool(const plat::devwire::Request&, std::string* output, std::uint32_t* status)>;

  FakeVnkDevice(const std::string& root, const std::string& name, Handler handler) : handler_(std::move(handler)) {
    std::filesystem::create_directories(root + "/devices");
    path_ = root + "/devices/" + name;
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener_, 8) == 0;
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeVnkDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int c : connections_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int requests() const { return requests_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string open = plat::devwire::encode_answer(0, 0, 0, {});
    ::send(c, open.data(), open.size(), MSG_NOSIGNAL);
    std::vector<char> m(plat::devwire::kHeaderSize + plat::devwire::kMaxInput + 64);
    std::vector<std::uint64_t> pending;
    for (;;) {
      ssize_t n = ::recv(c, m.data(), m.size(), 0);
      if (n <= 0) return;
      plat::devwire::Request r;
      if (!plat::devwire::decode_request(std::string_view(m.data(), static_cast<std::size_t>(n)), &r)) return;
      if (r.operation == plat::devwire::kOpCancel) {
        // The id of the request to cancel is the request's own id field.
        std::string a = plat::devwire::encode_answer(r.id, 0xC0000120u, 0, {});
        ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        continue;
      }
      ++requests_;
      std::string out;
      std::uint32_t status = 0;
      if (!handler_(r, &out, &status)) continue;
      std::string a = plat::devwire::encode_answer(r.id, status, out.size(), out);
      ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
    }
  }

  Handler handler_;
  std::string path_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qtest
