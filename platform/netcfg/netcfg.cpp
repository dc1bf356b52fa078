/*
 * Keeps network components, the order and enable flags of their binding paths, and a lock between
 * processes in the registry. Edits are staged: move_before and set_enabled get an upper
 * component's full state from load, change the copy and store it in the session, where paths_below
 * sees it at once. apply writes the staged states out and works only in a session opened with the
 * write lock. Adapters are not stored here but read afresh from the device store, and load fits
 * saved orders to those present.
 */
#include "platform/netcfg/netcfg.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/base/text.h"
#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"

namespace plat::netcfg {
namespace {

using namespace plat::reg;

// The steady clock keeps changes of the system time from stretching or cutting a lock wait.
double real_now(void*) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void real_wait(void*, double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }
const clock kRealClock{&real_now, &real_wait, nullptr};
// This is the caller's pointer and not a copy, so a clock passed to set_clock must stay alive
// until it is replaced.
const clock* g_clock = &kRealClock;

// Asks for the size first and then for the data. A missing value, a value of another type and a
// failed read all come back as an empty string, so callers cannot tell them apart.
std::string read_str(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (query_value(key, name, &type, nullptr, &size) != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  std::string data(size, '\0');
  if (query_value(key, name, &type, data.data(), &size) != ERROR_SUCCESS) return {};
  // Trailing NULs are stripped below for REG_SZ only; read_multi needs those of a REG_MULTI_SZ as
  // separators.
  data.resize(size);
  while (type == REG_SZ && !data.empty() && data.back() == '\0') data.pop_back();
  return data;
}
// Splits at NULs and stops at the first empty string: "a\0b\0\0" gives a and b. A last item
// without its NUL is still taken.
std::vector<std::string> read_multi(HKEY key, const char* name) {
  std::vector<std::string> out;
  std::string data = read_str(key, name);
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t nul = data.find('\0', i);
    if (nul == std::string::npos) nul = data.size();
    if (nul == i) break;
    out.push_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}
// Two items "a" and "b" become the five bytes a, NUL, b, NUL, NUL. An empty list is a single NUL,
// which read_multi turns back into an empty list. An empty item would end the list early when
// read.
bool write_multi(HKEY key, const char* name, const std::vector<std::string>& items) {
  std::string data;
  for (const auto& s : items) data += s + '\0';
  data += '\0';
  return set_value(key, name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}
bool write_sz(HKEY key, const char* name, const std::string& v) {
  // The extra byte stores the terminating NUL with the text.
  return set_value(key, name, REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
}

std::string component_key(const std::string& id) { return std::string(NETCFG_KEY) + "\\Components\\" + id; }

// An adapter counts as enabled unless its id is in the disabled set, so one seen for the first
// time starts enabled.
struct paths_state {
  std::vector<std::string> order;     // lower ids
  std::set<std::string, text::ILess> disabled;
};

std::vector<component> adapters() {
  std::vector<component> out;
  for (const auto& node : devstore::list_nodes()) {
    // A node without a driver key or a hardware id has nothing to supply the names or the
    // component id.
    if (node.driver.empty() || node.hardware_ids.empty()) continue;
    Key k;
    std::string sub = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + node.driver;
    if (open_key(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) continue;
    component c{node.hardware_ids.front(), read_str(k.h, "DriverDesc"), read_str(k.h, "NetCfgInstanceId")};
    // Without NetCfgInstanceId there is no bind name, and apply could not build a Bind entry for
    // the adapter.
    if (!c.bind_name.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

struct session {
  bool locked = false;
  std::string token;
  // Maps an upper component id, in any letter case, to its complete staged state, not to a
  // difference from the registry.
  std::map<std::string, paths_state, text::ILess> changed;
};

void set_clock(const clock* c) { g_clock = c ? c : &kRealClock; }

bool add_component(const std::string& id, const std::string& display_name, const std::string& bind_name) {
  Key k;
  if (create_key(HKEY_LOCAL_MACHINE, component_key(id).c_str(), 0, KEY_ALL_ACCESS, &k.h, nullptr) != ERROR_SUCCESS)
    return false;
  return write_sz(k.h, "DisplayName", display_name) && write_sz(k.h, "BindName", bind_name);
}

namespace {

// Takes the lock when it is free or its holder's process is gone.
bool try_lock(session* s, const char* owner, std::string* holder) {
  Key k;
  if (create_key(HKEY_LOCAL_MACHINE, NETCFG_KEY, 0, KEY_ALL_ACCESS, &k.h, nullptr) != ERROR_SUCCESS) return false;
  std::string token = read_str(k.h, "LockToken");
  if (!token.empty()) {
    DWORD pid = 0, type = 0, size = sizeof pid;
    // Signal 0 only tests whether the process exists; EPERM means that it does but belongs to
    // another user. A missing, mistyped or zero LockPid counts as a dead holder, so the lock can
    // be taken over.
    bool alive = query_value(k.h, "LockPid", &type, &pid, &size) == ERROR_SUCCESS && type == REG_DWORD &&
                 pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (alive) {
      if (holder) *holder = read_str(k.h, "LockOwner");
      return false;
    }
  }
  DWORD pid = static_cast<DWORD>(::getpid());
  // The token is written last because an empty LockToken means a free lock: when a free lock is
  // taken, its owner and pid are in place before it looks held.
  if (!write_sz(k.h, "LockOwner", owner ? owner : "") ||
      set_value(k.h, "LockPid", REG_DWORD, &pid, sizeof pid) != ERROR_SUCCESS || !write_sz(k.h, "LockToken", s->token))
    return false;
  // Another process may have written in between: the token says who won.
  return read_str(k.h, "LockToken") == s->token;
}

void unlock(session* s) {
  Key k;
  if (open_key(HKEY_LOCAL_MACHINE, NETCFG_KEY, 0, KEY_ALL_ACCESS, &k.h) != ERROR_SUCCESS) return;
  // Another session may have taken the lock over, and its values must stay.
  if (read_str(k.h, "LockToken") != s->token) return;
  delete_value(k.h, "LockToken");
  delete_value(k.h, "LockPid");
  delete_value(k.h, "LockOwner");
}

// Returns a copy, so callers can change it and give up without touching the session. A staged
// state takes precedence over the registry, and either one is then fitted to the adapters present
// now.
paths_state load(session* s, const std::string& upper) {
  auto it = s->changed.find(upper);
  paths_state st;
  if (it != s->changed.end()) {
    st = it->second;
  } else {
    Key k;
    if (open_key(HKEY_LOCAL_MACHINE, component_key(upper).c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS) {
      st.order = read_multi(k.h, "Order");
      // Ids of absent adapters stay in this set although they drop out of the order, so an adapter
      // that returns is still disabled.
      for (auto& d : read_multi(k.h, "Disabled")) st.disabled.insert(d);
    }
  }
  // Present adapters only: stored ones first, new ones after them.
  std::vector<component> present = adapters();
  std::vector<std::string> order;
  // With B, X, A stored and A, B, C present, this loop gives B, A and the next one appends C. The
  // device store's spelling of an id replaces the stored one.
  for (const auto& id : st.order)
    for (const auto& a : present)
      if (text::iequals(a.id, id) && std::find(order.begin(), order.end(), a.id) == order.end()) order.push_back(a.id);
  for (const auto& a : present)
    if (std::find_if(order.begin(), order.end(), [&](const std::string& o) { return text::iequals(o, a.id); }) ==
        order.end())
      order.push_back(a.id);
  st.order = std::move(order);
  return st;
}

}  // namespace

result open(bool write_lock, const char* owner, std::uint32_t timeout_ms, session** out, std::string* holder) {
  if (!out) return NETCFG_E_FAIL;
  *out = nullptr;
  auto* s = new session;
  std::random_device rd;
  // The process id and two random numbers tell this session's lock from that of another session,
  // even one in the same process.
  s->token = std::to_string(::getpid()) + ":" + std::to_string(rd()) + std::to_string(rd());
  if (write_lock) {
    double deadline = g_clock->now_ms(g_clock->self) + timeout_ms;
    // The lock is tried before the deadline is checked, so a time-out of 0 still makes one
    // attempt.
    while (!try_lock(s, owner, holder)) {
      double now = g_clock->now_ms(g_clock->self);
      if (now >= deadline) {
        delete s;
        return NETCFG_E_NO_WRITE_LOCK;
      }
      // With a time-out of 250 ms the waits are about 100, 100 and 50 ms, followed by a last
      // attempt at the deadline.
      g_clock->wait_ms(g_clock->self, std::min(100.0, deadline - now));
    }
    s->locked = true;
  }
  *out = s;
  return NETCFG_S_OK;
}

void close(session* s) {
  if (!s) return;
  if (s->locked) unlock(s);
  delete s;
}

// Looks among the stored components first, then among the adapters. The session is not used, so
// staged edits do not affect the result. A stored component comes back with the id as the caller
// spelled it, an adapter with the device store's spelling.
bool find_component(session*, const std::string& id, component* out) {
  Key k;
  if (open_key(HKEY_LOCAL_MACHINE, component_key(id).c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS) {
    if (out) *out = component{id, read_str(k.h, "DisplayName"), read_str(k.h, "BindName")};
    return true;
  }
  for (const auto& a : adapters())
    if (text::iequals(a.id, id)) {
      if (out) *out = a;
      return true;
    }
  return false;
}

// A null session and an unknown id both give an empty list. Disabled paths are included, with
// enabled set to false.
std::vector<binding_path> paths_below(session* s, const std::string& id) {
  std::vector<binding_path> out;
  if (!s || !find_component(s, id, nullptr)) return out;
  paths_state st = load(s, id);
  std::vector<component> present = adapters();
  for (const auto& lower : st.order)
    for (const auto& a : present)
      if (text::iequals(a.id, lower)) {
        out.push_back(binding_path{id, a.id, a, st.disabled.count(a.id) == 0});
        break;
      }
  return out;
}

// Takes the path out and puts it back in front of `before`: in A, B, C, moving C before A gives C,
// A, B. The work is done on a copy, so a failure leaves the session as it was.
result move_before(session* s, const std::string& upper, const std::string& lower, const std::string& before) {
  if (!s) return NETCFG_E_FAIL;
  paths_state st = load(s, upper);
  auto same = [](const std::string& a) { return [a](const std::string& b) { return text::iequals(a, b); }; };
  auto it = std::find_if(st.order.begin(), st.order.end(), same(lower));
  if (it == st.order.end()) return NETCFG_E_NOT_FOUND;
  // Copied first, because erase invalidates the iterator.
  std::string moved = *it;
  st.order.erase(it);
  // Searched after the erase, so naming the same adapter as `lower` and `before` ends in
  // NETCFG_E_NOT_FOUND.
  auto at = before.empty() ? st.order.begin() : std::find_if(st.order.begin(), st.order.end(), same(before));
  // When the moved path was the only one, begin equals end after the erase; with an empty `before`
  // that is a valid place to insert.
  if (at == st.order.end() && !before.empty()) return NETCFG_E_NOT_FOUND;
  st.order.insert(at, moved);
  s->changed[upper] = std::move(st);
  return NETCFG_S_OK;
}

// The id must belong to an adapter that is present. The set ignores letter case, and repeating a
// call changes nothing.
result set_enabled(session* s, const std::string& upper, const std::string& lower, bool enabled) {
  if (!s) return NETCFG_E_FAIL;
  paths_state st = load(s, upper);
  if (std::none_of(st.order.begin(), st.order.end(), [&](const std::string& o) { return text::iequals(o, lower); }))
    return NETCFG_E_NOT_FOUND;
  if (enabled)
    st.disabled.erase(lower);
  else
    st.disabled.insert(lower);
  s->changed[upper] = std::move(st);
  return NETCFG_S_OK;
}

result apply(session* s) {
  if (!s) return NETCFG_E_FAIL;
  if (!s->locked) return NETCFG_E_NEED_LOCK;
  // Components are written one after another. If one fails, those before it stay written and the
  // staged states are kept, so a later apply writes them all again.
  for (const auto& [upper, st] : s->changed) {
    Key k;
    if (create_key(HKEY_LOCAL_MACHINE, component_key(upper).c_str(), 0, KEY_ALL_ACCESS, &k.h, nullptr) !=
        ERROR_SUCCESS)
      return NETCFG_E_FAIL;
    if (!write_multi(k.h, "Order", st.order) ||
        !write_multi(k.h, "Disabled", std::vector<std::string>(st.disabled.begin(), st.disabled.end())))
      return NETCFG_E_FAIL;
    if (!text::iequals(upper, "ms_tcpip")) continue;
    std::vector<std::string> bind;
    // paths_below reads the states still staged in the session, so `changed` may be cleared only
    // after this loop.
    for (const auto& p : paths_below(s, upper))
      if (p.enabled) bind.push_back("\\Device\\" + p.lower_component.bind_name);
    Key link;
    if (create_key(HKEY_LOCAL_MACHINE, TCPIP_LINKAGE_KEY, 0, KEY_ALL_ACCESS, &link.h, nullptr) != ERROR_SUCCESS ||
        !write_multi(link.h, "Bind", bind))
      return NETCFG_E_FAIL;
  }
  s->changed.clear();
  return NETCFG_S_OK;
}

}  // namespace plat::netcfg
