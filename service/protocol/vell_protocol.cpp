/*
 * Builds and sends the client's text messages and turns received ones into callbacks.
 * handle_vell_protocol_packet parses a payload into a yxset and picks a parse function by its
 * name. That function runs a SetVerifier table whose handlers fill one ReplyRecord, and the
 * connected, reconnected or disconnected callback runs only after the check has passed. For a
 * hello_reply, the ranges are also merged and split into address and mask blocks for the lease.
 * Addresses are in network order in ReplyRecord and vell_range, and in host order in the lease.
 * The proxy route state must be set beforehand, since parse_range reads it.
 */
#include "service/protocol/vell_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/data/set_verifier.h"
#include "foundation/data/yxset.h"
#include "foundation/data/yxset_io.h"
#include "foundation/log/qxerror.h"
#include "service/link/tunnel_route.h"

namespace {

const char kSendTopic[] = "ssl_tunnel";
const char kParseTopic[] = "tunnel";

// Dotted text of a host-order address.
struct Dotted {
  char text[16];
  explicit Dotted(std::uint32_t host) {
    snprintf(text, sizeof text, "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
             host & 0xFF);
  }
};

// What the handlers of one received message fill.
struct ReplyRecord {
  std::int64_t version;
  std::int64_t protocol_version;
  // hello_reply
  std::uint32_t ipaddr;  // network order, as are the addresses below
  std::uint32_t dns[VELL_READ_SERVERS];
  int dns_count;
  std::uint32_t wins[VELL_READ_SERVERS];
  int wins_count;
  // Owned by the record, as is ranges; the release step of parse_hello_reply frees both.
  char* dns_suffix;
  vell_range* ranges;
  int range_count;
  int range_capacity;
  vell_range member;  // the range member being read
  std::int64_t keepalive;
  std::int64_t authentication;
  // Preset to a default by parse_hello_reply, like keepalive, because both attributes are optional
  // and their handlers may not run.
  std::uint32_t subnet;
  vell_lease_data* lease;  // the applications go straight into it
  bool applications_seen;
  // disconnect and keepalive
  std::int64_t code;
  // Held just as yxset_name returned it, neither copied nor freed; parse_disconnect_msg makes the
  // copy for the callback.
  const char* message;
  std::int64_t id;
};

// Returns the code it was given, so a handler can log and refuse in a single return statement.
int fail(const char* handler, const char* reason, const char* attr, int code) {
  QX_LOG(kParseTopic, 0, 0, "%s: Failed: %s (attr %s)", handler, reason, attr);
  return code;
}

// Dotted text → network-order address. "255.255.255.255" is an address
// like any other.
bool dotted_to_addr(const char* text, std::uint32_t* out) {
  in_addr a;
  // inet_aton reports success apart from the value, which is why the all-ones address passes. It
  // also takes short forms: "10.1" becomes 10.0.0.1. On failure *out keeps its value.
  if (!text || !*text || inet_aton(text, &a) == 0) return false;
  *out = a.s_addr;
  return true;
}

// Runs a nested verifier as an attribute handler: a refusal of the nested
// object stops the outer check.
int check_nested(SetVerifier& verifier, yxset* value, void* arg) {
  int rc = verifier.check(value, arg);
  if (rc == 0) return 0;
  // Negative codes of the nested handlers pass through; a positive result becomes -1, so the outer
  // check sees a negative value for each refusal.
  return rc < 0 ? rc : -1;
}

// Serves both version attributes, with the name choosing the field. The unknown-field branch is
// reached only if a table routes another name here.
int parse_version(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::int64_t v;
  if (!yxset_get_int(value, nullptr, &v)) return fail("parse_version", "Not a number", name, VELL_ERR_NOT_A_NUMBER);
  if (strcmp(name, "version") == 0) {
    r->version = v;
  } else if (strcmp(name, "protocol_version") == 0) {
    r->protocol_version = v;
  } else {
    return fail("parse_version", "Unknown field", name, VELL_ERR_UNKNOWN_FIELD);
  }
  return 0;
}

int parse_hl_ipaddr(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  if (!dotted_to_addr(yxset_name(value), &r->ipaddr)) return fail("parse_hl_ipaddr", "Bad IP", name, VELL_ERR_BAD_IP);
  return 0;
}

// A list of addresses: the first VELL_READ_SERVERS are read, more ignored.
int parse_hl_addrlist(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::uint32_t* list;
  int* count;
  if (strcmp(name, "dns_servers") == 0) {
    list = r->dns;
    count = &r->dns_count;
  } else if (strcmp(name, "wins_servers") == 0) {
    list = r->wins;
    count = &r->wins_count;
  } else {
    return fail("parse_hl_addrlist", "Unknown field", name, VELL_ERR_UNKNOWN_FIELD);
  }
  yxset_iter it;
  yxset_iter_init(&it, value);
  while (yxset* member = yxset_iter_next(&it)) {
    // Tested before the write, so the index stays inside the array. Addresses after the limit are
    // not parsed, so a malformed one there does not refuse the reply.
    if (*count >= VELL_READ_SERVERS) break;
    if (!dotted_to_addr(yxset_name(member), &list[*count])) {
      // The early return bypasses the destroy after the loop, so the iterator has to be ended
      // here.
      yxset_iter_destroy(&it);
      return fail("parse_hl_addrlist", "Bad IP", name, VELL_ERR_BAD_IP);
    }
    (*count)++;
  }
  yxset_iter_destroy(&it);
  return 0;
}

int parse_hl_dns_suffix(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  // Should the handler run twice, the earlier copy is freed rather than leaked. On the first run
  // the pointer is null and free does nothing.
  free(r->dns_suffix);
  r->dns_suffix = strdup(yxset_name(value));
  if (!r->dns_suffix) return fail("parse_hl_dns_suffix", "Out of memory for DNS suffix", name, VELL_ERR_RESOURCE);
  return 0;
}

// Fills only r->member. parse_range resets that member before each check and appends it to the
// list after both ends have been read.
int parse_fromto_ipaddr(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::uint32_t* field;
  if (strcmp(name, "from") == 0) {
    field = &r->member.from;
  } else if (strcmp(name, "to") == 0) {
    field = &r->member.to;
  } else {
    return fail("parse_fromto_ipaddr", "Unknown field", name, VELL_ERR_UNKNOWN_FIELD);
  }
  if (!dotted_to_addr(yxset_name(value), field)) return fail("parse_fromto_ipaddr", "Bad IP", name, VELL_ERR_BAD_IP);
  return 0;
}

int parse_tmout_int(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::int64_t v;
  if (!yxset_get_int(value, nullptr, &v)) return fail("parse_tmout_int", "Not a number", name, VELL_ERR_NOT_A_NUMBER);
  if (strcmp(name, "keepalive") == 0) {
    // The interval drives a periodic timer: 0 or less would spin, and its
    // milliseconds must fit the timer's int.
    if (v < 1 || v > VELL_MAX_KEEPALIVE)
      return fail("parse_tmout_int", "Bad keepalive interval", name, VELL_ERR_BAD_KEEPALIVE);
    r->keepalive = v;
  } else if (strcmp(name, "authentication") == 0) {
    // Taken without a range check: the value is only logged by parse_hello_reply and does not
    // enter the lease.
    r->authentication = v;
  } else {
    return fail("parse_tmout_int", "Unknown field", name, VELL_ERR_UNKNOWN_FIELD);
  }
  return 0;
}

int parse_optional_subnet(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  if (!dotted_to_addr(yxset_name(value), &r->subnet))
    return fail("parse_optional_subnet", "Bad Subnet", name, VELL_ERR_BAD_IP);
  return 0;
}

int parse_applications(const char* name, yxset* value, void* arg) {
  static const char fn[] = "parse_applications";
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  if (!r || !r->lease) return fail(fn, "No object to fill", name, VELL_ERR_NO_OBJECT);
  vell_lease_data* lease = r->lease;
  // Set even for an empty list, so parse_hello_reply logs a missing attribute while this handler
  // logs one that is present but empty.
  r->applications_seen = true;
  bool any = false;
  yxset_iter it;
  yxset_iter_init(&it, value);
  while (yxset* member = yxset_iter_next(&it)) {
    any = true;
    // Reaching the limit is no refusal: the first VELL_MAX_APPS names are kept and the rest
    // dropped.
    if (lease->app_count >= VELL_MAX_APPS) {
      QX_LOG(kParseTopic, 1, 0, "%s: max apps reached!", fn);
      break;
    }
    const char* app = yxset_get_str(member, "application");
    // An empty name takes no slot, so the filled slots stay contiguous up to app_count.
    if (!*app) continue;
    char* slot = lease->apps[lease->app_count++];
    // strncpy writes no NUL when the name fills its bound; the cleared last byte supplies it.
    memset(slot, 0, VELL_NAME_SIZE);
    strncpy(slot, app, VELL_NAME_SIZE - 1);
    QX_LOG(kParseTopic, 3, 0, "%s: [%s] was set in array", fn, slot);
  }
  yxset_iter_destroy(&it);
  if (!any) QX_LOG(kParseTopic, 3, 0, "%s: application set was empty", fn);
  return 0;
}

int parse_disconnect_code_field(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::int64_t v;
  // The int limits allow parse_disconnect_msg to cast the code for the callback without loss.
  if (!yxset_get_int(value, nullptr, &v) || v < INT_MIN || v > INT_MAX)
    return fail("parse_disconnect_code_field", "Not a number", name, VELL_ERR_RESOURCE);
  r->code = v;
  return 0;
}

int parse_disconnect_message_field(const char*, yxset* value, void* arg) {
  static_cast<ReplyRecord*>(arg)->message = yxset_name(value);
  return 0;
}

int parse_keepalive_id_field(const char* name, yxset* value, void* arg) {
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  std::int64_t v;
  if (!yxset_get_int(value, nullptr, &v))
    return fail("parse_keepalive_id_field", "Not a number", name, VELL_ERR_RESOURCE);
  r->id = v;
  return 0;
}

// ---- Verifier tables (made once, kept for the life of the process) -------

struct Rule {
  const char* name;
  int flags;
  SetVerifierCallback callback;
};

// The table functions below keep the result in a function-local static, which C++ initialises
// once, on first use. Since that static is a plain pointer, no destructor runs at exit.
SetVerifier* make_verifier(std::initializer_list<Rule> rules) {
  SetVerifier* v = new SetVerifier(16);
  for (const Rule& r : rules) v->add(r.name, r.flags, r.callback);
  return v;
}

SetVerifier& hl_verifier() {
  static SetVerifier* v = make_verifier({
      {"ipaddr", 0, parse_hl_ipaddr},
      {"dns_servers", SETVERIFIER_OPTIONAL, parse_hl_addrlist},
      {"wins_servers", SETVERIFIER_OPTIONAL, parse_hl_addrlist},
      {"dns_suffix", SETVERIFIER_OPTIONAL, parse_hl_dns_suffix},
  });
  return *v;
}

SetVerifier& fromto_verifier() {
  static SetVerifier* v = make_verifier({{"from", 0, parse_fromto_ipaddr}, {"to", 0, parse_fromto_ipaddr}});
  return *v;
}

SetVerifier& timeouts_verifier() {
  static SetVerifier* v = make_verifier({
      {"keepalive", SETVERIFIER_OPTIONAL, parse_tmout_int},
      {"authentication", 0, parse_tmout_int},
  });
  return *v;
}

SetVerifier& optional_verifier() {
  static SetVerifier* v = make_verifier({
      {"subnet", SETVERIFIER_OPTIONAL, parse_optional_subnet},
      {"applications", SETVERIFIER_OPTIONAL, parse_applications},
  });
  return *v;
}

// These three hand the same ReplyRecord down, so nested attributes land beside the outer ones.
int parse_hl(const char*, yxset* value, void* arg) { return check_nested(hl_verifier(), value, arg); }
int parse_timeouts(const char*, yxset* value, void* arg) { return check_nested(timeouts_verifier(), value, arg); }
int parse_optional(const char*, yxset* value, void* arg) { return check_nested(optional_verifier(), value, arg); }

void log_ranges(const char* fn, const char* title, const vell_range* ranges, int count) {
  // Leaves early so that no address is formatted when the level would drop the lines anyway.
  if (QxMaxLevel < QX_LEVEL_INFO) return;
  QX_LOG(kParseTopic, 4, 0, "%s: %s", fn, title);
  for (int i = 0; i < count; i++) {
    Dotted from(ntohl(ranges[i].from)), to(ntohl(ranges[i].to));
    QX_LOG(kParseTopic, 4, 0, "\t%s .. %s", from.text, to.text);
  }
}

// Works in stages: collect the members in a growing array, merge them, trim the array, then look
// for the proxy among the merged ranges. On failure the array stays in the record, where
// parse_hello_reply's release frees it.
int parse_range(const char* name, yxset* value, void* arg) {
  static const char fn[] = "parse_range";
  ReplyRecord* r = static_cast<ReplyRecord*>(arg);
  yxset_iter it;
  yxset_iter_init(&it, value);
  while (yxset* member = yxset_iter_next(&it)) {
    r->member = vell_range{0, 0};
    if (fromto_verifier().check(member, r) != 0) {
      yxset_iter_destroy(&it);
      return fail(fn, "Ranges are corrupted", name, VELL_ERR_RESOURCE);
    }
    if (ntohl(r->member.from) > ntohl(r->member.to)) {
      Dotted from(ntohl(r->member.from)), to(ntohl(r->member.to));
      QX_LOG(kParseTopic, 1, 0, "%s: range %s .. %s ends before it starts; ignored", fn, from.text, to.text);
      continue;
    }
    if (r->range_count == r->range_capacity) {
      int capacity = r->range_capacity * 2 + 2;  // 2, 6, 14, ...
      // Kept in a second pointer because a failed realloc leaves the old block allocated, and
      // r->ranges must still point to it for the release. On the first pass the null pointer makes
      // this a plain allocation.
      void* grown = realloc(r->ranges, sizeof(vell_range) * capacity);
      if (!grown) {
        yxset_iter_destroy(&it);
        return fail(fn, "Out of memory for ranges", name, VELL_ERR_RESOURCE);
      }
      r->ranges = static_cast<vell_range*>(grown);
      r->range_capacity = capacity;
    }
    r->ranges[r->range_count++] = r->member;
  }
  yxset_iter_destroy(&it);

  log_ranges(fn, "Before ranges_unify_overlaps:", r->ranges, r->range_count);
  r->range_count = ranges_unify_overlaps(r->ranges, r->range_count);
  // Handled apart because realloc with size 0 may return null, which the branch below would report
  // as out of memory.
  if (r->range_count == 0) {
    free(r->ranges);
    r->ranges = nullptr;
    r->range_capacity = 0;
  } else if (r->range_count < r->range_capacity) {
    void* shrunk = realloc(r->ranges, sizeof(vell_range) * r->range_count);
    if (!shrunk) return fail(fn, "Out of memory for shrinking ranges", name, VELL_ERR_RESOURCE);
    r->ranges = static_cast<vell_range*>(shrunk);
    r->range_capacity = r->range_count;
  }
  log_ranges(fn, "After ranges_unify_overlaps:", r->ranges, r->range_count);

  std::uint32_t proxy_ip = 0;
  if (get_use_proxy(&proxy_ip) && proxy_ip != 0) {
    for (int i = 0; i < r->range_count; i++) {
      if (ntohl(r->ranges[i].from) <= proxy_ip && proxy_ip <= ntohl(r->ranges[i].to)) {
        QX_LOG(kParseTopic, 2, 0, "%s: proxy ip is in encryption domain, set exclude proxy flag to true", fn);
        set_exclude_proxy_ip(1);
        break;
      }
    }
  }
  return 0;
}

SetVerifier& hello_reply_verifier() {
  static SetVerifier* v = make_verifier({
      {"version", 0, parse_version},
      {"protocol_version", 0, parse_version},
      {"HL", 0, parse_hl},
      {"range", 0, parse_range},
      {"timeouts", 0, parse_timeouts},
      {"optional", SETVERIFIER_OPTIONAL, parse_optional},
  });
  return *v;
}

// The optional attribute has no handler here, so nothing of it reaches the record.
SetVerifier& hello_again_verifier() {
  static SetVerifier* v = make_verifier({
      {"version", 0, parse_version},
      {"protocol_version", 0, parse_version},
      {"optional", SETVERIFIER_OPTIONAL, nullptr},
  });
  return *v;
}

SetVerifier& disconnect_verifier() {
  static SetVerifier* v = make_verifier({
      {"code", 0, parse_disconnect_code_field},
      {"message", 0, parse_disconnect_message_field},
  });
  return *v;
}

SetVerifier& keepalive_verifier() {
  static SetVerifier* v = make_verifier({{"id", 0, parse_keepalive_id_field}});
  return *v;
}

// The message text for a log line of a refused message.
const char* text_of(yxset* msg) {
  // A failed print becomes an empty string, since a null pointer for %s is undefined.
  const char* text = yxset_print_str(nullptr, 0, msg);
  return text ? text : "";
}

}  // namespace

// ---- Ranges --------------------------------------------------------------

int ranges_unify_overlaps(vell_range* ranges, int count) {
  static const char fn[] = "ranges_unify_overlaps";
  // The array is reworked in place and the result is its new count; callers must disregard entries
  // past it. Null or empty input gives 0.
  if (!ranges || count <= 0) return 0;
  // A range that ends before it starts covers nothing.
  int kept = 0;
  for (int i = 0; i < count; i++) {
    // kept never exceeds i, so compacting overwrites no entry that is still to be read.
    if (ntohl(ranges[i].from) <= ntohl(ranges[i].to)) ranges[kept++] = ranges[i];
  }
  count = kept;
  if (count == 0) return 0;
  // Only the start decides the order. Ranges with equal starts may come in either order, as the
  // merge keeps the larger end.
  std::sort(ranges, ranges + count,
            [](const vell_range& a, const vell_range& b) { return ntohl(a.from) < ntohl(b.from); });
  log_ranges(fn, "After sorting:", ranges, count);
  int out = 0;
  std::uint64_t cur_from = ntohl(ranges[0].from);
  std::uint64_t cur_to = ntohl(ranges[0].to);
  for (int i = 1; i < count; i++) {
    std::uint64_t from = ntohl(ranges[i].from);
    std::uint64_t to = ntohl(ranges[i].to);
    if (from > cur_to + 1) {
      QX_LOG(kParseTopic, 5, 0, "%s: Clear: Test %08" PRIx64 "..%08" PRIx64, fn, from, to);
      // out is below i here, so this lands on an entry that has already been read.
      ranges[out++] = vell_range{htonl(static_cast<std::uint32_t>(cur_from)), htonl(static_cast<std::uint32_t>(cur_to))};
      cur_from = from;
      cur_to = to;
    } else if (to > cur_to) {
      cur_to = to;
      QX_LOG(kParseTopic, 5, 0, "%s: Overlap: Extend to %08" PRIx64 "..%08" PRIx64, fn, cur_from, cur_to);
    }
  }
  // The loop writes a range only when a separate one begins, so the last is still pending.
  ranges[out++] = vell_range{htonl(static_cast<std::uint32_t>(cur_from)), htonl(static_cast<std::uint32_t>(cur_to))};
  return out;
}

// Covers from .. to exactly with aligned power-of-two blocks and returns their number. With a null
// out it only counts, which lets parse_hello_reply size its array before a second call fills it.
// The first loop climbs from the bottom and the second descends from the top until they meet, so
// the blocks are not in address order.
int range_to_blocks(std::uint32_t from, std::uint32_t to, vell_block* out) {
  const std::uint64_t kSpace = std::uint64_t{1} << 32;
  std::uint64_t f = from;
  const std::uint64_t t = to;
  if (f > t) return 0;
  int n = 0;
  auto emit = [&](std::uint64_t start, std::uint64_t size) {
    // A size of 4 gives the mask 0xFFFFFFFC. For the whole space of 2^32, the cast keeps the low
    // 32 bits, which are 0.
    if (out) out[n] = vell_block{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(~(size - 1))};
    n++;
  };
  // From the bottom: the aligned block at f whose size is f's lowest set bit.
  while (f < kSpace) {
    // f & (~f + 1) isolates the lowest set bit: 6 gives 2 and 4 gives 4. Zero has no set bit and
    // is aligned to every size, so it tries the whole space; if to is smaller, the loop stops at
    // once and the second one does the work.
    std::uint64_t size = f == 0 ? kSpace : (f & (~f + 1));
    if (f + size - 1 > t) break;
    emit(f, size);
    f += size;
  }
  // From the top: [g, e) with g = e less its lowest set bit.
  std::uint64_t e = t + 1;
  // For 1 .. 6 the first loop emitted 1 and 2 .. 3, then stopped at f = 4 because 4 .. 7 passes 6.
  // Here e = 7 emits 6, e = 6 emits 4 .. 5, and e = 4 gives g = 0, below f, which ends it. e
  // reaches 0 only for a range that starts at 0.
  while (e != 0) {
    std::uint64_t g = e & (e - 1);
    if (g < f) break;
    emit(g, e - g);
    e = g;
  }
  return n;
}

// ---- The protocol object ------------------------------------------------

vell_protocol::vell_protocol(void* tunnel, vell_send_cb send, vell_connected_cb connected,
                             vell_reconnected_cb reconnected, vell_disconnected_cb disconnected, vell_abort_cb abort)
    : tunnel_(tunnel),
      send_(send),
      connected_(connected),
      reconnected_(reconnected),
      disconnected_(disconnected),
      abort_(abort),
      gateway_(0) {}

// Copied unconverted into the lease, whose other addresses are in host order. It must be set
// before a hello_reply is handled, or the lease carries 0.
void vell_protocol::set_gateway(std::uint32_t address) { gateway_ = address; }

// Returns the send callback's result, or -1 when printing fails or no callback is set. The caller
// still owns msg. The hello passes false for log_text because its text holds the cookie by then.
int vell_protocol::send_text(const char* fn, yxset* msg, bool log_text) {
  const char* text = yxset_print_str(nullptr, 0, msg);
  if (!text) {
    QX_LOG(kSendTopic, 0, 0, "%s: failed to print the message", fn);
    return -1;
  }
  if (log_text) QX_LOG(kSendTopic, 4, 0, "%s: message is:\n%s\n", fn, text);
  if (!send_) return -1;
  // The length counts the NUL, which handle_vell_protocol_packet likewise demands of received
  // payloads.
  return send_(tunnel_, text, static_cast<int>(strlen(text)) + 1);
}

int vell_protocol::send_hello_to_server(const char* cookie, std::uint32_t address, bool keep_address,
                                        const char* client_version) {
  static const char fn[] = "vell_protocol::send_hello_to_server";
  yxset* msg = yxset_new("client_hello");
  if (!msg) {
    QX_LOG(kSendTopic, 0, 0, "%s: ERROR: No memory for hello message obj", fn);
    return -1;
  }
  yxset* hl = yxset_new("");
  // The address arrives in network order, while Dotted takes host order.
  Dotted ip(ntohl(address));
  // The two setters report failure differently, as the tests show: yxset_set_str by a negative
  // result, yxset_set_int by zero. The chain stops at the first failure.
  bool built = hl && yxset_set_str(msg, "client_version", client_version ? client_version : "1") >= 0 &&
               yxset_set_int(msg, "protocol_version", 1) && yxset_set_int(msg, "protocol_minor_version", 1) &&
               yxset_set_str(hl, "ipaddr", ip.text) >= 0 &&
               yxset_set_str(hl, "keep_address", keep_address ? "true" : "false") >= 0;
  if (built) {
    built = yxset_set_attr_val(msg, "HL", hl) >= 0;
    if (built) hl = nullptr;  // the message holds it
  }
  // Still set only if attaching failed or was never tried; otherwise releasing msg is enough.
  if (hl) yxset_release(hl);
  if (!built) {
    yxset_release(msg);
    QX_LOG(kSendTopic, 0, 0, "%s: ERROR: No memory for hello message obj", fn);
    return -1;
  }
  // Logged before the cookie is added, so that the cookie never reaches the log.
  if (QxMaxLevel >= QX_LEVEL_INFO) {
    const char* text = yxset_print_str(nullptr, 0, msg);
    if (text) QX_LOG(kSendTopic, 4, 0, "%s: message is:\n%s\n", fn, text);
  }
  int rc;
  if (yxset_set_str(msg, "cookie", cookie ? cookie : "") < 0) {
    QX_LOG(kSendTopic, 0, 0, "%s: ERROR: No memory for hello message obj", fn);
    rc = -1;
  } else {
    rc = send_text(fn, msg, false);
  }
  yxset_release(msg);
  // The callback's own value is passed on, whereas send_disconnect and send_keepalive reduce it to
  // 0 or -1.
  return rc;
}

int vell_protocol::send_disconnect(int code, const char* text) {
  static const char fn[] = "vell_protocol::send_disconnect";
  yxset* msg = yxset_new("disconnect");
  // The code goes out as an unsigned 16-bit number, so -1 is sent as 65535.
  if (!msg || !yxset_set_int(msg, "code", static_cast<std::uint16_t>(code)) ||
      yxset_set_str(msg, "message", text ? text : "") < 0) {
    if (msg) yxset_release(msg);
    QX_LOG(kSendTopic, 0, 0, "%s: ERROR: No memory for disconnect message obj", fn);
    return -1;
  }
  int rc = send_text(fn, msg, true);
  yxset_release(msg);
  return rc < 0 ? -1 : 0;
}

int vell_protocol::send_keepalive(int id) {
  static const char fn[] = "vell_protocol::send_keepalive";
  yxset* msg = yxset_new("keepalive");
  if (!msg || !yxset_set_int(msg, "id", id)) {
    if (msg) yxset_release(msg);
    QX_LOG(kSendTopic, 0, 0, "%s: ERROR: No memory for keepalive message obj", fn);
    return -1;
  }
  int rc = send_text(fn, msg, true);
  yxset_release(msg);
  return rc < 0 ? -1 : 0;
}

int vell_protocol::handle_vell_protocol_packet(const char* payload, int length) {
  static const char fn[] = "vell_protocol::handle_vell_protocol_packet";
  bool terminated = false;
  // yxset_parse_str gets no length, so a NUL inside the payload is what keeps it within the
  // buffer. The scan starts at the end, and a null payload or a length of 0 or less leaves
  // terminated false.
  for (int i = length - 1; payload && i >= 0; i--) {
    if (payload[i] == '\0') {
      terminated = true;
      break;
    }
  }
  if (!terminated) {
    QX_LOG(kParseTopic, 0, 0, "%s: Input string is not NULL terminated\n", fn);
    return -1;
  }
  yxset* msg = yxset_parse_str(payload);
  if (!msg) {
    QX_LOG(kParseTopic, 0, 0, "%s: Failed to parse packet to yxset\n", fn);
    // Only text that does not parse calls abort_; a missing NUL or a message refused by its
    // verifier just returns -1.
    if (abort_) abort_(tunnel_, 28, "Empty packet received");
    return -1;
  }
  const char* name = yxset_name(msg);
  int rc = 0;
  if (strcmp(name, "hello_reply") == 0) {
    rc = parse_hello_reply(msg);
  } else if (strcmp(name, "disconnect") == 0) {
    rc = parse_disconnect_msg(msg);
  } else if (strcmp(name, "keepalive") == 0) {
    rc = parse_keepalive_msg(msg);
  } else if (strcmp(name, "hello_again") == 0) {
    rc = parse_hello_again_msg(msg);
  } else {
    // rc stays 0, so an unknown message is not reported to the caller as a failure.
    QX_LOG(kParseTopic, 1, 0, "%s: Unknown command %s. Ignoring", fn, name);
  }
  // Done after the parse function and its callback, because the record may hold pointers obtained
  // from msg.
  yxset_release(msg);
  return rc;
}

int vell_protocol::parse_disconnect_msg(yxset* msg) {
  static const char fn[] = "vell_protocol::parse_disconnect_msg";
  ReplyRecord r{};
  if (disconnect_verifier().check(msg, &r) != 0 || !r.message) {
    QX_LOG(kParseTopic, 0, 0, "%s: Failed to parse DISCONNECT message %s", fn, text_of(msg));
    return -1;
  }
  QX_LOG(kParseTopic, 1, 0, "%s: Disconnecting vell with message %s", fn, r.message);
  // The copy lives only for the duration of the callback. If strdup fails, the callback still runs
  // with an empty text, so the disconnect itself is not lost.
  char* copy = strdup(r.message);
  if (disconnected_) disconnected_(tunnel_, static_cast<int>(r.code), copy ? copy : "");
  free(copy);
  return 0;
}

// Checks and logs the message only; no callback runs and no member changes.
int vell_protocol::parse_keepalive_msg(yxset* msg) {
  static const char fn[] = "vell_protocol::parse_keepalive_msg";
  ReplyRecord r{};
  if (keepalive_verifier().check(msg, &r) != 0) {
    QX_LOG(kParseTopic, 0, 0, "%s: Failed to parse KEEPALIVE message %s", fn, text_of(msg));
    return -1;
  }
  QX_LOG(kParseTopic, 5, 0, "%s: Got Keepalive message %s", fn, yxset_get_str(msg, "id"));
  return 0;
}

int vell_protocol::parse_hello_again_msg(yxset* msg) {
  static const char fn[] = "vell_protocol::parse_hello_again_msg";
  ReplyRecord r{};
  if (hello_again_verifier().check(msg, &r) != 0) {
    QX_LOG(kParseTopic, 0, 0, "%s: Failed to parse HELLO AGAIN message %s", fn, text_of(msg));
    return -1;
  }
  QX_LOG(kParseTopic, 1, 0, "%s: Got hello again message", fn);
  QX_LOG(kParseTopic, 1, 0, "server version = %d, protocol version = %d", static_cast<int>(r.version),
         static_cast<int>(r.protocol_version));
  // Only the tunnel is passed, as this message's table reads no addresses or ranges from which to
  // build a lease.
  if (reconnected_) reconnected_(tunnel_);
  return 0;
}

int vell_protocol::parse_hello_reply(yxset* msg) {
  static const char fn[] = "vell_protocol::parse_hello_reply";
  // The zero fill is relied on later: app_count starts at 0 for parse_applications, blocks is null
  // for the release, and the last byte of dns_suffix stays NUL after strncpy.
  vell_lease_data* lease = static_cast<vell_lease_data*>(calloc(1, sizeof(vell_lease_data)));
  if (!lease) {
    QX_LOG(kParseTopic, 0, 0, "%s: Out of memory for the lease data", fn);
    return -1;
  }
  ReplyRecord r{};
  r.subnet = htonl(VELL_DEFAULT_SUBNET);
  r.keepalive = VELL_DEFAULT_KEEPALIVE;
  r.lease = lease;
  // Captures by reference, so it frees the pointers as they stand when called, including ranges
  // moved by realloc and blocks allocated further down. Each return below must call it first.
  auto release = [&]() {
    free(lease->blocks);
    free(lease);
    free(r.dns_suffix);
    free(r.ranges);
  };
  if (hello_reply_verifier().check(msg, &r) != 0) {
    QX_LOG(kParseTopic, 0, 0, "%s: Failed to parse HELLO reply %s", fn, text_of(msg));
    release();
    return -1;
  }

  Dotted ip(ntohl(r.ipaddr)), subnet(ntohl(r.subnet));
  const char* suffix = r.dns_suffix ? r.dns_suffix : "";
  QX_LOG(kParseTopic, 1, 0, "%s: Got hello", fn);
  QX_LOG(kParseTopic, 1, 0, "server version = %d, protocol version = %d", static_cast<int>(r.version),
         static_cast<int>(r.protocol_version));
  QX_LOG(kParseTopic, 1, 0, "Homelane:");
  QX_LOG(kParseTopic, 1, 0, "\tIP: %s\tDNS suffix=%s\tSubnet= %s", ip.text, suffix, subnet.text);
  for (int i = 0; i < r.dns_count; i++) {
    if (r.dns[i]) QX_LOG(kParseTopic, 1, 0, "\tDNS server #%d: %s", i + 1, Dotted(ntohl(r.dns[i])).text);
  }
  for (int i = 0; i < r.wins_count; i++) {
    if (r.wins[i]) QX_LOG(kParseTopic, 1, 0, "\tWINS server #%d: %s", i + 1, Dotted(ntohl(r.wins[i])).text);
  }
  QX_LOG(kParseTopic, 1, 0, "Topology:");
  for (int i = 0; i < r.range_count; i++) QX_LOG(kParseTopic, 1, 0, "\t%08x--%08x", ntohl(r.ranges[i].from),
                                                 ntohl(r.ranges[i].to));
  QX_LOG(kParseTopic, 1, 0, "\tKeepalives every %dsecs; reauthenticate in %" PRId64 "secs",
         static_cast<int>(r.keepalive), r.authentication);

  lease->address = ntohl(r.ipaddr);
  lease->mask = ntohl(r.subnet);
  for (int i = 0; i < VELL_MAX_SERVERS; i++) {
    // Slots without a received server become 0. A server read beyond VELL_MAX_SERVERS is logged
    // above but not passed on.
    lease->dns[i] = i < r.dns_count ? ntohl(r.dns[i]) : 0;
    lease->wins[i] = i < r.wins_count ? ntohl(r.wins[i]) : 0;
  }
  lease->gateway = gateway_;
  strncpy(lease->dns_suffix, suffix, VELL_NAME_SIZE - 1);
  lease->keepalive_s = static_cast<int>(r.keepalive);
  if (!r.applications_seen) QX_LOG(kParseTopic, 3, 0, "%s: application set was empty", fn);

  int blocks = 0;
  // The first pass only counts. The ranges do not change before the second, so it yields the same
  // number and fits the array exactly.
  for (int i = 0; i < r.range_count; i++) blocks += range_to_blocks(ntohl(r.ranges[i].from), ntohl(r.ranges[i].to), nullptr);
  // With no ranges, blocks stays null and block_count is 0, and calloc is not asked for zero
  // elements.
  if (blocks > 0) {
    lease->blocks = static_cast<vell_block*>(calloc(blocks, sizeof(vell_block)));
    if (!lease->blocks) {
      QX_LOG(kParseTopic, 0, 0, "%s: Out of memory for %d Homelane subnets", fn, blocks);
      release();
      return -1;
    }
    int n = 0;
    // Each call writes from the first free slot, and its return value moves n past what it wrote.
    for (int i = 0; i < r.range_count; i++) n += range_to_blocks(ntohl(r.ranges[i].from), ntohl(r.ranges[i].to), lease->blocks + n);
  }
  lease->block_count = blocks;

  // The lease is only lent: it and its blocks are freed right after the call, so the callback must
  // copy what it wants to keep.
  if (connected_) connected_(tunnel_, lease);
  release();
  return 0;
}
