// The adapter driver's control codes and the byte layouts of the command
// blocks the user-mode programs put in and take out (little-endian, packed,
// at the offsets given). The service and the adapter utility both send them.
#pragma once

#include <cstddef>
#include <cstdint>

// Control-code bits: payload length in bits 16-23; 0x800 the payload goes in
// and is signed; 0x400 the payload comes back.
constexpr std::uint32_t VNK_CODE_SIGNED = 0x800;
constexpr std::uint32_t VNK_CODE_RETURNED = 0x400;
constexpr std::uint32_t VNK_CODE_LEN_SHIFT = 16;
constexpr std::uint32_t VNK_CODE_LEN_MASK = 0xFF;
constexpr std::size_t VNK_DIGEST_SIZE = 16;
// The signed request buffer: payload and digest together stay within it.
constexpr std::size_t VNK_SIGNED_BUF = 256;
constexpr std::size_t VNK_SIGNED_MAX_PAYLOAD = VNK_SIGNED_BUF - VNK_DIGEST_SIZE - 1;  // 239

inline std::uint32_t vnk_code_length(std::uint32_t code) {
  return (code >> VNK_CODE_LEN_SHIFT) & VNK_CODE_LEN_MASK;
}
inline std::uint32_t vnk_code_with_length(std::uint32_t code, std::uint32_t n) {
  return (code & ~(VNK_CODE_LEN_MASK << VNK_CODE_LEN_SHIFT)) | ((n & VNK_CODE_LEN_MASK) << VNK_CODE_LEN_SHIFT);
}

constexpr std::uint32_t VNK_IOCTL_GET_DRIVER_INFO = 0xd6901404;
constexpr std::uint32_t VNK_IOCTL_NIC_CMD = 0xd6081c08;
constexpr std::uint32_t VNK_IOCTL_RESET_STATE = 0xd6141810;
constexpr std::uint32_t VNK_IOCTL_SET_OK_TO_REMOVE = 0xd600101c;
constexpr std::uint32_t VNK_IOCTL_KDEBUG_CMD = 0xd6381c20;
// The framework's own request: the message ring's size (4 bytes, unsigned).
constexpr std::uint32_t ZQDRV_IOCTL_GET_KMSG_BUFSIZE = 0xe3040404;

// vnk_driver_info (144 bytes).
constexpr std::size_t VNK_DRIVER_INFO_SIZE = 144;
constexpr std::size_t VNK_DINFO_MAJOR = 0;
constexpr std::size_t VNK_DINFO_MINOR = 4;
constexpr std::size_t VNK_DINFO_BUILD = 8;
constexpr std::size_t VNK_DINFO_DEBUG = 12;
constexpr std::size_t VNK_DINFO_NAME = 16;
constexpr std::size_t VNK_DINFO_NAME_SIZE = 128;

// vnk_adapter_id (20 bytes): kind, then a MAC (kind 1) or a short name
// (kind 2, NUL-terminated within 16 bytes).
constexpr std::size_t VNK_ADAPTER_ID_SIZE = 20;
constexpr std::uint32_t VNK_ID_BY_MAC = 1;
constexpr std::uint32_t VNK_ID_BY_NAME = 2;
constexpr std::size_t VNK_ID_VALUE = 4;
constexpr std::size_t VNK_ID_NAME_MAX = 15;

// vnk_nic_cmd (40 bytes).
constexpr std::size_t VNK_NIC_CMD_SIZE = 40;
constexpr std::size_t VNK_NIC_ID = 0;
constexpr std::size_t VNK_NIC_CMD = 20;
constexpr std::size_t VNK_NIC_LEN = 24;
constexpr std::size_t VNK_NIC_PTR = 28;
constexpr std::size_t VNK_NIC_REPLY = 36;
enum : std::uint32_t {
  VNK_NIC_IS_VNK = 0,
  VNK_NIC_INJECT = 3,
  VNK_NIC_GET_MAC = 5,
  VNK_NIC_LINK_STATE = 6,
};

// vnk_kforward_cfg (12 bytes): receiver id (the forward slot), extra prefix,
// backlog flag.
constexpr std::size_t VNK_KFORWARD_CFG_SIZE = 12;
constexpr std::size_t VNK_KFWD_RECEIVER = 0;
constexpr std::size_t VNK_KFWD_EXTRA_PREFIX = 4;
constexpr std::size_t VNK_KFWD_BACKLOG = 8;

// Ring records: a 4-byte header (body length in bits 0-23, type in 24-31).
constexpr std::size_t KMSG_HEADERSIZE = 4;
constexpr std::uint32_t KMSG_LENGTH_MASK = 0xFFFFFF;
// vnk_trap_record: trap id, header size, context length, data length, then
// the context and the data.
constexpr std::size_t VNK_TRAP_HEADER_SIZE = 16;
constexpr std::size_t VNK_TRAP_ID = 0;
constexpr std::size_t VNK_TRAP_CXT_LEN = 8;
constexpr std::size_t VNK_TRAP_DATA_LEN = 12;
constexpr std::uint32_t VNK_TRAP_FORWARD_PACKET = 0;
// vnk_kforward_trap_cxt (12 bytes): receiver id, extra prefix, data length.
constexpr std::size_t VNK_KFWD_TRAP_CXT_SIZE = 12;
constexpr std::size_t VNK_KFWD_CXT_RECEIVER = 0;
constexpr std::size_t VNK_KFWD_CXT_EXTRA_PREFIX = 4;
constexpr std::size_t VNK_KFWD_CXT_DATA_LEN = 8;

// vnk_kdebug_request (56 bytes) and its 36-byte topic record.
constexpr std::size_t VNK_KDEBUG_REQUEST_SIZE = 56;
constexpr std::size_t VNK_KDR_OPCODE = 0;
constexpr std::size_t VNK_KDR_VALUE = 4;  // size, count, capacity/length
constexpr std::size_t VNK_KDR_MODULE = 4;
constexpr std::size_t VNK_KDR_MODULE_SIZE = 32;
constexpr std::size_t VNK_KDR_PTR = 8;
constexpr std::size_t VNK_KDR_INDEX = 36;
constexpr std::size_t VNK_KDR_TOPIC_CAP = 44;
constexpr std::size_t VNK_KDR_TOPIC_PTR = 48;
constexpr std::size_t VNK_KDEBUG_TOPIC_SIZE = 36;
constexpr std::size_t VNK_KDEBUG_TOPIC_NAME = 32;
enum : std::uint32_t {
  VNK_KD_START = 0,
  VNK_KD_SIZE = 1,
  VNK_KD_RESET = 2,
  VNK_KD_ALL_TOPICS = 3,
  VNK_KD_ENABLED_TOPICS = 4,
  VNK_KD_ADD_TOPICS = 5,
  VNK_KD_REMOVE_TOPICS = 6,
  VNK_KD_READ = 8,
};

// A user-mode address in an 8-byte user-pointer slot.
inline std::uint64_t vnk_user_pointer(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
