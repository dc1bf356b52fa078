// A generic package's module for the package tests: it keeps the control's
// callback and offers exports the page calls by name.
#include <cstring>

namespace {
using Callback = int (*)(int type, char** argv, int argc);
Callback g_callback = nullptr;
}  // namespace

extern "C" int RegisterDockhostCallback(void* callback) {
  g_callback = reinterpret_cast<Callback>(callback);
  return 0;
}
// Calls the page function argv[0] with the other arguments.
extern "C" int call_page(char** argv, int argc) { return g_callback ? g_callback(1, argv, argc) : -1; }
// Calls the page function argv[0] with texts that hold the separator and
// what it is escaped with.
extern "C" int call_page_awkward(char** argv, int argc) {
  if (!g_callback || argc < 1) return -1;
  char sep[] = "a&#&b", amp[] = "&amp;", tail[] = "x&#&";
  char* args[] = {argv[0], sep, amp, tail};
  return g_callback(1, args, 4);
}
// Downloads argv[0] into argv[1].
extern "C" int fetch(char** argv, int argc) { return g_callback ? g_callback(2, argv, argc) : -1; }
// 0 when it got exactly the arguments "a", "b" and "".
extern "C" int expect_ab_empty(char** argv, int argc) {
  return argc == 3 && !std::strcmp(argv[0], "a") && !std::strcmp(argv[1], "b") && !argv[2][0] ? 0 : 1;
}
// 0 when it got one empty argument.
extern "C" int expect_one_empty(char** argv, int argc) { return argc == 1 && !argv[0][0] ? 0 : 1; }
// 0 for exactly 1024 arguments.
extern "C" int expect_1024(char**, int argc) { return argc == 1024 ? 0 : 1; }
extern "C" int on_close(char**, int) {
  char text[] = "package closing";
  char* argv[] = {text};
  return g_callback ? g_callback(3, argv, 1) : -1;
}
