/*
 * Keeps the DNS suffixes that links add to the system's search list apart from those the system
 * already had, so that only the added ones are taken out again. A reference-counting table in
 * memory says who holds which suffix, and a registry value per gateway repeats the added ones so a
 * later start can clean up after a crash. Adding and removing both read the system list afresh,
 * change a copy together with the table, and write the copy back only if it changed. hl_utils_init
 * must come first, since adding, removing and refreshing fail without the table. Adapter
 * enumeration is a separate helper.
 */
#include "service/lease/hl_utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/reg/reg.h"
#include "service/ifinfo/zqii.h"
#include "service/wmi/wmi_utils.h"

namespace reg = plat::reg;
using plat::DWORD;

namespace {

constexpr const char* kTopic = "hl";
constexpr const char* kValue = "AddedDNSSuffixes";
// Bounds one recovery value, NUL included. save_recovery refuses longer text, so the cleaning
// pass, which reads into a buffer of this size, can take in whatever was saved.
constexpr std::size_t kRecoveryBuf = 1352;
constexpr std::size_t kSearchListSize = 260;  // the system list with its NUL

// One suffix of the track table: the links holding it, by gateway. A suffix
// entered from the system list (refresh) is held by the system: it was not
// added here and is never removed here.
struct track_entry {
  // Total of holds over the gateways, plus one for an entry that came from the system list. The
  // entry is erased when this reaches zero.
  int count = 0;
  bool ours = false;
  // Two links to one gateway give a single key with the value 2. Entries of the system have no key
  // here, which is how a release tells that it has nothing to drop.
  std::map<std::uint32_t, int> holds;  // gateway -> links of it holding the suffix
};

// Guards g_track and g_product. The track and recovery helpers below don't lock, so their callers
// must already hold it.
std::mutex g_mu;
// Null until hl_utils_init succeeds and again after hl_utils_fini. Keys compare without regard to
// case, matching find_in, so the table and the system list agree on what counts as the same
// suffix.
std::map<std::string, track_entry, plat::text::ILess>* g_track = nullptr;
int g_product = -1;

// The system list, or false (logged by the WMI layer).
bool read_system_list(std::vector<std::string>* out) {
  dlist* list = list_create(std::free);
  if (!list) return false;
  // A failure still leaves whatever was collected in out, so callers must discard it on false.
  bool ok = wmi_get_dns_suffixes_do(list) == 0;
  void* e = nullptr;
  for (dlist_node* n = list_next_data(list, nullptr, &e); n; n = list_next_data(list, n, &e))
    out->emplace_back(static_cast<const char*>(e));
  list_destroy(list);
  return ok;
}

bool write_system_list(const std::vector<std::string>& entries) {
  // Made without a free function, unlike the list in read_system_list: the elements point into the
  // strings of entries, which keep ownership.
  dlist* list = list_new();
  if (!list) return false;
  for (const std::string& s : entries) list_push_back(list, const_cast<char*>(s.c_str()));
  bool ok = wmi_set_dns_suffixes_list(list) == 0;
  list_destroy(list);
  return ok;
}

std::size_t joined_size(const std::vector<std::string>& entries) {
  // Size of the entries joined by single separators, plus a NUL. For "a.com" and "b.org": 1 + 6 +
  // 6 = 13, less the separator that the last entry doesn't need, gives 12, which is 5 + 1 + 5 + 1.
  std::size_t n = 1;  // NUL
  for (const std::string& s : entries) n += s.size() + 1;
  return entries.empty() ? 1 : n - 1;
}

std::vector<std::string>::iterator find_in(std::vector<std::string>& list, const std::string& s) {
  return std::find_if(list.begin(), list.end(), [&](const std::string& e) { return plat::text::iequals(e, s); });
}

void track_add(const std::string& s, std::uint32_t gateway, bool ours) {
  // The lookup creates a missing entry with count 0, so the test below is true just for a new
  // suffix.
  track_entry& e = (*g_track)[s];
  if (e.count == 0) {
    e.ours = ours;
    QX_LOG(kTopic, QX_COMMON, 0, "%s : added %s (0x%x) to dns suffix track table (inital count is 1)",
           "dns_suffix_track_table_add", s.c_str(), 0u);
  }
  ++e.count;
  if (ours) {
    e.ours = true;
    ++e.holds[gateway];
  }
}

// -1 absent, 1 the last hold went (the entry is gone), 0 others still hold it.
int track_remove(const std::string& s, std::uint32_t gateway) {
  auto it = g_track->find(s);
  if (it == g_track->end()) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s : couldn't find %s within dns suffix track table !!!",
           "dns_suffix_track_table_remove", s.c_str());
    return -1;
  }
  track_entry& e = it->second;
  auto h = e.holds.find(gateway);
  // The gateway's key goes with its last hold. save_recovery tests only whether the key exists, so
  // a leftover zero would keep the suffix in the recovery value.
  if (h != e.holds.end() && --h->second == 0) e.holds.erase(h);
  if (--e.count > 0) return 0;
  QX_LOG(kTopic, QX_COMMON, 0, "%s : removing %s from dns suffix track table", "dns_suffix_track_table_remove",
         s.c_str());
  g_track->erase(it);
  return 1;
}

// The recovery space is a DNS key below the product's key, with one subkey per gateway. On true
// the caller owns the handle and must close it.
bool open_recovery_space(int product, bool create, reg::HKEY* out) {
  std::string key = hl_utils_product_key(product);
  if (key.empty()) return false;
  key += "\\DNS";
  DWORD rc = create ? reg::create_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, out, nullptr)
                    : reg::open_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, out);
  return rc == 0;
}

// Rewrites the gateway's recovery value from the track table: every suffix
// this table added and a link of that gateway still holds. So two links to
// one gateway share one value, and the value goes when the last hold goes.
bool save_recovery(std::uint32_t gateway) {
  static const char fn[] = "hl_utils_save_added_dns_suffixes";
  // Each suffix is followed by ';', the last one too, as in "a.com;b.org;". An empty text means
  // this gateway holds nothing any more, and the value is then deleted.
  std::string text;
  for (const auto& [suffix, e] : *g_track)
    if (e.ours && e.holds.count(gateway)) text += suffix + ";";
  reg::HKEY space = nullptr;
  if (!open_recovery_space(g_product, true, &space)) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed open vnk registry space", fn);
    return false;
  }
  std::string name = hl_utils_dotted(gateway);
  reg::HKEY key = nullptr;
  DWORD rc = reg::create_key(space, name.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr);
  reg::close_key(space);
  if (rc != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to open key of %s", fn, name.c_str());
    return false;
  }
  bool ok;
  if (text.empty()) {
    rc = reg::delete_value(key, kValue);
    // A missing value is the wanted end state, so it counts as success. This happens when a failed
    // add is undone before anything was recorded.
    ok = rc == 0 || rc == plat::ERROR_FILE_NOT_FOUND;
    if (!ok) QX_LOG(kTopic, QX_RARE, -1, "%s: didn't delete value %s", fn, kValue);
  } else if (text.size() + 1 > kRecoveryBuf) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: recovery value of %s would exceed %d bytes", fn, name.c_str(),
           static_cast<int>(kRecoveryBuf));
    ok = false;
  } else {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: saving %s to configuration registry recovery space", fn, text.c_str());
    ok = reg::set_value(key, kValue, reg::REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)) == 0;
    if (!ok) QX_LOG(kTopic, QX_RARE, -1, "%s: failed to write %s", fn, kValue);
  }
  reg::close_key(key);
  return ok;
}

// Refused suffix texts: empty, a separator of the system list or of the
// recovery value, or beyond the slot.
bool suffix_acceptable(const char* s, std::size_t len) {
  // Callers measure with strnlen, which yields the full slot size when a slot has no NUL. The
  // strict bound refuses such a slot, so 254 characters is the longest suffix accepted.
  return len > 0 && len < VNK_IF_SUFFIX_SIZE && !std::memchr(s, ',', len) && !std::memchr(s, ';', len);
}

}  // namespace

// inet_ntop expects network order, hence the swap. The text also names the gateway's subkey in the
// recovery space.
std::string hl_utils_dotted(std::uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string hl_utils_product_key(int product_id) {
  switch (product_id) {
    case 1: return "SYSTEM\\CurrentControlSet\\Services\\vnk";
    case 2: return "SYSTEM\\CurrentControlSet\\Services\\vnk_ts";
    case 0: {
      reg::HKEY key = nullptr;
      if (reg::open_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Farlink", 0, reg::KEY_READ, &key) != 0)
        return {};
      // One byte more than the query may fill, so the text stays terminated even if the stored
      // string comes without a NUL.
      char version[9] = {};
      DWORD type = 0, size = 8;
      DWORD rc = reg::query_value(key, "CurrentVersion", &type, version, &size);
      reg::close_key(key);
      if (rc != 0 || type != reg::REG_SZ || !version[0]) return {};
      return std::string("SOFTWARE\\Zorquin\\Farlink\\") + version;
    }
    default:
      QX_LOG(kTopic, QX_RARE, -1, "%s : unsupported product", "hl_utils_product_key");
      return {};
  }
}

int hl_utils_init(int product_id) {
  static const char fn[] = "hl_utils_init";
  std::lock_guard<std::mutex> lock(g_mu);
  // A repeated call succeeds without doing anything: the first product id stays in force.
  if (g_track) return 0;
  if (vnk_wmi_utils_init() != 0) return -1;
  g_track = new (std::nothrow) std::map<std::string, track_entry, plat::text::ILess>();
  if (!g_track) {
    QX_LOG(kTopic, QX_RARE, -1, "%s : failed to create dns suffix track table", fn);
    wmi_utils_fini();
    return -1;
  }
  g_product = product_id;
  zqii_start(0);
  return 0;
}

// Drops the table but touches neither the system list nor the recovery values. Suffixes still held
// at this point stay recorded for hl_utils_clean_obsolete_dns_suffixes.
void hl_utils_fini() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_track) return;
  QX_LOG(kTopic, QX_COMMON, 0, "%s : cleaning dns suffixes tracking table", "hl_utils_fini");
  delete g_track;
  g_track = nullptr;
  g_product = -1;
  zqii_stop();
  wmi_utils_fini();
}

// Counts distinct suffixes, the system's own included, not holds. Gives 0 before initialisation.
int hl_utils_track_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_track ? static_cast<int>(g_track->size()) : 0;
}

int hl_utils_refresh_sys_dns_suffixes() {
  std::vector<std::string> list;
  if (!read_system_list(&list)) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_track) return -1;
  // This forgets the links' holds as well, and what the list contains is re-entered as the
  // system's. Refresh therefore belongs before the first link adds suffixes; afterwards, releases
  // would skip them.
  g_track->clear();
  for (const std::string& s : list) track_add(s, 0, false);
  return 0;
}

// Returns 1 when the link took at least one hold, 0 when there was nothing to do, and -1 on
// failure with its holds undone. A refused suffix is skipped and doesn't fail the call.
int hl_utils_add_dns_suffixes_list(std::uint32_t link_id, int prepend, const hl_suffix* suffixes, int count) {
  static const char fn[] = "hl_utils_add_dns_suffixes_list";
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_track || count < 0 || count > VNK_IF_MAX_SUFFIXES) return -1;
  // A single suffix is left to DHCP only while the table is empty, meaning neither the system nor
  // another link has a suffix there.
  if (count == 0 || (count == 1 && g_track->empty())) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: only %d suffix - dhcp is sufficient", fn, count);
    return 0;
  }
  std::vector<std::string> list;
  if (!read_system_list(&list)) return -1;
  const std::vector<std::string> before = list;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: dns_suffix_list is: ", fn);
  for (std::size_t i = 0; i < list.size(); ++i)
    QX_LOG(kTopic, QX_COMMON, 0, "%s: %d. %s", fn, static_cast<int>(i + 1), list[i].c_str());

  std::vector<std::string> mine;
  for (int i = 0; i < count; ++i) {
    std::size_t len = strnlen(suffixes[i], VNK_IF_SUFFIX_SIZE);
    if (!suffix_acceptable(suffixes[i], len)) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: refused dns suffix %d (empty, too long, or with ',' or ';')", fn, i + 1);
      continue;
    }
    mine.emplace_back(suffixes[i], len);
  }
  // Inserting each at the front leaves them in their given order.
  if (prepend && mine.size() > 1) {
    // With a, b given and x in the list, the order becomes b, a: inserting b gives b, x, and then
    // a gives a, b, x.
    std::reverse(mine.begin(), mine.end());
    QX_LOG(kTopic, QX_COMMON, 0,
           "%s: dns suffix list had to be reverted before insterting it to the final dns suffix list. List after revert:",
           fn);
  }

  std::vector<std::string> held;  // holds this call took, undone on failure
  bool added = false;
  for (const std::string& s : mine) {
    // The list already includes what this loop inserted, so a suffix given twice takes a second
    // hold here. A release with the same array drops both.
    if (find_in(list, s) != list.end()) {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: dns suffix %s already exists", fn, s.c_str());
      auto it = g_track->find(s);
      if (it != g_track->end() && it->second.ours) {
        // Another link added it: this link holds it too, so the first
        // release does not take it from under this one.
        track_add(s, link_id, true);
        held.push_back(s);
      } else if (it != g_track->end()) {
        g_track->erase(it);  // the system's own: never removed here
      }
      continue;
    }
    // Tried on a copy so that a refusal leaves the list as it was and a shorter suffix may still
    // fit. If the joined size is 250, a 9-character suffix makes 260 and passes, while one of 10
    // makes 261 and is refused.
    std::vector<std::string> next = list;
    next.insert(prepend ? next.begin() : next.end(), s);
    if (joined_size(next) > kSearchListSize) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: dns suffix %s refused: the suffix list would exceed %d bytes", fn, s.c_str(),
             static_cast<int>(kSearchListSize));
      continue;
    }
    list.swap(next);
    track_add(s, link_id, true);
    held.push_back(s);
    added = true;
    QX_LOG(kTopic, QX_COMMON, 0, "%s:added dns suffix %s to the list", fn, s.c_str());
  }
  if (held.empty()) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: nothing to write to the recovery space", fn);
    return 0;
  }
  auto undo = [&] {
    for (const std::string& s : held) track_remove(s, link_id);
  };
  // The record first: a crash right after the list's write must still
  // find what to remove.
  if (!save_recovery(link_id)) {
    undo();
    save_recovery(link_id);
    return -1;
  }
  // When the link only joined suffixes that others had added, the system list is already right and
  // isn't written.
  if (added && !write_system_list(list)) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to set dns suffixes list", fn);
    undo();
    // A write that failed half way may have stored the list: put the old
    // one back; when that fails too the record stays for the next start.
    if (write_system_list(before)) save_recovery(link_id);
    return -1;
  }
  return 1;
}

// Expects the link id and suffixes used when adding. A suffix leaves the system list only with its
// last hold: if links to two gateways share it, the first release takes the count from 2 to 1 and
// leaves the list alone, and the second removes it.
int hl_utils_remove_dns_suffixes(std::uint32_t link_id, const hl_suffix* suffixes, int count) {
  static const char fn[] = "hl_utils_remove_dns_suffixes";
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_track || count < 0 || count > VNK_IF_MAX_SUFFIXES) return -1;
  if (count == 0) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: only %d suffix - dhcp release is sufficient", fn, count);
    return 0;
  }
  std::vector<std::string> list;
  if (!read_system_list(&list)) return -1;
  bool deleted = false;
  for (int i = 0; i < count; ++i) {
    std::size_t len = strnlen(suffixes[i], VNK_IF_SUFFIX_SIZE);
    if (!suffix_acceptable(suffixes[i], len)) continue;
    std::string s(suffixes[i], len);
    auto it = g_track->find(s);
    // Only holds this link took: a suffix of the system's own is not this
    // link's to drop.
    if (it == g_track->end() || !it->second.ours || !it->second.holds.count(link_id)) continue;
    if (track_remove(s, link_id) != 1) continue;
    auto pos = find_in(list, s);
    // Something else may have taken the suffix out of the system list meanwhile. The hold is gone
    // all the same, and no write is needed for it.
    if (pos != list.end()) {
      list.erase(pos);
      deleted = true;
      QX_LOG(kTopic, QX_COMMON, 0, "%s: removed %s from suffixes list", fn, s.c_str());
    }
  }
  if (deleted && !write_system_list(list)) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to set dns suffixes list", fn);
    // Returning before save_recovery leaves the old value in place, still naming the suffixes that
    // couldn't be taken out.
    return -1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: cleanup system recovery state", fn);
  if (!save_recovery(link_id)) return -1;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: completed successfully", fn);
  return 0;
}

// Removes every suffix the recovery values name, without asking the track table. It must therefore
// run before links add theirs, or it would take suffixes still in use. A failure at one gateway
// makes the result -1, but the others are still processed.
int hl_utils_clean_obsolete_dns_suffixes(int product_id) {
  static const char fn[] = "hl_utils_clean_obsolete_dns_suffixes";
  reg::HKEY space = nullptr;
  if (!open_recovery_space(product_id, true, &space)) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed open vnk registry space", fn);
    return -1;
  }
  int result = 0;
  // Only values are deleted in this loop, never subkeys, so the index keeps its meaning from one
  // round to the next.
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD chars = sizeof name;
    if (reg::enum_key(space, index, name, &chars, nullptr) != 0) break;
    reg::HKEY key = nullptr;
    if (reg::open_key(space, name, 0, reg::KEY_ALL_ACCESS, &key) != 0) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: failed to open key of %s", fn, name);
      result = -1;
      continue;
    }
    char value[kRecoveryBuf + 1] = {};
    DWORD type = 0, size = kRecoveryBuf;
    // Normal after an orderly release, since save_recovery deletes the value but leaves the
    // gateway's key.
    if (reg::query_value(key, kValue, &type, value, &size) != 0 || type != reg::REG_SZ) {
      QX_LOG(kTopic, QX_COMMON, 0,
             "%s: query for added dns suffixes in the configuration registry recovery space returned empty result", fn);
      reg::close_key(key);
      continue;
    }
    value[size < kRecoveryBuf ? size : kRecoveryBuf] = '\0';
    std::vector<std::string> list;
    bool ok = read_system_list(&list);
    if (ok) {
      bool deleted = false;
      // For "a.com;b.org;" the pieces are a.com and b.org; p then stands on the NUL and the loop
      // ends. Text without a final ';' leaves through the break, and empty pieces match nothing.
      for (const char* p = value; *p;) {
        const char* end = std::strchr(p, ';');
        std::string piece = end ? std::string(p, end) : std::string(p);
        auto it = piece.empty() ? list.end() : find_in(list, piece);
        if (it != list.end()) {
          list.erase(it);
          deleted = true;
        }
        if (!end) break;
        p = end + 1;
      }
      // If none of the recorded suffixes is in the list any more, nothing is written and the value
      // can go.
      if (deleted && !write_system_list(list)) ok = false;
    }
    if (!ok) {
      // The value stays for the next start.
      result = -1;
    } else if (reg::delete_value(key, kValue) != 0) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: didn't delete value %s", fn, kValue);
      result = -1;
    } else {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: done with %s", fn, name);
    }
    reg::close_key(key);
  }
  reg::close_key(space);
  return result;
}

int hl_utils_remove_nameservers_list(std::uint32_t, const std::uint32_t*, int count) {
  if (count <= 0) return 0;
  QX_LOG(kTopic, QX_RARE, -1, "%s: - not implemented yet", "hl_utils_get_nameservers_list");
  QX_LOG(kTopic, QX_RARE, -1, "%s: failed to get nameserver list", "hl_utils_remove_nameservers_list");
  return -1;
}

// The callback returns 0 to stop, and the result is then 0. A result of -1 means either that no
// record stopped the walk or that the list couldn't be obtained. The record pointer is into a
// local buffer, valid only during the callback.
int hl_utils_iterate_interface_list(hl_utils_if_cb cb, void* argument) {
  static const char fn[] = "hl_utils_iterate_interface_list";
  // Static so that a size reached by growing is the starting size of the next call.
  static unsigned buf_len = 16 * ZQII_REC_SIZE;
  std::vector<unsigned char> buf;
  int n = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    QX_LOG(kTopic, QX_COMMON + 2, 0, "%s: try to obtain interface list with buf_len of %d bytes", fn,
           static_cast<int>(buf_len));
    buf.assign(buf_len, 0);
    unsigned size = buf_len;
    n = zqii_get_interface_list_ex(buf.data(), &size);
    if (n != -3) break;
    // A result of -3 is answered with a larger buffer, by at least four records even if the
    // reported size is smaller. From 16 records the four attempts thus use at least 16, 20, 24 and
    // 28.
    buf_len = std::max(size, buf_len + 4u * ZQII_REC_SIZE);
  }
  // After a failed query n is negative, so the loop is skipped and the result is -1.
  for (int i = 0; i < n; ++i)
    if (cb(buf.data() + static_cast<std::size_t>(i) * ZQII_REC_SIZE, argument) == 0) return 0;
  return -1;
}
