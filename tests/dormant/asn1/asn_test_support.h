// Shared pieces of the ASN.1 tests: encodings made by openssl, our own
// encodings through a measuring pass and a real one, and a capture of the
// library's trace lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dormant/asn1/asn_types.h"
#include "foundation/log/qxerror.h"

namespace asntest {

using Bytes = std::vector<unsigned char>;

inline std::string hex(const Bytes& b) {
  std::string s;
  char two[3];
  for (unsigned char c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

inline Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The standard output of a shell command; the test fails when it does not
// exit with 0.
inline Bytes run(const std::string& command) {
  Bytes out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

// The DER that `openssl asn1parse -genstr spec` generates. spec holds no
// single quote.
inline Bytes genstr(const std::string& spec) {
  return run("openssl asn1parse -genstr '" + spec + "' -noout -out /dev/stdout");
}

// The same from a configuration file, for values too long for an argument.
inline Bytes genconf(const std::string& value) {
  char path[] = "/tmp/asn1-genconf-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return {};
  }
  FILE* f = fdopen(fd, "w");
  std::fprintf(f, "asn1=%s\n", value.c_str());
  std::fclose(f);
  Bytes out = run(std::string("openssl asn1parse -genconf ") + path + " -noout -out /dev/stdout");
  unlink(path);
  return out;
}

// Our encoding: a measuring pass gives the size, a real pass the octets;
// both must agree and fill the buffer exactly.
inline Bytes encode(yxAsnType& v) {
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  const int need = v.BEnc(m);
  if (need < 0) return {};
  Bytes buf(static_cast<size_t>(need));
  yxAsnWriteBuf w(buf.data(), buf.size());
  const int n = v.BEnc(w);
  EXPECT_EQ(n, need);
  EXPECT_EQ(w.Length(), static_cast<size_t>(need));
  EXPECT_EQ(w.failed, 0);
  return buf;
}

// Decodes all of `in` into v: the result, and the count must cover every octet.
inline int decode_all(yxAsnType& v, const Bytes& in) {
  yxAsnReadBuf r(in.data(), in.size());
  int decoded = 0;
  const int rc = v.BDec(r, decoded);
  if (rc < 0) return rc;
  EXPECT_EQ(decoded, static_cast<int>(in.size()));
  EXPECT_EQ(r.Remaining(), 0);
  return rc;
}

// What v.Print writes.
inline std::string print_to_text(yxAsnType& v, int level = 0) {
  char* out = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&out, &size);
  v.Print(f, level);
  std::fclose(f);
  std::string s(out, size);
  std::free(out);
  return s;
}

// Library trace lines written while it lives go to a file of their own.
class TraceCapture {
 public:
  TraceCapture() {
    char path[] = "/tmp/asn1-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    QxSetLog(path_.c_str());
    QxLibDebug = 1;
  }
  ~TraceCapture() {
    QxLibDebug = 0;
    QxSetLog(nullptr);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::string s;
    if (FILE* f = std::fopen(path_.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::string path_;
};

}  // namespace asntest
