// SetupIterateCabinet over libmspack: the cabinet is read from memory
// through an mspack_system of ours, entries are written through descriptors
// of ours.
#include "platform/cabinet/cabinet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mspack.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/wintrust/wintrust.h"

namespace plat::cabinet {

namespace {

// The name libmspack is given for the cabinet; every other name it opens is
// an output file's host path.
constexpr const char* kImageName = "\x01image";
// "\x02" followed by a descriptor number: output to a copy of that descriptor.
constexpr char kDescriptorMark = '\x02';

// Serves both directions of libmspack's I/O. The cabinet uses `data` and `pos` with `fd` left at
// -1, while an output entry uses only `fd`. The callbacks tell them apart by `is_image` or by
// `fd`.
struct MemFile {
  bool is_image = false;
  std::span<const std::uint8_t> data;
  off_t pos = 0;
  int fd = -1;
  bool failed = false;
};

// `base` must stay the first member, because sys_open casts the mspack_system pointer that
// libmspack hands back to a System pointer to reach `image`.
struct System {
  mspack_system base;
  std::span<const std::uint8_t> image;
};

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
  auto* sys = reinterpret_cast<System*>(self);
  auto* f = new MemFile;
  if (std::strcmp(name, kImageName) == 0) {
    if (mode != MSPACK_SYS_OPEN_READ) {
      delete f;
      return nullptr;
    }
    f->is_image = true;
    f->data = sys->image;
  } else {
    if (mode != MSPACK_SYS_OPEN_WRITE) {
      delete f;
      return nullptr;
    }
    // For "\x02" followed by "7", descriptor 7 is duplicated, so sys_close closes the copy and the
    // caller's descriptor stays open. The copy shares its file offset, so output starts where the
    // caller's descriptor stands. For a path, O_EXCL and O_NOFOLLOW make the open fail if
    // something already has that name.
    if (name[0] == kDescriptorMark)
      f->fd = ::fcntl(std::atoi(name + 1), F_DUPFD_CLOEXEC, 0);
    else
      f->fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f->fd < 0) {
      delete f;
      return nullptr;
    }
  }
  return reinterpret_cast<mspack_file*>(f);
}

void sys_close(mspack_file* file) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (f->fd >= 0) ::close(f->fd);
  delete f;
}

int sys_read(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f->is_image || bytes < 0) return -1;
  const off_t size = static_cast<off_t>(f->data.size());
  if (f->pos >= size) return 0;
  // Near the end the read is cut short: with 100 bytes, position 90 and a request for 32, it
  // returns 10, and the next call returns 0.
  int n = static_cast<int>(std::min<off_t>(bytes, size - f->pos));
  std::memcpy(buffer, f->data.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (f->fd < 0 || bytes < 0) return -1;
  const char* p = static_cast<const char*>(buffer);
  int left = bytes;
  // write() may take only part of the buffer, so the loop goes on until everything is out. The
  // caller gets either the full count or -1. A result of 0 counts as failure, since retrying it
  // could loop forever.
  while (left > 0) {
    ssize_t n = ::write(f->fd, p, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      f->failed = true;
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return bytes;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f->is_image) return -1;
  off_t base = 0;
  switch (mode) {
    case MSPACK_SYS_SEEK_START: base = 0; break;
    case MSPACK_SYS_SEEK_CUR: base = f->pos; break;
    case MSPACK_SYS_SEEK_END: base = static_cast<off_t>(f->data.size()); break;
    default: return -1;
  }
  off_t to = base + offset;
  // A position equal to the size is allowed and makes the next read return 0. A refused seek
  // leaves `pos` as it was.
  if (to < 0 || to > static_cast<off_t>(f->data.size())) return -1;
  f->pos = to;
  return 0;
}

off_t sys_tell(mspack_file* file) {
  auto* f = reinterpret_cast<MemFile*>(file);
  return f->is_image ? f->pos : -1;
}

void sys_message(mspack_file*, const char*, ...) {}
void* sys_alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void sys_free(void* p) { std::free(p); }
// libmspack passes the source first, memmove takes the destination first.
void sys_copy(void* src, void* dst, size_t bytes) { std::memmove(dst, src, bytes); }

// libmspack keeps the address of `sys.base`, so this object must stay in place while `cabd` lives;
// pass it by reference, as extract_to does. The image is borrowed and must outlive it.
// Construction failures show as a null `cabd` or a null `cab`, which callers test before use.
struct Decompressor {
  System sys;
  mscab_decompressor* cabd = nullptr;
  mscabd_cabinet* cab = nullptr;
  explicit Decompressor(std::span<const std::uint8_t> image) {
    sys.base = mspack_system{sys_open, sys_close, sys_read, sys_write, sys_seek, sys_tell, sys_message,
                             sys_alloc,  sys_free,  sys_copy, nullptr};
    sys.image = image;
    cabd = mspack_create_cab_decompressor(&sys.base);
    if (cabd) {
      cabd->set_param(cabd, MSCABD_PARAM_SALVAGE, 0);
      cab = cabd->open(cabd, kImageName);
    }
  }
  ~Decompressor() {
    // The cabinet is released through the decompressor, so it has to go first.
    if (cab) cabd->close(cabd, cab);
    if (cabd) mspack_destroy_cab_decompressor(cabd);
  }
};

// Writes one entry to a new file beside the target, then renames it onto
// the target.
DWORD extract_to(Decompressor& d, mscabd_file* entry, const char* windows_target) {
  std::string host;
  DWORD rc = map_path(windows_target, &host);
  if (rc != ERROR_SUCCESS) return rc;
  std::string temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".cab%d-%d", static_cast<int>(::getpid()), attempt);
    temp = host + suffix;
    struct stat st;
    // Only ENOENT marks a name as free; any other outcome tries the next suffix. lstat also sees a
    // dangling link as taken. If the folder is missing, the first name passes here and the
    // extraction then reports the error.
    if (::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) break;
    temp.clear();
  }
  if (temp.empty()) return ERROR_FILE_EXISTS;
  int r = d.cabd->extract(d.cabd, entry, temp.c_str());
  if (r != MSPACK_ERR_OK) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(temp.c_str());
    if (r == MSPACK_ERR_OPEN) return e == ENOENT ? ERROR_PATH_NOT_FOUND : win32_from_errno(e);
    return r == MSPACK_ERR_WRITE ? ERROR_WRITE_FAULT : ERROR_INVALID_DATA;
  }
  // The temporary file is in the target's own folder, so the rename replaces the target in one
  // step.
  if (::rename(temp.c_str(), host.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return win32_from_errno(e);
  }
  return ERROR_SUCCESS;
}

BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

}  // namespace

bool entry_name_is_safe(const char* name) {
  if (!name || !*name || name[0] == '\\' || name[0] == '/') return false;
  if (std::strchr(name, ':')) return false;
  std::string_view rest(name);
  while (true) {
    // Both separators split the name, whichever the cabinet uses. "a\..\b" fails at its second
    // component, and "dir\" fails because the part after the separator is empty.
    std::size_t cut = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

BOOL iterate_cabinet_image(std::span<const std::uint8_t> image, const char* cabinet_name,
                           PSP_FILE_CALLBACK callback, void* context) {
  if (!callback) return fail(ERROR_INVALID_PARAMETER);
  Decompressor d(image);
  if (!d.cabd) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!d.cab || d.cab->next || d.cab->prevcab || d.cab->nextcab) return fail(ERROR_INVALID_DATA);
  for (mscabd_file* f = d.cab->files; f; f = f->next)
    if (!entry_name_is_safe(f->filename)) return fail(ERROR_INVALID_DATA);
  for (mscabd_file* f = d.cab->files; f; f = f->next) {
    FILE_IN_CABINET_INFO info{};
    info.NameInCabinet = f->filename;
    info.FileSize = f->length;
    // Packs years since 1980, month and day: 15 March 2024 gives 44<<9 | 3<<5 | 15 = 0x586F.
    info.DosDate = static_cast<WORD>(((f->date_y - 1980) << 9) | (f->date_m << 5) | f->date_d);
    // Seconds are stored in units of two, so 13:45:30 and 13:45:31 both give 0x6DAF.
    info.DosTime = static_cast<WORD>((f->time_h << 11) | (f->time_m << 5) | (f->time_s / 2));
    info.DosAttribs = static_cast<WORD>(f->attribs & 0x37);
    UINT answer = callback(context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<UINT_PTR>(&info),
                           reinterpret_cast<UINT_PTR>(cabinet_name));
    if (answer == FILEOP_SKIP) continue;
    // An unknown answer cancels just as FILEOP_ABORT does. Entries already extracted stay on disk.
    if (answer != FILEOP_DOIT) return fail(ERROR_CANCELLED);
    // The callback fills a fixed array, so the last byte is forced to NUL to keep later string
    // reads inside it.
    info.FullTargetName[kMaxTarget - 1] = '\0';
    DWORD rc = extract_to(d, f, info.FullTargetName);
    FILEPATHS paths{info.FullTargetName, f->filename, static_cast<UINT>(rc), 0};
    // A failed entry ends the walk without a second callback, so a callback sees FILEPATHS only
    // for entries that were written.
    if (rc != ERROR_SUCCESS) return fail(rc);
    UINT after = callback(context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<UINT_PTR>(&paths), 0);
    if (after != ERROR_SUCCESS) return fail(after);
  }
  return TRUE;
}

// The name is only compared, never used as a path, so it needs no entry_name_is_safe check. The
// first match wins. Output goes straight to `fd`, so a failed extraction can leave part of the
// entry there.
BOOL read_entry_image(std::span<const std::uint8_t> image, const char* name, int fd) {
  Decompressor d(image);
  if (!d.cabd) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!d.cab || d.cab->next || d.cab->prevcab || d.cab->nextcab) return fail(ERROR_INVALID_DATA);
  for (mscabd_file* f = d.cab->files; f; f = f->next) {
    if (std::strcmp(f->filename, name) != 0) continue;
    std::string target = std::string(1, kDescriptorMark) + std::to_string(fd);
    return d.cabd->extract(d.cabd, f, target.c_str()) == MSPACK_ERR_OK ? TRUE : fail(ERROR_INVALID_DATA);
  }
  return fail(ERROR_FILE_NOT_FOUND);
}

// The whole file is read before the first callback, so all entries come from the same bytes in
// memory.
BOOL setup_iterate_cabinet(const char* cabinet_file, DWORD, PSP_FILE_CALLBACK callback, void* context) {
  std::vector<std::uint8_t> image;
  DWORD rc = wintrust::read_file_image(cabinet_file, &image);
  if (rc != ERROR_SUCCESS) return fail(rc);
  return iterate_cabinet_image(image, cabinet_file, callback, context);
}

}  // namespace plat::cabinet
