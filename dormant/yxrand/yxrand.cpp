// The library's operations over per-thread generators: initialisation,
// entropy collection, the registry seed and the FIPS setting.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "dormant/yxrand/yxrand.h"
#include "dormant/yxrand/yxrand_testing.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "platform/base/bytes.h"
#include "platform/reg/reg.h"
#include "platform/sysapi/sysapi.h"

namespace reg = plat::reg;
namespace sysapi = plat::sysapi;

// Library trace lines, written when the library trace switch is set.
#define YXRAND_TRACE(...)                        \
  do {                                           \
    if (QxLibDebug) QxPrintRaw(0, 0, __VA_ARGS__); \
  } while (0)

namespace {

constexpr const char* kPrngKey = "SOFTWARE\\Zorquin\\PRNG";
constexpr const char* kFipsKey = "SOFTWARE\\Zorquin\\Lathe";
constexpr const char* kSeedMutexName = "zorquin_rand_mutex";
constexpr plat::DWORD kMaxSeed = 1024;
// Fewer bytes than this do not count as a delivery. rand_add_file, rand_add_external_source and
// rand_add_seedfile still mix such a short sample in; rand_add_Win leaves it out.
constexpr int kMinSeed = 20;
constexpr uint32_t kCollectAge = 3600;
constexpr int kWinBytes = 512;
constexpr int kExternalBytes = 128;
constexpr size_t kCommandPiece = 4096;

// Credits in thousandths of a bit.
constexpr uint32_t kSeedfileCredit = 500;  // per byte
constexpr uint32_t kCommandCredit = 10;    // per byte
constexpr uint32_t kTimeCredit = 100;      // for the 8 bytes
constexpr uint32_t kCallerCredit = 100;    // per byte
// A full 512-byte sample earns 512 * 500 = 256000 thousandths, or 256 bits; a 128-byte caller
// sample at 100 per byte earns 12.8 bits.
constexpr uint32_t kWinCredit = 500;       // per byte

// The mask of the first 25 bytes of the stored seed, applied when it is read.
constexpr unsigned char kSeedMask[25] = {0x5c, 0x1e, 0xa7, 0x39, 0xd2, 0x84, 0x6b, 0xf0, 0x13,
                                         0xc8, 0x7d, 0x2a, 0x96, 0xe1, 0x4f, 0xb5, 0x08, 0x63,
                                         0xda, 0x37, 0x9e, 0x71, 0x2c, 0xc4, 0x55};

// The commands whose output is collected: none are configured.
constexpr const char* const* kCommands = nullptr;
// Must equal the number of entries behind kCommands, which rand_collect_entropy indexes up to this
// count; at 0 the null array is not read.
constexpr int kCommandCount = 0;

// One per thread, so the generator is used without a lock. thread_state allocates it with calloc,
// and all zeros means not yet initialised. rand_collect_entropy sets new_entropy, and
// yxrand_write_seed clears it when it stamps the collection in the registry; last_collection
// drives the hourly check in yxrand_bytes.
struct ThreadState {
  int initialised;
  yxyarrow generator;
  uint32_t last_collection;
  int new_entropy;
};

std::atomic<MtKey*> g_key{nullptr};
std::atomic<MtMutex*> g_seed_mutex{nullptr};
// Cleared at start-up; its exit handler would end COM for the process, but
// nothing sets it.
int g_com_initialised = 0;

uint32_t real_now() { return static_cast<uint32_t>(std::time(nullptr)); }
uint32_t (*g_now)() = real_now;
int (*g_system_random)(unsigned char*, int) = nullptr;
int (*g_external_source)(unsigned char*, int) = nullptr;

// The destructor given to the thread key. OPENSSL_cleanse is used because a compiler may drop a
// plain memset of memory that is about to be freed.
void free_thread_state(void* p) {
  if (!p) return;
  OPENSSL_cleanse(p, sizeof(ThreadState));
  std::free(p);
}

// The object in slot, made by make() under the process-wide lock when it is
// missing (and tried again on a later call when making it failed).
template <typename T, typename Make>
T* made_once(std::atomic<T*>& slot, Make make) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished object without taking the lock. The second load, under the lock, catches an
  // object that another thread made in between.
  T* v = slot.load(std::memory_order_acquire);
  if (v) return v;
  MtGlobalLock();
  v = slot.load(std::memory_order_relaxed);
  if (!v) {
    v = make();
    slot.store(v, std::memory_order_release);
  }
  MtGlobalUnlock();
  return v;
}

MtKey* thread_key() { return made_once(g_key, [] { return MtKeyCreate(free_thread_state); }); }

// The calling thread's state, made (zeroed) on first use; null on failure.
ThreadState* thread_state(bool create) {
  MtKey* key = thread_key();
  if (!key) return nullptr;
  void* p = nullptr;
  if (MtKeyGet(key, &p) != 0) return nullptr;
  if (!p && create) {
    p = std::calloc(1, sizeof(ThreadState));
    if (p && MtKeySet(key, p) != 0) {
      std::free(p);
      p = nullptr;
    }
  }
  return static_cast<ThreadState*>(p);
}

MtMutex* seed_mutex() {
  return made_once(g_seed_mutex, [] {
    // Recursive: a sample added under the lock may reseed, and the reseed
    // stores its seed under the same lock.
    MtMutex* m = MtRecursiveMutexCreate(kSeedMutexName);
    if (!m) YXRAND_TRACE("%s: failed to create mutex", "create_rand_mutex");
    return m;
  });
}

// Holds the seed mutex for a scope; ok() false when it could not be made or
// taken (the failure is traced for `fn` with the given texts).
class SeedLock {
 public:
  // lock_failure serves as the format string and must hold one %s, for fn. When locking fails
  // mutex_ goes back to null, so that ok() is false and the destructor does not unlock a mutex it
  // does not hold.
  SeedLock(const char* fn, const char* lock_failure) {
    mutex_ = seed_mutex();
    if (!mutex_) {
      YXRAND_TRACE("%s: Failed to create mutex.", fn);
      return;
    }
    if (MtMutexLock(mutex_) != 0) {
      YXRAND_TRACE(lock_failure, fn);
      mutex_ = nullptr;
    }
  }
  ~SeedLock() {
    if (mutex_) MtMutexUnlock(mutex_);
  }
  bool ok() const { return mutex_ != nullptr; }

 private:
  MtMutex* mutex_ = nullptr;
};

// ---- Registry ----

// Opens (creating when missing) the generator's key.
bool open_prng_key(reg::HKEY* key) {
  return reg::create_key(reg::HKEY_LOCAL_MACHINE, kPrngKey, reg::REG_OPTION_NON_VOLATILE, reg::KEY_ALL_ACCESS,
                         key, nullptr) == plat::ERROR_SUCCESS;
}

// missing also covers a value whose second query failed. ok says nothing about the length, so
// callers check for an empty or short seed.
enum class SeedRead { ok, no_key, missing };

// The stored seed, at most its first 1024 bytes.
SeedRead read_seed(std::vector<unsigned char>* seed) {
  seed->clear();
  reg::HKEY key = nullptr;
  if (!open_prng_key(&key)) return SeedRead::no_key;
  plat::DWORD size = 0, type = 0;
  SeedRead result = SeedRead::missing;
  // The first query asks for the size alone. If the value grows before the second one, that query
  // fails and the seed counts as missing.
  if (reg::query_value(key, "entropy", &type, nullptr, &size) == plat::ERROR_SUCCESS) {
    seed->resize(size);
    if (reg::query_value(key, "entropy", &type, seed->data(), &size) == plat::ERROR_SUCCESS) {
      seed->resize(size < kMaxSeed ? size : kMaxSeed);
      result = SeedRead::ok;
    } else {
      OPENSSL_cleanse(seed->data(), seed->size());
      seed->clear();
    }
  }
  reg::close_key(key);
  return result;
}

bool write_value(const char* name, const unsigned char* bytes, size_t n) {
  reg::HKEY key = nullptr;
  if (!open_prng_key(&key)) return false;
  bool ok = reg::set_value(key, name, reg::REG_BINARY, bytes, static_cast<plat::DWORD>(n)) == plat::ERROR_SUCCESS;
  reg::close_key(key);
  return ok;
}

// "entropy_time": 0 when missing, of another type or in the future.
uint32_t read_entropy_time() {
  reg::HKEY key = nullptr;
  if (!open_prng_key(&key)) return 0;
  unsigned char bytes[4];
  plat::DWORD size = sizeof(bytes), type = 0;
  uint32_t t = 0;
  if (reg::query_value(key, "entropy_time", &type, bytes, &size) == plat::ERROR_SUCCESS &&
      type == reg::REG_BINARY && size == sizeof(bytes))
    t = plat::bytes::le32(bytes);
  reg::close_key(key);
  // A 0 makes now - stored in initialise as large as the clock itself, far above kCollectAge in
  // normal use, so a missing or future stamp leads to a fresh collection.
  return t > g_now() ? 0 : t;
}

bool registry_initialised() {
  reg::HKEY key = nullptr;
  if (!open_prng_key(&key)) return false;
  plat::DWORD value = 0, size = sizeof(value), type = 0;
  bool set = reg::query_value(key, "initialized", &type, &value, &size) == plat::ERROR_SUCCESS &&
             type == reg::REG_DWORD && value != 0;
  reg::close_key(key);
  return set;
}

void wipe(std::vector<unsigned char>* v) {
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  v->clear();
}

// ---- Sources ----

// CryptGenRandom: the bytes given, 0 on failure.
int capi_random(unsigned char* buffer, int n) {
  sysapi::HCRYPTPROV prov = 0;
  if (!sysapi::crypt_acquire_context(&prov, nullptr, "Intel Hardware Cryptographic Service Provider",
                                     sysapi::PROV_INTEL_SEC, 0) &&
      !sysapi::crypt_acquire_context(&prov, nullptr, nullptr, sysapi::PROV_RSA_FULL, sysapi::CRYPT_VERIFYCONTEXT))
    return 0;
  if (QxLibDebug) {
    char name[256] = "";
    plat::DWORD size = sizeof(name) - 1, imptype = 0, version = 0;
    sysapi::crypt_get_prov_param(prov, sysapi::PP_NAME, reinterpret_cast<plat::BYTE*>(name), &size, 0);
    size = sizeof(imptype);
    sysapi::crypt_get_prov_param(prov, sysapi::PP_IMPTYPE, reinterpret_cast<plat::BYTE*>(&imptype), &size, 0);
    size = sizeof(version);
    sysapi::crypt_get_prov_param(prov, sysapi::PP_VERSION, reinterpret_cast<plat::BYTE*>(&version), &size, 0);
    const char* impl = imptype == sysapi::CRYPT_IMPL_HARDWARE   ? "Hardware"
                       : imptype == sysapi::CRYPT_IMPL_SOFTWARE ? "Software"
                       : imptype == sysapi::CRYPT_IMPL_MIXED    ? "Hardware & Software"
                                                                : "Unknown";
    QxPrintRaw(0, 0, "CAPI service provider:");
    QxPrintRaw(0, 0, "======================");
    QxPrintRaw(0, 0, "%s", "");
    QxPrintRaw(0, 0, "Name:           %s", name);
    QxPrintRaw(0, 0, "Implementation: %s", impl);
    QxPrintRaw(0, 0, "Version:        %u.%u", (version >> 8) & 0xFF, version & 0xFF);
  }
  int got = sysapi::crypt_gen_random(prov, static_cast<plat::DWORD>(n), buffer) ? n : 0;
  sysapi::crypt_release_context(prov, 0);
  return got;
}

// Adds a piece of input as one sample to the thread's generator.
int add_to_thread(int source, const unsigned char* bytes, int n, uint32_t credit) {
  // thread_state and not ready_state: initialise adds its samples through here while initialised
  // is still 0, and ready_state would start initialise again without end.
  ThreadState* s = thread_state(true);
  if (!s) return -1;
  return yxyarrow_add_sample(&s->generator, source, bytes, n, credit);
}

uint32_t per_byte(uint32_t credit, int n) {
  // The product is formed in 64 bits and capped: 42949673 caller bytes at 100 make 4294967300,
  // just above UINT32_MAX, which a 32-bit product would wrap to 4.
  uint64_t c = static_cast<uint64_t>(credit) * static_cast<uint64_t>(n);
  return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

void save_seed_cb(const unsigned char* seed, int n) { yxrand_write_seed(seed, n, 1); }

// Makes the thread's generator: the registry seed and fresh entropy, then
// the initial reseed. False when no state could be made.
bool initialise(ThreadState* s) {
  yxyarrow_init(&s->generator, save_seed_cb);
  bool collected = false;
  uint32_t now = g_now();
  uint32_t stored = read_entropy_time();
  // With now at 1000000, a stamp of 999000 is 1000 seconds old, so a good stored seed plus the
  // system's source will do; a stamp of 996000 is 4000 seconds old and forces a collection first.
  if (now - stored > kCollectAge) {
    rand_collect_entropy(1);
    collected = true;
  }
  if (rand_add_seedfile() != 0 && !collected) {
    rand_collect_entropy(1);
    collected = true;
  }
  // The stored seed alone is known to whoever can read the registry: every
  // generator also takes fresh bytes of the system's source.
  if (!collected && !rand_add_Win()) rand_collect_entropy(1);
  // Must follow the samples above, so that the first reseed can draw on them; the thread counts as
  // initialised after it.
  yxyarrow_reseed(&s->generator, YXYARROW_RESEED_INITIAL);
  s->initialised = 1;
  s->last_collection = g_now();
  return true;
}

// The calling thread's generator, made when needed; null on failure.
ThreadState* ready_state() {
  ThreadState* s = thread_state(true);
  if (!s) return nullptr;
  if (!s->initialised) {
    // The missing registry flag is reported, but the generator is still made.
    if (!registry_initialised()) QxReportError(0, 0, "The PRNG was not initialized properly");
    if (!initialise(s)) return nullptr;
  }
  return s;
}

// The third argument, the caller's own entropy estimate, is ignored: yxrand_seed credits the flat
// kCallerCredit per byte.
void add_entropy_cb(const void* bytes, int n, double) { yxrand_seed(bytes, n); }

}  // namespace

// ---- Sources ----

int rand_add_file(FILE* file) {
  const char* fn = "rand_add_file";
  if (!file) return 0;
  std::vector<unsigned char> piece(kCommandPiece);
  size_t total = 0;
  for (;;) {
    size_t n = std::fread(piece.data(), 1, piece.size(), file);
    if (n == 0) break;
    // A file of 4100 bytes read in full pieces gives one of 4096 bytes that counts and one of 4
    // that is mixed in but not counted. The file is left open for the caller to close.
    int r = add_to_thread(YXRAND_SRC_COMMAND, piece.data(), static_cast<int>(n),
                          per_byte(kCommandCredit, static_cast<int>(n)));
    if (r != 0 || n < static_cast<size_t>(kMinSeed))
      YXRAND_TRACE("%s: seed is too short.", fn);
    else
      total += n;
  }
  wipe(&piece);
  return total >= static_cast<size_t>(kMinSeed) ? 1 : 0;
}

int rand_add_Win() {
  unsigned char buffer[kWinBytes];
  int n = g_system_random ? g_system_random(buffer, kWinBytes) : capi_random(buffer, kWinBytes);
  int ok = 0;
  if (n >= kMinSeed && add_to_thread(YXRAND_SRC_WIN, buffer, n, per_byte(kWinCredit, n)) == 0)
    ok = 1;
  else
    YXRAND_TRACE("%s: seed is too short.", "rand_add_Win");
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return ok;
}

int rand_add_external_source() {
  const char* fn = "rand_add_external_source";
  SeedLock lock(fn, "%s: Failed to lock mutex.");
  if (!lock.ok()) return 0;
  if (!g_external_source) return 0;
  unsigned char buffer[kExternalBytes];
  int n = g_external_source(buffer, kExternalBytes);
  int ok = 0;
  if (n > 0) {
    if (n > kExternalBytes) n = kExternalBytes;
    if (add_to_thread(YXRAND_SRC_CALLER, buffer, n, per_byte(kCallerCredit, n)) == 0 && n >= kMinSeed) ok = 1;
  }
  if (!ok) YXRAND_TRACE("%s: seed is too short.", fn);
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return ok;
}

void rand_collect_entropy(int fatal) {
  int delivered = 0;
  for (int i = 0; i < kCommandCount; ++i) {
    FILE* out = sysapi::crt_popen(kCommands[i], "r");
    if (!out) continue;
    delivered |= rand_add_file(out);
    sysapi::crt_pclose(out);
    unsigned char sample[8];
    plat::bytes::put_le64(sample, static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(std::clock()));
    add_to_thread(YXRAND_SRC_TIME, sample, sizeof(sample), kTimeCredit);
  }
  // |= does not short-circuit as || would, so each source runs even when an earlier one delivered.
  delivered |= rand_add_Win();
  delivered |= rand_add_external_source();
  if (!delivered)
    QxReportError(fatal ? 1 : 0, 0, "%s: Failed to collect entropy from all sources.", "rand_collect_entropy");
  // The time is set even when no source delivered, so yxrand_bytes tries again after kCollectAge
  // and not on each call. new_entropy asks the next yxrand_write_seed in this thread to record the
  // collection time.
  if (ThreadState* s = thread_state(true)) {
    s->new_entropy = 1;
    s->last_collection = g_now();
  }
}

int rand_add_seedfile() {
  const char* fn = "rand_add_seedfile";
  // The lock spans reading, using and replacing the seed, so that a second thread starts from the
  // replaced bytes and not from the same ones.
  SeedLock lock(fn, "%s: Failed to lock mutex.");
  if (!lock.ok()) return -1;
  std::vector<unsigned char> seed;
  switch (read_seed(&seed)) {
    case SeedRead::no_key:
      YXRAND_TRACE("%s: Failed to read seed from registry.", fn);
      return -1;
    case SeedRead::missing:
      YXRAND_TRACE("%s: Seed does not exist in registry, could be in installation.", fn);
      return -1;
    case SeedRead::ok:
      break;
  }
  int result = 0;
  // A short seed is still mixed in and replaced; the -1 makes initialise collect fresh entropy as
  // well, unless it has just done so.
  if (seed.size() < static_cast<size_t>(kMinSeed)) {
    YXRAND_TRACE("%s: Seed in registry is too short (%d).", fn, static_cast<int>(seed.size()));
    result = -1;
  }
  // Bounded by both lengths: a 20-byte seed uses the first 20 mask bytes, and in a longer one the
  // bytes past the 25th stay as stored.
  for (size_t i = 0; i < seed.size() && i < sizeof(kSeedMask); ++i) seed[i] ^= kSeedMask[i];
  int n = static_cast<int>(seed.size());
  if (add_to_thread(YXRAND_SRC_SEEDFILE, seed.data(), n, per_byte(kSeedfileCredit, n)) != 0) {
    YXRAND_TRACE("%s: Failed to yxyarrow_add_sample", fn);
    result = -1;
  }
  // Comes after the sample, because it works on the same buffer: the generator takes the seed as
  // read and unmasked, while the registry gets the chained bytes, so that the next start does not
  // reuse this seed.
  yxrand_hash_chain(seed.data(), seed.size());
  if (!write_value("entropy", seed.data(), seed.size())) {
    YXRAND_TRACE("%s: Failed to write seed to the registry.", fn);
    result = -1;
  }
  wipe(&seed);
  return result;
}

int yxrand_write_seed(const unsigned char* seed, int n, int warn) {
  const char* fn = "yxrand_write_seed";
  if (n <= 0 || !seed) {
    YXRAND_TRACE("%s: Empty seed.", fn);
    return -1;
  }
  int result = 0;
  // A short seed is stored all the same, but the caller gets -1.
  if (n < kMinSeed) {
    YXRAND_TRACE("%s: Input seed is too short (%d).", fn, n);
    result = -1;
  }
  SeedLock lock(fn, "%s: Failed to lock mutex. Cannot write seed.");
  if (!lock.ok()) return -1;
  std::vector<unsigned char> out(seed, seed + n);
  std::vector<unsigned char> current;
  SeedRead read = read_seed(&current);
  if (read == SeedRead::ok && !current.empty()) {
    if (current.size() < static_cast<size_t>(kMinSeed))
      YXRAND_TRACE("%s: Seed in registry is too short (%d).", fn, static_cast<int>(current.size()));
    // The old seed is hashed and XORed in, so that the stored bytes depend on both: a new 0x3c
    // with a hashed 0x0f gives 0x33. The result keeps the new seed's length; where the old one is
    // shorter, the tail stays as given.
    yxrand_hash_chain(current.data(), current.size());
    for (size_t i = 0; i < out.size() && i < current.size(); ++i) out[i] ^= current[i];
  } else if (warn) {
    if (read == SeedRead::no_key)
      YXRAND_TRACE("%s: Failed to read seed from registry.", fn);
    else if (read == SeedRead::missing)
      YXRAND_TRACE("%s: Seed does not exist in registry. Could be in installation.", fn);
    else
      YXRAND_TRACE("%s: Empty seed in registry.", fn);
  }
  bool written = write_value("entropy", out.data(), out.size());
  wipe(&out);
  wipe(&current);
  // Returning here leaves new_entropy set, so the collection is stamped by the next write that
  // succeeds.
  if (!written) {
    YXRAND_TRACE("%s: Failed to write seed.", fn);
    return -1;
  }
  ThreadState* s = thread_state(false);
  if (s && s->new_entropy) {
    unsigned char t[4];
    plat::bytes::put_le32(t, g_now());
    write_value("entropy_time", t, sizeof(t));
    s->new_entropy = 0;
  }
  return result;
}

// ---- Operations ----

int yxrand_bytes(unsigned char* buffer, int n) {
  if (n < 0 || (n > 0 && !buffer)) return 0;
  ThreadState* s = ready_state();
  if (!s) return 0;
  if (g_now() - s->last_collection > kCollectAge) rand_collect_entropy(0);
  // The counter is compared before and after the call: if it moved, the result is 0 although the
  // generator has already run, so callers must check the result before they use the buffer.
  uint32_t repeats = s->generator.repeats;
  yxyarrow_bytes(&s->generator, buffer, static_cast<size_t>(n));
  return s->generator.repeats == repeats ? 1 : 0;
}

void yxrand_seed(const void* bytes, int n) {
  ThreadState* s = ready_state();
  if (!s || n <= 0 || !bytes) return;
  if (yxyarrow_add_sample(&s->generator, YXRAND_SRC_CALLER, bytes, n, per_byte(kCallerCredit, n)) != 0)
    YXRAND_TRACE("%s: Failed to add seed to yarrow.", "yxrand_seed");
}

// Not a passive query: the first call in a thread builds its generator, reading the registry and
// the entropy sources.
int yxrand_status() { return ready_state() ? 1 : 0; }

// Nothing to release here: each thread's state goes through free_thread_state, and the seed mutex
// is destroyed by yxrand_exit.
void yxrand_cleanup() {}

// Filled by position, in the order of OpenSSL's RAND_METHOD: seed, bytes, cleanup, add,
// pseudorand, status. yxrand_bytes takes both byte slots, so pseudo-random requests get the same
// generator output.
const yxrand_method yxrand_meth = {yxrand_seed, yxrand_bytes, yxrand_cleanup, add_entropy_cb, yxrand_bytes,
                                   yxrand_status};

// ---- FIPS ----

int fips_mode_enabled() {
  static int enabled = 0;
  static std::once_flag once;
  // The registry is read once per process, so a changed value takes effect at the next start. A
  // key that cannot be opened, or a value of another type, counts as off.
  std::call_once(once, [] {
    reg::HKEY key = nullptr;
    if (reg::create_key(reg::HKEY_LOCAL_MACHINE, kFipsKey, reg::REG_OPTION_NON_VOLATILE, reg::KEY_ALL_ACCESS, &key,
                        nullptr) != plat::ERROR_SUCCESS)
      return;
    plat::DWORD value = 0, size = sizeof(value), type = 0;
    if (reg::query_value(key, "FIPS_140", &type, &value, &size) == plat::ERROR_SUCCESS &&
        type == reg::REG_DWORD && value != 0)
      enabled = 1;
    reg::close_key(key);
  });
  return enabled;
}

void reboot_if_fips() {
  if (fips_mode_enabled()) sysapi::exit_windows(sysapi::EWX_REBOOT | sysapi::EWX_FORCE, 0);
}

// ---- Start-up and exit ----

namespace {

void yxrand_exit() {
  // g_com_initialised is never set: the generator itself never starts COM.
  (void)g_com_initialised;
  // The pointer is taken out before the mutex is destroyed, so a later seed_mutex call makes a new
  // one and does not return the dead one.
  if (MtMutex* m = g_seed_mutex.exchange(nullptr)) MtMutexDestroy(m);
}

}  // namespace

void yxrand_startup() {
  g_com_initialised = 0;
  std::atexit(yxrand_exit);
}

// ---- Test seams ----

void yxrand_testing_set_clock(uint32_t (*now)()) { g_now = now ? now : real_now; }
void yxrand_testing_set_system_random(int (*fill)(unsigned char*, int)) { g_system_random = fill; }
// Null removes the source, and rand_add_external_source then returns 0; in the setter above, null
// brings back capi_random.
void yxrand_testing_set_external_source(int (*fill)(unsigned char*, int)) { g_external_source = fill; }
// Null until the calling thread has a state, and asking does not make one. The pointer is valid no
// longer than that state.
yxyarrow* yxrand_testing_thread_generator() {
  ThreadState* s = thread_state(false);
  return s ? &s->generator : nullptr;
}
