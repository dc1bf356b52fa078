/*
 * Checks the attributes of a set object against a table of registered handlers, and parses dotted
 * text into an address. Registration comes first and counts the non-optional handlers; the check
 * then walks the set once, finds each attribute's handler by text, runs its callback and compares
 * the number of distinct required names met with that count. The map and the counter are used
 * without a lock. The address parser shares no state with the class.
 */
#include "foundation/data/set_verifier.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"

namespace {

const char kTopic[] = "verifier";

struct Handler {
  int flags;
  SetVerifierCallback callback;
};

}  // namespace

SetVerifier::SetVerifier(int hash_size) : map_(nullptr), required_(0) {
  // The map takes over the strdup'ed keys and malloc'ed handlers, hence the two free functions. If
  // creation fails, map_ stays null and both add and check report it.
  map_ = hash_new_ex(hash_size, hash_str_fn, hash_str_cmp, free, free, nullptr);
  if (map_) hash_set_free_on_remove(map_);
}

SetVerifier::~SetVerifier() {
  if (map_) hash_destroy(map_);
}

int SetVerifier::add(const char* name, int flags, SetVerifierCallback callback) {
  if (!map_) return -1;
  QX_LOG(kTopic, 3, 0, "%s: Add handler for attribute %s", "SetVerifier::add", name);
  char* key = strdup(name);
  Handler* handler = static_cast<Handler*>(malloc(sizeof(Handler)));
  if (!key || !handler) {
    free(key);
    free(handler);
    return -1;
  }
  handler->flags = flags;
  handler->callback = callback;
  // Ownership passes to the map only on success; a result of 0 leaves both blocks with this
  // method.
  if (hash_insert(map_, key, handler) == 0) {
    QX_LOG(kTopic, 0, 0, "%s: hash_insert failed!", "SetVerifier::add");
    free(key);
    free(handler);
    return -1;
  }
  if (!(flags & SETVERIFIER_OPTIONAL)) required_++;
  return 0;
}

int SetVerifier::check(yxset* set, void* arg) {
  static const char fn[] = "SetVerifier::check";
  if (!map_) {
    QX_LOG(kTopic, 3, 0, "%s: No callback map -- fail!", fn);
    return SETVERIFIER_NO_MAP;
  }
  // Names seen so far; keys are the attribute atoms' texts, which live as
  // long as the set.
  hash_table* seen = hash_new(20, hash_str_fn, hash_str_cmp, nullptr);
  if (!seen) {
    QX_LOG(kTopic, 3, 0, "%s: Failed to create seen hash -- fail!", fn);
    return SETVERIFIER_NO_SEEN;
  }
  int result = 0;
  int required_seen = 0;
  yxset_iter it;
  yxset_iter_init(&it, set);
  while (yxset* value = yxset_iter_next(&it)) {
    const char* name = yxset_iter_attr_name(&it);
    Handler* handler = static_cast<Handler*>(hash_lookup(map_, name));
    if (!handler) {
      QX_LOG(kTopic, 2, 0, "%s: Unrecognized attribute %s", fn, name);
      result = SETVERIFIER_UNKNOWN;
      break;
    }
    // Looked up before the name is recorded below, so the first occurrence passes even when
    // repeats are forbidden.
    bool first = hash_lookup_key(seen, name) == nullptr;
    QX_LOG(kTopic, 5, 0, "%s: Attribute %s seen%s", fn, name, first ? " for the first time" : "");
    if (!first && !(handler->flags & SETVERIFIER_REPEATABLE)) {
      QX_LOG(kTopic, 2, 0, "%s: Not allowed to see it many times", fn);
      result = SETVERIFIER_REPEATED;
      break;
    }
    // A handler may have no callback; its attribute is then checked for presence and repetition
    // only.
    if (handler->callback) {
      int rc = handler->callback(name, value, arg);
      if (rc < 0) {
        QX_LOG(kTopic, 2, 0, "%s: Callback failed (code %d)", fn, rc);
        result = rc;
        break;
      }
    }
    // Only the first occurrence counts: a required, repeatable attribute met three times adds 1 to
    // required_seen.
    if (first) {
      if (hash_insert(seen, const_cast<char*>(name), const_cast<char*>(name)) == 0) {
        QX_LOG(kTopic, 3, 0, "%s: Failed to add attribute to `seen' hash", fn);
        result = SETVERIFIER_SEEN_FAILED;
        break;
      }
      if (!(handler->flags & SETVERIFIER_OPTIONAL)) required_seen++;
    }
  }
  // Failures inside the loop break instead of returning, so that the iterator's atoms and the seen
  // table are released here on those paths too.
  yxset_iter_destroy(&it);
  hash_destroy(seen);
  if (result != 0) return result;
  if (required_seen < required_) {
    QX_LOG(kTopic, 2, 0, "%s: %d required attributes missing", fn, required_ - required_seen);
    return SETVERIFIER_MISSING;
  }
  if (required_seen > required_) {
    QX_LOG(kTopic, 2, 0, "%s: Seen %d required, need only %d", fn, required_seen, required_);
    return SETVERIFIER_TOO_MANY;
  }
  return 0;
}

uint32_t parse_dotted_quad(const char* text) {
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4 && *p; part++) {
    uint32_t value = 0;
    while (*p && *p != '.' && *p != ' ' && *p != '\t' && *p != '\n') {
      // Modular arithmetic; a byte above 0x7F counts as a negative digit, as
      // a signed char would.
      value = value * 10 + static_cast<uint32_t>(static_cast<signed char>(*p) - 48);
      p++;
    }
    if (*p) p++;  // the separator
    // Each part shifts the earlier ones up by one byte: "1..2" gives 1, then 256, then 65538,
    // which is 0.1.0.2. Text after the fourth part is ignored.
    address = address * 256 + value;
  }
  return htonl(address);
}
