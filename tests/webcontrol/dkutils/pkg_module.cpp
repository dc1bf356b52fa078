// A package module for the loader tests.
#include <cstring>

extern "C" int pkg_add(void* p) { return *static_cast<int*>(p) + 1; }
extern "C" int pkg_join(char** argv, int argc) {
  int n = argc * 100;
  for (int i = 0; i < argc; ++i) n += static_cast<int>(std::strlen(argv[i]));
  return n;
}
