// Text form of set objects, the wire format of the tunnel's control messages.
//
//   object     = "(" name attribute* ")" | name      (a name alone refers back)
//   attribute  = ":" name blank object | ":" blank object   (list member)
//   name       = bare name (bytes up to a blank, tab, LF, ")" or the end)
//              | '"' any bytes up to the next '"' or the end '"'
//
// Between tokens blanks (space, tab, 0xFF) and line feeds are skipped and "#"
// starts a comment running to the next line feed. An object is written in
// full the first time it occurs and by its bare name afterwards, as long as
// the reader would resolve that name to the same object; a named object is
// defined for its later siblings and their descendants once its ")" is read.
// At most 63 definitions nest, for the reader and the writer alike.
//
// Parsing and printing run under the set library's global lock. Each thread
// has its own output buffer and error list (yxsetio_ctx).
#pragma once

#include <cstddef>

#include "foundation/data/yxset.h"

constexpr int YXSET_MAX_LEVELS = 63;         // nested definitions the reader and writer accept
constexpr int YXSETIO_ERROR_SLOTS = 32;      // 31 messages, then "Too many errors...\n"
constexpr int YXSETIO_ERROR_LEN = 256;       // bytes of one error slot, its NUL included
constexpr int YXSET_PRINT_SKIP_HIDDEN = 1;   // yxset_print_buf: leave out "_" attributes

// Error classes of the reader and the writer.
enum {
  YXSETIO_EOF = 1,            // "Unexpected EOF"
  YXSETIO_SYNTAX = 2,         // "Syntax Error"
  YXSETIO_NON_LIST = 3,       // "Non List Definition" (never recorded)
  YXSETIO_NOT_IN_SCOPE = 4,   // "Not in Scope"
  YXSETIO_CANNOT_ADD = 5,     // "Cannot Add Attribute"
  YXSETIO_NAME_TOO_LONG = 6,  // "Name Too Long"
};

// The calling thread's context, made on first use and freed when the thread
// ends. Errors of the last parse or print: errors[0 .. n_errors-1], each a
// line "<message>: <class text>\n"; last_error_class is the class of the
// last one recorded (0 when none).
struct yxsetio_ctx {
  char* out;          // output buffer (1000 bytes on first use, doubled when full)
  size_t out_size;
  char* out_end;      // end of the usable output of the current print
  bool growable;      // the output may grow (the thread's own buffer)
  bool memory_mode;   // output goes to memory
  int n_errors;
  char errors[YXSETIO_ERROR_SLOTS][YXSETIO_ERROR_LEN];
  int last_error_class;
};

// The calling thread's context, or none when it cannot be made.
yxsetio_ctx* yxsetio_get_ctx();
// The text of an error class ("" for an unknown one).
const char* yxsetio_error_class_text(int error_class);

// Reads one object from the start of text (whatever follows it is ignored).
// → the set with count 0 (the caller releases it), or none: the end of the
// text gives none without an error, any other failure records its errors in
// the thread context.
yxset* yxset_parse_str(const char* text);

// Writes set, leaving out attributes whose names begin with "_". Without a
// buffer the text goes to the thread's buffer, valid until the thread's next
// print; with one, the text and its NUL must fit with 2 bytes to spare.
// → the text, or none.
char* yxset_print_str(char* buffer, size_t size, yxset* set);

// The general form: ctx none means the thread's context; scope_set is the
// object of the outermost scope level (none: a static set named ""), named in
// error texts at the top level; flags YXSET_PRINT_SKIP_HIDDEN.
char* yxset_print_buf(size_t size, yxsetio_ctx* ctx, char* buffer, yxset* set, yxset* scope_set, int flags);
