// Schema check of a set object: each allowed attribute name has a handler
// callback and flags saying whether it is optional and whether it may occur
// more than once. Handlers run in attribute order and extract the values.
// Beside it, the lenient IPv4 text parser used for the addresses of the
// tunnel's control messages. Log lines use the topic "verifier".
#pragma once

#include <cstdint>

#include "foundation/data/hash.h"
#include "foundation/data/yxset.h"

// A negative result stops the check and becomes its result.
typedef int (*SetVerifierCallback)(const char* name, yxset* value, void* arg);

enum {
  SETVERIFIER_OPTIONAL = 1,    // not counted as required
  SETVERIFIER_REPEATABLE = 2,  // may occur several times; the callback runs each time
};

// Results of SetVerifier::check besides 0 and negative callback results.
enum {
  SETVERIFIER_MISSING = 152,       // required attributes missing
  SETVERIFIER_REPEATED = 153,      // a non-repeatable attribute occurs again
  SETVERIFIER_UNKNOWN = 154,       // an attribute has no handler
  SETVERIFIER_SEEN_FAILED = 155,   // the seen-table could not take a name
  SETVERIFIER_NO_MAP = -100,       // the verifier has no handler map
  SETVERIFIER_NO_SEEN = -101,      // the seen-table could not be made
  SETVERIFIER_TOO_MANY = -199,     // more required attributes seen than registered
};

class SetVerifier {
 public:
  explicit SetVerifier(int hash_size);
  ~SetVerifier();
  SetVerifier(const SetVerifier&) = delete;
  SetVerifier& operator=(const SetVerifier&) = delete;

  // 0, or -1 (no map, no memory, or the map refused the entry). Adding a
  // name again replaces its handler; a non-optional add always counts.
  int add(const char* name, int flags, SetVerifierCallback callback);
  int check(yxset* set, void* arg);

 private:
  hash_table* map_;
  int required_;
};

// Network-order IPv4 address of the text: up to four parts ended by ".", a
// blank, a tab, a line feed or the end; every other character of a part
// counts as a decimal digit, without range or character checks ("10.1" is
// 0.0.10.1, a part of 256 carries into the part before it).
uint32_t parse_dotted_quad(const char* text);
