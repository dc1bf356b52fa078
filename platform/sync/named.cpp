// The named-object store: one file per object in $QUILLAN_ROOT/objects/,
// mapped shared by every process that opens it.
//
// Lifetime without a daemon: every process that has the object open holds a
// shared open-file-description lock on its file; the kernel drops it when
// the process ends, however it ends. Opening, creating and the last close in
// a process run under an exclusive flock on objects/.lock, so they are
// ordered across processes:
// - open: a file that nobody holds a lock on (an exclusive lock can be had)
//   is left over from processes that ended; it is removed and counts as
//   missing;
// - the last close in a process removes the file when no other process
//   holds it (the process's own lock can be made exclusive).
// A file is created and initialised entirely under the flock, so no process
// maps a half-made object.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/paths/paths.h"
#include "platform/base/text.h"
#include "platform/sync/internal.h"

namespace plat {

namespace {

constexpr char kMagic[8] = {'Q', 'N', 'O', 'B', 'J', '0', '1', 0};
constexpr size_t kMaxName = 259;
constexpr size_t kFileSize = 4096;
constexpr size_t kStateOffset = 512;
constexpr size_t kMaxFileName = 200;

struct Header {
  char magic[8];
  std::uint32_t kind;
  std::uint32_t name_length;
  char name[kMaxName + 1];
};
static_assert(sizeof(Header) <= kStateOffset);
static_assert(kStateOffset + sizeof(EventState) <= kFileSize && kStateOffset + sizeof(MutexState) <= kFileSize);

// The file name of a canonical name: readable where it can be, escaped
// where a byte could mean something to the file system, hashed when long.
std::string file_name_of(const std::string& canonical) {
  static const char kSafe[] = "-_.:=+,@~!#$&()[]{}' ^";
  std::string out;
  for (size_t i = 0; i < canonical.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(canonical[i]);
    bool keep = std::isalnum(c) || (c != 0 && std::strchr(kSafe, c) != nullptr);
    if (i == 0 && c == '.') keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.size() <= kMaxFileName) return out;
  // FNV-1a, two lanes; the full name in the header settles collisions.
  std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
  for (unsigned char c : canonical) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b ^ c) * 0x100000001b3ULL + 1;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%%long-%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

bool ofd_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The exclusive flock that orders opens and last closes across processes.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    std::string path = dir + "/.lock";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace

class NamedFile {
 public:
  NamedFile(std::string dir, std::string path, int fd, void* map, dev_t dev, ino_t ino)
      : dir_(std::move(dir)), path_(std::move(path)), fd_(fd), map_(map), dev_(dev), ino_(ino) {}

  ~NamedFile() {
    DirLock lock(dir_);
    if (ofd_lock(fd_, F_WRLCK)) {
      // Nobody else holds it: it ends here, unless its name was given to a
      // new object meanwhile.
      struct stat st;
      if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    }
    if (keep_mapping_) {
      // A mutex in it is still owned by a thread here (see WaitCore).
      ofd_lock(fd_, F_RDLCK);
      return;
    }
    ::munmap(map_, kFileSize);
    ::close(fd_);
  }

  void* state() const { return static_cast<char*>(map_) + kStateOffset; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  void keep_mapping() { keep_mapping_ = true; }

 private:
  std::string dir_;
  std::string path_;
  int fd_;
  void* map_;
  dev_t dev_;
  ino_t ino_;
  bool keep_mapping_ = false;
};

namespace {

// A mutex whose state is in a mapping keeps the mapping while a thread of
// this process owns it.
class NamedMutexObject : public MutexObject {
 public:
  NamedMutexObject(std::unique_ptr<WaitCore> core, std::shared_ptr<NamedFile> file)
      : MutexObject(std::move(core), file), file_(std::move(file)) {}
  ~NamedMutexObject() override {
    if (mutex_owned_here(wait_core()->mx)) file_->keep_mapping();
  }

 private:
  std::shared_ptr<NamedFile> file_;
};

std::mutex g_cache_mu;
std::unordered_map<std::string, std::weak_ptr<Object>>& cache() {
  static auto* c = new std::unordered_map<std::string, std::weak_ptr<Object>>;
  return *c;
}

std::unique_ptr<WaitCore> core_for(NamedKind kind, const NamedFile& f) {
  auto c = std::make_unique<WaitCore>();
  c->order_hi = static_cast<std::uint64_t>(f.dev());
  c->order_lo = static_cast<std::uint64_t>(f.ino());
  if (kind == NamedKind::kEvent) {
    c->kind = WaitCore::Kind::kEvent;
    c->ev = static_cast<EventState*>(f.state());
  } else {
    c->kind = WaitCore::Kind::kMutex;
    c->mx = static_cast<MutexState*>(f.state());
  }
  return c;
}

std::shared_ptr<Object> make_object(NamedKind kind, std::shared_ptr<NamedFile> f) {
  auto core = core_for(kind, *f);
  if (kind == NamedKind::kEvent) return std::make_shared<EventObject>(std::move(core), std::move(f));
  return std::make_shared<NamedMutexObject>(std::move(core), std::move(f));
}

bool is_kind(const std::shared_ptr<Object>& obj, NamedKind kind) {
  if (kind == NamedKind::kEvent) return dynamic_cast<EventObject*>(obj.get()) != nullptr;
  return dynamic_cast<MutexObject*>(obj.get()) != nullptr;
}

}  // namespace

DWORD canonical_object_name(const char* name, std::string* canonical) {
  std::string_view s(name);
  if (s.size() > kMaxName) return ERROR_FILENAME_EXCED_RANGE;
  if (plat::text::istarts_with(s, "Global\\"))
    s.remove_prefix(7);
  else if (plat::text::istarts_with(s, "Local\\"))
    s.remove_prefix(6);
  if (s.empty()) return ERROR_INVALID_NAME;
  if (s.find('\\') != std::string_view::npos) return ERROR_PATH_NOT_FOUND;
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *canonical = std::move(out);
  return ERROR_SUCCESS;
}

DWORD open_named_object(NamedKind kind, const std::string& canonical, bool create, mode_t mode, bool manual,
                        bool initial, std::shared_ptr<Object>* object, bool* existed) {
  std::string dir = state_dir("objects");
  std::string path = dir + "/" + file_name_of(canonical);
  std::lock_guard<std::mutex> guard(g_cache_mu);
  auto it = cache().find(path);
  if (it != cache().end()) {
    if (std::shared_ptr<Object> live = it->second.lock()) {
      if (!is_kind(live, kind)) return ERROR_INVALID_HANDLE;
      *object = std::move(live);
      *existed = true;
      return ERROR_SUCCESS;
    }
    cache().erase(it);
  }

  DirLock lock(dir);
  if (lock.error()) return win32_from_errno(lock.error());

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) return win32_from_errno(errno);
  if (fd >= 0 && ofd_lock(fd, F_WRLCK)) {
    // Left over from processes that have ended.
    ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
  }

  void* map = MAP_FAILED;
  bool fresh = false;
  if (fd >= 0) {
    if (!ofd_lock(fd, F_RDLCK)) {
      int e = errno;
      ::close(fd);
      return win32_from_errno(e);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kFileSize) {
      ::close(fd);
      return ERROR_INVALID_HANDLE;
    }
    map = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return win32_from_errno(e);
    }
    const Header* h = static_cast<const Header*>(map);
    bool same_name = h->name_length == canonical.size() && std::memcmp(h->name, canonical.data(), canonical.size()) == 0;
    if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->kind != static_cast<std::uint32_t>(kind) ||
        !same_name) {
      ::munmap(map, kFileSize);
      ::close(fd);
      return ERROR_INVALID_HANDLE;
    }
  } else {
    if (!create) return ERROR_FILE_NOT_FOUND;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return win32_from_errno(errno);
    if (::fchmod(fd, mode) != 0 || ::ftruncate(fd, kFileSize) != 0 || !ofd_lock(fd, F_RDLCK)) {
      int e = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return win32_from_errno(e);
    }
    map = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      int e = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return win32_from_errno(e);
    }
    Header* h = static_cast<Header*>(map);
    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->kind = static_cast<std::uint32_t>(kind);
    h->name_length = static_cast<std::uint32_t>(canonical.size());
    std::memcpy(h->name, canonical.data(), canonical.size());
    void* state = static_cast<char*>(map) + kStateOffset;
    if (kind == NamedKind::kEvent)
      event_state_init(static_cast<EventState*>(state), manual, initial);
    else
      mutex_state_init(static_cast<MutexState*>(state));
    fresh = true;
  }
  struct stat st;
  ::fstat(fd, &st);
  auto file = std::make_shared<NamedFile>(dir, path, fd, map, st.st_dev, st.st_ino);
  std::shared_ptr<Object> obj = make_object(kind, std::move(file));
  cache()[path] = obj;
  *object = std::move(obj);
  *existed = !fresh;
  return ERROR_SUCCESS;
}

}  // namespace plat
