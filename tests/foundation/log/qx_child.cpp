// Test helper: applies its environment to the logger (QxInit), then runs the
// actions given as arguments, in order:
//   p TOPICS RARITY TEXT      QxPrint
//   m MID TOPICS RARITY TEXT  QxPrintMid
//   e TEXT                    QxReportError, no exit
//   x CODE TEXT               QxReportError ending the process with CODE
//   r TEXT                    QxPrintRaw
//   h N                       QxHexDump of N bytes 0, 1, 2, ... on topic "hex"
//   s                         writes "active=A max=L,R" to standard output
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"

extern char** environ;

int main(int argc, char** argv) {
  QxInit(environ);
  for (int i = 1; i < argc; i++) {
    const char* op = argv[i];
    auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
    if (!std::strcmp(op, "p")) {
      QxPrint(arg(1), std::atoi(arg(2)), 0, "%s", arg(3));
      i += 3;
    } else if (!std::strcmp(op, "m")) {
      QxPrintMid(arg(1), arg(2), std::atoi(arg(3)), 0, "%s", arg(4));
      i += 4;
    } else if (!std::strcmp(op, "e")) {
      QxReportError(0, 0, "%s", arg(1));
      i += 1;
    } else if (!std::strcmp(op, "x")) {
      QxReportError(std::atoi(arg(1)), 0, "%s", arg(2));
      i += 2;
    } else if (!std::strcmp(op, "r")) {
      QxPrintRaw(0, 0, "%s", arg(1));
      i += 1;
    } else if (!std::strcmp(op, "h")) {
      int n = std::atoi(arg(1));
      unsigned char* bytes = static_cast<unsigned char*>(std::malloc(n > 0 ? n : 1));
      for (int k = 0; k < n; k++) bytes[k] = static_cast<unsigned char>(k);
      QxHexDump("hex", 0, bytes, n);
      std::free(bytes);
      i += 1;
    } else if (!std::strcmp(op, "s")) {
      std::printf("active=%d max=%d,%d\n", QxTopicsActive, QxMaxLevel, QxMaxRarity);
    } else {
      std::fprintf(stderr, "qx_child: unknown action %s\n", op);
      return 100;
    }
  }
  return 0;
}
