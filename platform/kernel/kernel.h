// The kernel services a driver calls, for a driver that runs as a user-space
// program: status codes, IRQL, pools with tags, spin locks, DPCs, IRPs with
// pending, completion and cancel routines, the kernel's registry calls,
// RtlGetVersion and the event log.
//
// What callers may rely on:
// - IRQL is per thread (PASSIVE_LEVEL at start). Acquiring a spin lock
//   raises it to DISPATCH_LEVEL and returns the old level; releasing puts
//   the given level back. DPC routines run at DISPATCH_LEVEL. Copies from
//   and to a requester's memory (ctldev.h) refuse to run above
//   PASSIVE_LEVEL, as a page fault there would stop Windows; every such
//   refusal is counted (irql_violations) so tests can assert there is none.
// - Pools: pool_alloc(size, tag) gives zeroed memory or null; pool_free
//   takes it back. Bytes and blocks outstanding are counted per tag.
//   pool_fail_after(n) makes the allocation after the next n ones fail
//   (once), for tests of the failure paths; -1 turns it off.
// - Spin locks are not recursive. The cancel spin lock is one global lock.
// - A DpcQueue runs queued routines in order on its own worker thread;
//   flush() returns when everything queued before it has run; the
//   destructor runs what is queued and joins the worker. An idle worker
//   polls for kDpcSpin before it sleeps, so queueing costs no wake-up
//   while routines come in quick succession.
// - IRPs are made by the device server (ctldev.h). io_complete_request hands
//   the IRP back; the driver must not touch it afterwards. io_cancel_irp
//   sets Cancel and, when a cancel routine is set, clears it and calls it
//   with the cancel spin lock held (the routine releases it with
//   io_release_cancel_spin_lock(irp->CancelIrql)); it returns whether a
//   routine was called.
// - Registry paths are kernel paths "\Registry\Machine\<subkey>" over the
//   registry stand-in's HKEY_LOCAL_MACHINE.
// - rtl_get_version reports the OS profile's version (platform/profile).
// - The event log keeps every entry written in this process (tests read
//   them) and, when a file was set, appends each as one text line to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::kernel {

using NTSTATUS = std::uint32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
constexpr NTSTATUS STATUS_NO_MEMORY = 0xC0000017;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;

// ---- IRQL
using KIRQL = std::uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL current_irql();  // KeGetCurrentIrql
void raise_irql(KIRQL level, KIRQL* old);  // KeRaiseIrql
void lower_irql(KIRQL level);  // KeLowerIrql
// User-memory copies refused because the thread was above PASSIVE_LEVEL.
std::uint64_t irql_violations();
void note_irql_violation();

// ---- Pools
void* pool_alloc(std::size_t size, std::uint32_t tag);  // ExAllocatePoolWithTag (zeroed)
void pool_free(void* p, std::uint32_t tag);  // ExFreePoolWithTag
struct pool_usage {
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
};
pool_usage pool_outstanding(std::uint32_t tag);
void pool_fail_after(long n);
// A tag from its four characters as they are stored in memory ("VNK_").
constexpr std::uint32_t pool_tag(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// ---- Spin locks
struct KSPIN_LOCK {
  std::mutex m;
};
KIRQL acquire_spin_lock(KSPIN_LOCK* lock);  // KeAcquireSpinLock / KfAcquireSpinLock
void release_spin_lock(KSPIN_LOCK* lock, KIRQL old);  // KeReleaseSpinLock
void io_acquire_cancel_spin_lock(KIRQL* old);  // IoAcquireCancelSpinLock
void io_release_cancel_spin_lock(KIRQL old);  // IoReleaseCancelSpinLock

// ---- DPCs
// How long an idle DPC worker polls for new routines before it sleeps.
constexpr std::chrono::microseconds kDpcSpin{50};

class DpcQueue {
 public:
  DpcQueue();
  ~DpcQueue();
  DpcQueue(const DpcQueue&) = delete;
  DpcQueue& operator=(const DpcQueue&) = delete;
  void queue(std::function<void()> routine);  // KeInsertQueueDpc
  void flush();  // KeFlushQueuedDpcs

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
  bool running_ = false;
  bool sleeping_ = false;  // the worker waits on cv_
  bool stop_ = false;
  std::thread worker_;
};

// ---- IRPs
constexpr std::uint8_t IRP_MJ_CREATE = 0x00;
constexpr std::uint8_t IRP_MJ_CLOSE = 0x02;
constexpr std::uint8_t IRP_MJ_READ = 0x03;
constexpr std::uint8_t IRP_MJ_WRITE = 0x04;
constexpr std::uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr std::uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr std::uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;
constexpr std::uint32_t DO_DIRECT_IO = 0x10;
constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 34;

// A locked user buffer as the driver sees it (direct I/O): its system
// address and length.
struct MDL {
  std::uint8_t* address = nullptr;
  std::uint32_t byte_count = 0;
};

struct DEVICE_OBJECT;
struct IRP;
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);

struct IO_STATUS_BLOCK {
  NTSTATUS Status = 0;
  std::uint64_t Information = 0;
};

struct IRP {
  std::uint8_t MajorFunction = 0;
  // IRP_MJ_DEVICE_CONTROL, METHOD_BUFFERED: the system buffer holds the
  // input and receives the output; it is max(input, output) bytes long.
  std::uint32_t IoControlCode = 0;
  std::uint32_t InputBufferLength = 0;
  std::uint32_t OutputBufferLength = 0;
  std::uint8_t* SystemBuffer = nullptr;  // null when both lengths are 0
  // IRP_MJ_READ: the reader's buffer, null for a zero-length read.
  // IRP_MJ_WRITE: the data, WriteLength bytes.
  MDL* MdlAddress = nullptr;
  std::uint32_t WriteLength = 0;
  IO_STATUS_BLOCK IoStatus;
  std::atomic<bool> Cancel{false};
  std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
  KIRQL CancelIrql = 0;
  bool PendingReturned = false;
  void* DriverContext[4] = {};
  // The owner's completion: called once by io_complete_request.
  std::function<void(IRP*)> on_complete;
};

PDRIVER_CANCEL io_set_cancel_routine(IRP* irp, PDRIVER_CANCEL routine);  // IoSetCancelRoutine
void io_mark_irp_pending(IRP* irp);  // IoMarkIrpPending
void io_complete_request(IRP* irp, int priority_boost);  // IoCompleteRequest
bool io_cancel_irp(IRP* irp);  // IoCancelIrp
constexpr int IO_NO_INCREMENT = 0;

struct DEVICE_OBJECT {
  std::uint32_t Flags = 0;
  std::uint32_t DeviceType = FILE_DEVICE_UNKNOWN;
  void* DeviceExtension = nullptr;
  void* server = nullptr;  // the control-device server (ctldev.h)
};

// A loaded driver: its name ("\Driver\<service>") and unload routine.
struct DRIVER_OBJECT {
  std::string DriverName;
  void (*DriverUnload)(DRIVER_OBJECT* driver) = nullptr;
};

// ---- Registry
// ZwQueryValueKey of a REG_DWORD; false when the key or value is missing or
// of another type or size.
bool reg_query_dword(const std::string& kernel_path, const char* value, std::uint32_t* out);
// A REG_SZ or REG_EXPAND_SZ value without its NUL.
bool reg_query_string(const std::string& kernel_path, const char* value, std::string* out);
// True when the value exists, whatever its type.
bool reg_value_exists(const std::string& kernel_path, const char* value);
// ZwEnumerateKey over a key's subkeys: their names in enumeration order;
// false when the key cannot be opened.
bool reg_enum_subkeys(const std::string& kernel_path, std::vector<std::string>* names);

// ---- Version
struct RTL_OSVERSIONINFOW {
  std::uint32_t dwMajorVersion = 0;
  std::uint32_t dwMinorVersion = 0;
  std::uint32_t dwBuildNumber = 0;
  std::uint32_t dwPlatformId = 0;
};
NTSTATUS rtl_get_version(RTL_OSVERSIONINFOW* info);  // RtlGetVersion

// ---- Event log
struct event_log_entry {
  std::uint32_t error_code = 0;
  std::uint32_t unique_value = 0;
  std::uint32_t final_status = 0;
  std::u16string text;  // the insertion string, without its terminating 0
  std::string source;   // what the entry was written against
};
void io_write_error_log_entry(const event_log_entry& entry);  // IoAllocateErrorLogEntry + IoWriteErrorLogEntry
std::vector<event_log_entry> event_log_entries();
void event_log_clear();
// Appends each further entry as "<source> 0x<code> <unique> 0x<status> <text>"
// to this file; empty turns it off.
void event_log_set_file(const std::string& path);

}  // namespace plat::kernel
