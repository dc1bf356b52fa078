// The driver's kernel support library: the allocator with a size header,
// counted lists, spin-lock and atomic wrappers, probed copies from and to
// the requester's memory, byte order and IPv4 checksums, and the system
// event log with its log-format table.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel/kernel.h"

// ---- Allocator: blocks from the pool with tag "VNK_", an 8-byte header
// holding the requested size in front of the caller's memory.
void* vnk_kalloc(std::size_t size, const char* caller);
void vnk_kfree(void* p, std::size_t size, const char* caller);
constexpr std::uint32_t VNK_POOL_TAG = plat::kernel::pool_tag("VNK_");

// ---- Lists
struct vnk_list_node {
  void* data;
  vnk_list_node* next;
  vnk_list_node* prev;
};
struct vnk_list_header {
  int count;
  vnk_list_node* last;
  void (*destructor)(void* element);
};
struct vnk_list {
  vnk_list_header* header;
  vnk_list_node* first;
};
vnk_list* vnk_list_create(void (*destructor)(void*));
vnk_list* vnk_list_insert(vnk_list* list, void* element, int at_head);
vnk_list* vnk_list_insert_head(vnk_list* list, void* element);
vnk_list* vnk_list_insert_tail(vnk_list* list, void* element);
int vnk_list_take_first(vnk_list* list, void** element);
int vnk_list_unlink(vnk_list* list, vnk_list_node* node);
void vnk_list_destroy(vnk_list* list);
int vnk_list_count(const vnk_list* list);
vnk_list_node* vnk_list_first(const vnk_list* list);
vnk_list_node* vnk_list_next(const vnk_list_node* node);
void* vnk_list_data(const vnk_list_node* node);

// ---- Locks and atomics
struct vnk_lock {
  plat::kernel::KSPIN_LOCK lock;
  plat::kernel::KIRQL irql = 0;
};
void vnk_lock_init(vnk_lock* l);
void vnk_lock_acquire(vnk_lock* l);
void vnk_lock_release(vnk_lock* l);
void vnk_lock_free(vnk_lock* l);
long vnk_atomic_set(std::atomic<long>* cell, long value);
long vnk_atomic_test_and_set(std::atomic<long>* cell);

// ---- Copies from and to user memory (addresses from user-pointer slots).
int zqdrv_probe_and_read(std::uint64_t user_source, void* destination, std::size_t length);
int zqdrv_probe_and_write(const void* source, std::uint64_t user_destination, std::size_t length);
int zqdrv_copyin(std::uint64_t user_source, void* destination, std::size_t length, const char* description);
int zqdrv_copyout(const void* source, std::uint64_t user_destination, std::size_t length, const char* description);

// ---- Byte order and checksums
std::uint32_t vnk_ntohl(std::uint32_t v);
std::uint16_t vnk_ntohs(std::uint16_t v);
std::uint32_t vnk_ip_checksum_sum(const void* data, std::size_t length);
std::uint16_t vnk_ip_header_checksum(const void* ipv4_header);

// ---- Event log
constexpr std::uint32_t ZQDRV_DEFAULT_EVENT_CODE = 0xC0000001;
void zqdrv_set_event_code(std::uint32_t code);
void zqdrv_reset_event_code();
// What entries are written against: the control device's or the driver's
// name; set by the framework.
void zqdrv_set_log_source(const std::string& source);
int zqdrv_write_error_log_entry(std::uint32_t event_code, std::uint32_t unique_value, std::uint32_t final_status,
                                const char* text);
void zqdrv_log_text(const char* text, std::uint32_t event_code);
void zqdrv_log_line(const char* text);
int zqdrv_kdprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int zqdrv_vkdprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int vnk_klog(const char* caller_tag, int target, int level, int reserved, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
const char* vnk_log_format(int id);

// vsnprintf that always leaves a terminated text: the length written (at
// most size - 1), 0 with an empty text when formatting fails.
int zqdrv_vformat(char* buffer, std::size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
