// The named-object store: one file per object in $QUILLAN_ROOT/objects/
// that names it, and a System V shared memory segment that holds its state,
// attached by every process that opens it.
//
// The state is not kept in the file, whose mode may let every user write it
// (so that anyone can signal an event): a user could truncate a mapped file
// under its holders, and their next touch of the page would fault. A
// segment's size is fixed at its creation, and only its creator may remove
// it (which detaches no one). The segment is marked for removal as soon as
// it is made: it ends with its last attachment, when the last process that
// holds the object closes it or ends. The file records the segment's id; an
// opener accepts only a segment owned by the file's owner and made by that
// owner or root, so a user who rewrites a file cannot pass off a segment of
// their own, and a shortened or rewritten file only makes later opens fail.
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
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/base/fd.h"
#include "platform/paths/paths.h"
#include "platform/base/text.h"
#include "platform/sync/internal.h"

namespace plat {

namespace {

constexpr char kMagic[8] = {'Q', 'N', 'O', 'B', 'J', '0', '1', 0};
constexpr size_t kMaxName = 259;
constexpr size_t kSegmentSize = 4096;
constexpr size_t kStateOffset = 512;
constexpr size_t kMaxFileName = 200;

struct Header {
  char magic[8];
  std::uint32_t kind;
  std::uint32_t name_length;
  char name[kMaxName + 1];
};
static_assert(sizeof(Header) <= kStateOffset);
static_assert(kStateOffset + sizeof(EventState) <= kSegmentSize &&
              kStateOffset + sizeof(MutexState) <= kSegmentSize);

// The file's content: the object's header and the id of its segment, which
// starts with the same header.
struct Record {
  Header header;
  std::int32_t segment;
};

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
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) fd_.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_) {
      err_ = errno;
      return;
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  int error() const { return err_; }

 private:
  UniqueFd fd_;
  int err_ = 0;
};

bool same_header(const Header& h, NamedKind kind, const std::string& canonical) {
  return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.kind == static_cast<std::uint32_t>(kind) &&
         h.name_length == canonical.size() && std::memcmp(h.name, canonical.data(), canonical.size()) == 0;
}

void fill_header(Header* h, NamedKind kind, const std::string& canonical) {
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  h->kind = static_cast<std::uint32_t>(kind);
  h->name_length = static_cast<std::uint32_t>(canonical.size());
  std::memcpy(h->name, canonical.data(), canonical.size());
}

// An attached segment, detached at the end unless released.
class Attachment {
 public:
  Attachment() = default;
  ~Attachment() {
    if (map_) ::shmdt(map_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool attach(int id) {
    void* m = ::shmat(id, nullptr, 0);
    if (m == reinterpret_cast<void*>(-1)) return false;
    map_ = m;
    return true;
  }
  void* get() const { return map_; }
  void* release() { return std::exchange(map_, nullptr); }

 private:
  void* map_ = nullptr;
};

// Makes the segment of a new object owned by the owner of its file `st`,
// attached, initialised and marked for removal with its last attachment.
// Its id, or -1 with errno set.
int make_segment(const struct stat& st, mode_t mode, NamedKind kind, const std::string& canonical, bool manual,
                 bool initial, Attachment* attached) {
  const int id = ::shmget(IPC_PRIVATE, kSegmentSize, IPC_CREAT | IPC_EXCL | (mode & 0777));
  if (id < 0) return -1;
  shmid_ds ds{};
  bool ok = ::shmctl(id, IPC_STAT, &ds) == 0;
  if (ok && (ds.shm_perm.uid != st.st_uid || ds.shm_perm.gid != st.st_gid)) {
    // A thread acting as a user made the file: the segment is that user's.
    ds.shm_perm.uid = st.st_uid;
    ds.shm_perm.gid = st.st_gid;
    ok = ::shmctl(id, IPC_SET, &ds) == 0;
  }
  ok = ok && attached->attach(id);
  const int e = errno;
  ::shmctl(id, IPC_RMID, nullptr);
  if (!ok) {
    errno = e;
    return -1;
  }
  fill_header(static_cast<Header*>(attached->get()), kind, canonical);
  void* state = static_cast<char*>(attached->get()) + kStateOffset;
  if (kind == NamedKind::kEvent)
    event_state_init(static_cast<EventState*>(state), manual, initial);
  else
    mutex_state_init(static_cast<MutexState*>(state));
  return id;
}

// Attaches the segment an existing object's file names: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when the segment has gone (its last holder ended
// meanwhile), ERROR_INVALID_HANDLE for a file or segment that is not this
// object's, ERROR_ACCESS_DENIED.
DWORD attach_segment(int fd, const struct stat& st, NamedKind kind, const std::string& canonical,
                     Attachment* attached) {
  Record record;
  if (::pread(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) ||
      !same_header(record.header, kind, canonical))
    return ERROR_INVALID_HANDLE;
  shmid_ds ds{};
  if (::shmctl(record.segment, IPC_STAT, &ds) != 0) {
    if (errno == EINVAL || errno == EIDRM) return ERROR_FILE_NOT_FOUND;
    return win32_from_errno(errno);
  }
  if (ds.shm_segsz < kSegmentSize || ds.shm_perm.uid != st.st_uid ||
      (ds.shm_perm.cuid != st.st_uid && ds.shm_perm.cuid != 0))
    return ERROR_INVALID_HANDLE;
  if (!attached->attach(record.segment)) {
    if (errno == EINVAL || errno == EIDRM) return ERROR_FILE_NOT_FOUND;
    return win32_from_errno(errno);
  }
  if (!same_header(*static_cast<const Header*>(attached->get()), kind, canonical)) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

}  // namespace

class NamedFile {
 public:
  NamedFile(std::string dir, std::string path, UniqueFd fd, void* map, dev_t dev, ino_t ino)
      : dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)), map_(map), dev_(dev), ino_(ino) {}

  ~NamedFile() {
    DirLock lock(dir_);
    if (ofd_lock(fd_.get(), F_WRLCK)) {
      // Nobody else holds it: it ends here, unless its name was given to a
      // new object meanwhile.
      struct stat st;
      if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    }
    if (keep_mapping_) {
      // A mutex in it is still owned by a thread here (see WaitCore).
      ofd_lock(fd_.get(), F_RDLCK);
      (void)fd_.release();
      return;
    }
    ::shmdt(map_);
  }

  void* state() const { return static_cast<char*>(map_) + kStateOffset; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  void keep_mapping() { keep_mapping_ = true; }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
  void* map_;  // the attached segment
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

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno != ENOENT) return win32_from_errno(errno);
  if (fd && ofd_lock(fd.get(), F_WRLCK)) {
    // Left over from processes that have ended.
    ::unlink(path.c_str());
    fd.reset();
  }

  Attachment attached;
  struct stat st;
  bool fresh = false;
  if (fd) {
    if (!ofd_lock(fd.get(), F_RDLCK)) return win32_from_errno(errno);
    if (::fstat(fd.get(), &st) != 0) return win32_from_errno(errno);
    const DWORD error = attach_segment(fd.get(), st, kind, canonical, &attached);
    if (error == ERROR_FILE_NOT_FOUND && ofd_lock(fd.get(), F_WRLCK)) {
      // Its last holder ended while we looked: left over too.
      ::unlink(path.c_str());
      fd.reset();
    } else if (error != ERROR_SUCCESS) {
      return error;
    }
  }
  if (!fd) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return win32_from_errno(errno);
    Record record{};
    fill_header(&record.header, kind, canonical);
    if (::fchmod(fd.get(), mode) != 0 || ::fstat(fd.get(), &st) != 0 ||
        (record.segment = make_segment(st, mode, kind, canonical, manual, initial, &attached)) < 0 ||
        ::pwrite(fd.get(), &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) ||
        !ofd_lock(fd.get(), F_RDLCK)) {
      const int e = errno;
      ::unlink(path.c_str());
      return win32_from_errno(e);
    }
    fresh = true;
  }
  auto file = std::make_shared<NamedFile>(dir, path, std::move(fd), attached.release(), st.st_dev, st.st_ino);
  std::shared_ptr<Object> obj = make_object(kind, std::move(file));
  if (fresh && kind == NamedKind::kMutex && initial) {
    // A new mutex wanted owned is owned before any other process can open
    // it: the directory lock is still held.
    bool abandoned;
    mutex_try_acquire(obj->wait_core(), &abandoned);
  }
  cache()[path] = obj;
  *object = std::move(obj);
  *existed = !fresh;
  return ERROR_SUCCESS;
}

}  // namespace plat
