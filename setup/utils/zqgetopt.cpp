/*
 * Finds the next option in an argument list; the caller's index is the only state kept between
 * calls, so each call resumes where the last one ended.
 */
#include <cstring>

#include "foundation/log/qxerror.h"
#include "setup/utils/vnk_utils.h"

int zqgetopt(int argc, char** argv, const char* letters, int report, char** optarg, int* index) {
  *optarg = nullptr;
  const char* prog = argc > 0 && argv[0] ? argv[0] : "";
  if (*index < 1 || *index > argc) {
    if (report) QxReportError(0, 0, "%s: invalid optind %d", prog, *index);
    return -1;
  }
  int i = *index;
  while (i < argc && !(argv[i][0] == '-' && argv[i][1] != '\0')) ++i;
  if (i >= argc) return -1;
  char letter = argv[i][1];
  // A ':' is the marker inside letters, not an option, so "-:" is unknown.
  const char* at = letter != ':' ? std::strchr(letters, letter) : nullptr;
  if (!at) {
    if (report) QxReportError(0, 0, "%s: illegal option -- %c", prog, letter);
    *index = i + 1;
    return '?';
  }
  // With letters "b:" and the words "-b 64" from index 1, *index becomes 3.
  if (at[1] != ':') {
    *index = i + 1;
    return letter;
  }
  if (i + 1 >= argc) {
    if (report) QxReportError(0, 0, "%s: option requires an argument -- %c", prog, letter);
    *index = i + 1;
    return '?';
  }
  *optarg = argv[i + 1];
  *index = i + 2;
  return letter;
}
