// Another process of the session, for the clipboard tests.
//   clipboard_peer hold TEXT  opens the clipboard, empties it, puts TEXT as
//                             CF_TEXT, writes "held" on stdout and keeps it
//                             open until its stdin ends
//   clipboard_peer get        writes the CF_TEXT on the clipboard, or
//                             "error N" when it cannot open or read it
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clipboard/clipboard.h"
#include "platform/error/error.h"

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "hold")) {
    if (!plat::open_clipboard(nullptr) || !plat::empty_clipboard() ||
        !plat::set_clipboard_data(plat::CF_TEXT, argv[2], std::strlen(argv[2]))) {
      std::printf("error %u\n", static_cast<unsigned>(plat::last_error()));
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return plat::close_clipboard() ? 0 : 1;
  }
  if (argc == 2 && !std::strcmp(argv[1], "get")) {
    std::string text;
    if (!plat::open_clipboard(nullptr) || !plat::get_clipboard_data(plat::CF_TEXT, &text)) {
      std::printf("error %u\n", static_cast<unsigned>(plat::last_error()));
      plat::close_clipboard();
      return 1;
    }
    plat::close_clipboard();
    std::printf("%s", text.c_str());
    return 0;
  }
  return 2;
}
