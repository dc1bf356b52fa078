// yxkmsg: the kernel message reader. Reads a driver's message ring through
// the event loop's file reader and hands each record of a block to a record
// callback on the loop thread.
#pragma once

#include <cstdint>

struct T_env;
struct zqdev;

// Called once per record: the record's data (after its 4-byte header), its
// length in bytes and its type (the header's top 8 bits). The data lies in
// the reader's block buffer and may be written until the callback returns
// (the packet path writes its frame header in place).
typedef void (*yxkmsg_record_cb)(void* data, int length, int type);

// Called once when the ring's reading ends because a read failed (the
// driver closed the device's connection), on the loop thread.
typedef void (*yxkmsg_end_cb)(void);

// One reader: the record callback and the ring's size as the driver reports
// it (the size of each read); the optional end notice.
struct yxkmsg_registration {
  yxkmsg_record_cb callback;
  int buffer_size;
  yxkmsg_end_cb end_callback;
};

// Asks the driver for its ring size (ZQDRV_IOCTL_GET_KMSG_BUFSIZE) and
// registers the device's handle with the loop's file reader, reading blocks
// of that size → 0 or -1. `env` null: the default environment. The device
// record must be open (zqdev_open).
int yxkmsg_init(T_env* env, zqdev* dev, yxkmsg_record_cb callback);
// The same with an end notice (null: none).
int yxkmsg_init_ex(T_env* env, zqdev* dev, yxkmsg_record_cb callback, yxkmsg_end_cb end_callback);

// Splits one block read from the ring into records: validates every record
// first and delivers none when one is malformed → 0, or -1 (logged).
// Exposed for tests.
int kmsg_handle_local(void* block, int length, yxkmsg_registration* registration);
