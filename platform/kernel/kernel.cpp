#include "platform/kernel/kernel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "platform/wintypes/wintypes.h"

namespace plat::kernel {
namespace {

using plat::DWORD;

thread_local KIRQL t_irql = PASSIVE_LEVEL;
std::atomic<std::uint64_t> g_irql_violations{0};

// Each block carries its size and tag in front of the caller's memory.
struct alignas(16) PoolHeader {
  std::size_t size;
  std::uint32_t tag;
};

// Per-tag counts without a lock (every packet allocates): a fixed table
// of slots found by the tag's hash, each claimed once by its tag.
struct TagCount {
  std::atomic<std::uint64_t> key{0};  // tag | 1 << 32 once claimed
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> blocks{0};
};
constexpr std::size_t kTagSlots = 256;
TagCount g_tags[kTagSlots];
TagCount g_tags_overflow;  // every tag beyond the table's room
std::atomic<long> g_pool_countdown{-1};

TagCount* tag_count(std::uint32_t tag, bool claim) {
  const std::uint64_t key = tag | std::uint64_t{1} << 32;
  std::size_t at = (tag * 2654435761u) % kTagSlots;
  for (std::size_t i = 0; i < kTagSlots; ++i, at = (at + 1) % kTagSlots) {
    std::uint64_t k = g_tags[at].key.load(std::memory_order_acquire);
    if (k == key) return &g_tags[at];
    if (k != 0) continue;
    if (!claim) return nullptr;
    if (g_tags[at].key.compare_exchange_strong(k, key, std::memory_order_acq_rel) || k == key) return &g_tags[at];
  }
  return claim ? &g_tags_overflow : nullptr;
}

// The failure injection of pool_fail_after: true when this allocation is
// the one to fail.
bool fail_this_allocation() {
  long n = g_pool_countdown.load(std::memory_order_relaxed);
  while (n >= 0) {
    long next = n == 0 ? -1 : n - 1;
    if (g_pool_countdown.compare_exchange_weak(n, next, std::memory_order_relaxed)) return n == 0;
  }
  return false;
}

KSPIN_LOCK g_cancel_lock;

std::mutex g_log_mu;
std::vector<event_log_entry> g_log;
std::string g_log_file;

// "\Registry\Machine\x" -> "x" under HKLM; false for any other root.
bool machine_subkey(const std::string& path, std::string* subkey) {
  static const char kPrefix[] = "\\Registry\\Machine\\";
  const std::size_t n = sizeof(kPrefix) - 1;
  if (path.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(path[i])) != std::tolower(static_cast<unsigned char>(kPrefix[i])))
      return false;
  *subkey = path.substr(n);
  return true;
}

bool query(const std::string& path, const char* value, DWORD* type, std::string* data) {
  using reg::HKEY;
  std::string subkey;
  if (!machine_subkey(path, &subkey)) return false;
  HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  DWORD e = reg::query_value(key, value, type, nullptr, &size);
  if (e == ERROR_SUCCESS) {
    data->assign(size, '\0');
    e = reg::query_value(key, value, type, data->data(), &size);
    data->resize(size);
  }
  reg::close_key(key);
  return e == ERROR_SUCCESS;
}

}  // namespace

KIRQL current_irql() { return t_irql; }
void raise_irql(KIRQL level, KIRQL* old) {
  *old = t_irql;
  t_irql = level;
}
void lower_irql(KIRQL level) { t_irql = level; }
std::uint64_t irql_violations() { return g_irql_violations.load(); }
void note_irql_violation() { g_irql_violations.fetch_add(1); }

void* pool_alloc(std::size_t size, std::uint32_t tag) {
  if (fail_this_allocation()) return nullptr;
  if (size > (std::size_t{1} << 40)) return nullptr;
  auto* h = static_cast<PoolHeader*>(std::calloc(1, sizeof(PoolHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  h->tag = tag;
  TagCount* c = tag_count(tag, true);
  c->bytes.fetch_add(size, std::memory_order_relaxed);
  c->blocks.fetch_add(1, std::memory_order_relaxed);
  return h + 1;
}

void pool_free(void* p, std::uint32_t tag) {
  if (!p) return;
  PoolHeader* h = static_cast<PoolHeader*>(p) - 1;
  if (h->tag != tag) std::abort();  // a free with the wrong tag stops Windows too
  TagCount* c = tag_count(tag, true);
  c->bytes.fetch_sub(h->size, std::memory_order_relaxed);
  c->blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(h);
}

pool_usage pool_outstanding(std::uint32_t tag) {
  const TagCount* c = tag_count(tag, false);
  if (!c) return pool_usage{};
  return pool_usage{c->bytes.load(std::memory_order_relaxed), c->blocks.load(std::memory_order_relaxed)};
}

void pool_fail_after(long n) { g_pool_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

KIRQL acquire_spin_lock(KSPIN_LOCK* lock) {
  lock->m.lock();
  KIRQL old = t_irql;
  t_irql = DISPATCH_LEVEL;
  return old;
}

void release_spin_lock(KSPIN_LOCK* lock, KIRQL old) {
  t_irql = old;
  lock->m.unlock();
}

void io_acquire_cancel_spin_lock(KIRQL* old) { *old = acquire_spin_lock(&g_cancel_lock); }
void io_release_cancel_spin_lock(KIRQL old) { release_spin_lock(&g_cancel_lock, old); }

DpcQueue::DpcQueue() : worker_(&DpcQueue::run, this) {}

DpcQueue::~DpcQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void DpcQueue::queue(std::function<void()> routine) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(routine));
    queued_.store(queue_.size(), std::memory_order_release);
    wake = sleeping_;
  }
  // A worker still polling after its last routine sees the count; only a
  // sleeping one needs the wake-up.
  if (wake) cv_.notify_all();
}

void DpcQueue::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && !running_; });
}

void DpcQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty() && !stop_) {
      // Poll a little before sleeping, so routines queued in quick
      // succession (one per injected packet) cost their queuer no wake-up.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kDpcSpin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      sleeping_ = true;
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      sleeping_ = false;
    }
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    running_ = true;
    lock.unlock();
    KIRQL old;
    raise_irql(DISPATCH_LEVEL, &old);
    fn();
    lower_irql(old);
    lock.lock();
    running_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

PDRIVER_CANCEL io_set_cancel_routine(IRP* irp, PDRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }

void io_mark_irp_pending(IRP* irp) { irp->PendingReturned = true; }

void io_complete_request(IRP* irp, int) {
  std::function<void(IRP*)> done = std::move(irp->on_complete);
  irp->on_complete = nullptr;
  if (!done) std::abort();  // completed twice
  done(irp);
}

bool io_cancel_irp(IRP* irp) {
  KIRQL old;
  io_acquire_cancel_spin_lock(&old);
  irp->Cancel.store(true);
  PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
  if (!routine) {
    io_release_cancel_spin_lock(old);
    return false;
  }
  irp->CancelIrql = old;
  routine(nullptr, irp);
  return true;
}

bool reg_query_dword(const std::string& kernel_path, const char* value, std::uint32_t* out) {
  DWORD type = 0;
  std::string data;
  if (!query(kernel_path, value, &type, &data) || type != reg::REG_DWORD || data.size() != 4) return false;
  *out = std::uint32_t(std::uint8_t(data[0])) | std::uint32_t(std::uint8_t(data[1])) << 8 |
         std::uint32_t(std::uint8_t(data[2])) << 16 | std::uint32_t(std::uint8_t(data[3])) << 24;
  return true;
}

bool reg_query_string(const std::string& kernel_path, const char* value, std::string* out) {
  DWORD type = 0;
  std::string data;
  if (!query(kernel_path, value, &type, &data) || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) return false;
  std::size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = data;
  return true;
}

bool reg_value_exists(const std::string& kernel_path, const char* value) {
  DWORD type = 0;
  std::string data;
  return query(kernel_path, value, &type, &data);
}

bool reg_enum_subkeys(const std::string& kernel_path, std::vector<std::string>* names) {
  std::string subkey;
  if (!machine_subkey(kernel_path, &subkey)) return false;
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_READ, &key) != ERROR_SUCCESS) return false;
  names->clear();
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD n = sizeof name;
    if (reg::enum_key(key, i, name, &n, nullptr) != ERROR_SUCCESS) break;
    names->emplace_back(name, n);
  }
  reg::close_key(key);
  return true;
}

NTSTATUS rtl_get_version(RTL_OSVERSIONINFOW* info) {
  profile::os_version v;
  if (!profile::get_version(&v)) return STATUS_UNSUCCESSFUL;
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = v.platform_id;
  return STATUS_SUCCESS;
}

void io_write_error_log_entry(const event_log_entry& entry) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.push_back(entry);
  if (g_log_file.empty()) return;
  if (FILE* f = std::fopen(g_log_file.c_str(), "a")) {
    std::string text;
    for (char16_t c : entry.text) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    std::fprintf(f, "%s 0x%08X %u 0x%08X %s\n", entry.source.c_str(), entry.error_code, entry.unique_value,
                 entry.final_status, text.c_str());
    std::fclose(f);
  }
}

std::vector<event_log_entry> event_log_entries() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log;
}

void event_log_clear() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.clear();
}

void event_log_set_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log_file = path;
}

}  // namespace plat::kernel
