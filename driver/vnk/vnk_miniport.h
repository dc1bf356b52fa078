// The miniport: registration with NDIS, per-adapter construction (registry
// parameters, short name, product, MAC addresses, descriptor pools),
// initialize and the lifecycle handlers, the OID handlers, and media-state
// indication.
#pragma once

#include <cstdint>
#include <string>

#include "driver/vnk/vnk_adapter.h"
#include "platform/ndis/ndis.h"

// The class key of network adapters. Windows keeps one numbered subkey below it for each adapter
// instance, which holds that adapter's parameters.
constexpr const char* VNK_NET_CLASS_PATH =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// OIDs the handlers know.
enum : std::uint32_t {
  // The values are fixed by NDIS and arrive in requests as they stand, so they must not be
  // renumbered.
  OID_GEN_SUPPORTED_LIST = 0x00010101,
  OID_GEN_HARDWARE_STATUS = 0x00010102,
  OID_GEN_MEDIA_SUPPORTED = 0x00010103,
  OID_GEN_MEDIA_IN_USE = 0x00010104,
  OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105,
  // Leaves out the 14-byte Ethernet header, which OID_GEN_MAXIMUM_TOTAL_SIZE includes.
  OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106,
  // Counted in units of 100 bits per second, so 1 Gbit/s is reported as 10000000.
  OID_GEN_LINK_SPEED = 0x00010107,
  OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108,
  OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109,
  OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A,
  OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B,
  OID_GEN_VENDOR_ID = 0x0001010C,
  OID_GEN_VENDOR_DESCRIPTION = 0x0001010D,
  OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E,
  OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F,
  OID_GEN_DRIVER_VERSION = 0x00010110,
  OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
  OID_GEN_PROTOCOL_OPTIONS = 0x00010112,
  OID_GEN_MAC_OPTIONS = 0x00010113,
  OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114,
  OID_GEN_MAXIMUM_SEND_PACKETS = 0x00010115,
  OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116,
  OID_GEN_LINK_PARAMETERS = 0x00010208,
  OID_GEN_INTERRUPT_MODERATION = 0x00010209,
  OID_GEN_XMIT_OK = 0x00020101,
  OID_GEN_RCV_OK = 0x00020102,
  OID_GEN_XMIT_ERROR = 0x00020103,
  OID_GEN_RCV_ERROR = 0x00020104,
  OID_GEN_RCV_NO_BUFFER = 0x00020105,
  OID_GEN_STATISTICS = 0x00020106,
  OID_GEN_TRANSMIT_QUEUE_LENGTH = 0x0002020E,
  OID_802_3_PERMANENT_ADDRESS = 0x01010101,
  OID_802_3_CURRENT_ADDRESS = 0x01010102,
  OID_802_3_MULTICAST_LIST = 0x01010103,
  OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104,
  OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101,
  OID_802_3_XMIT_LATE_COLLISIONS = 0x01020207,
  OID_PNP_CAPABILITIES = 0xFD010100,
  OID_PNP_SET_POWER = 0xFD010101,
  OID_PNP_QUERY_POWER = 0xFD010102,
  OID_PNP_ADD_WAKE_UP_PATTERN = 0xFD010103,
  OID_PNP_REMOVE_WAKE_UP_PATTERN = 0xFD010104,
  // The power codes are not a continuous run: 0xFD010105 is not in this list.
  OID_PNP_ENABLE_WAKE_UP = 0xFD010106,
  // A private code of this driver; the 0xFF range is left to vendors.
  OID_VNK_ALWAYS_FILTERED = 0xFF545301,
  OID_TCP_TASK_OFFLOAD = 0xFC010201,
};
// Two 4-byte parts, the object header and the mask of supported counters, and 18 counters of 8
// bytes: 8 + 144 = 152.
constexpr std::size_t VNK_NDIS_STATISTICS_INFO_SIZE = 152;

int vnk_mp_drvinit(plat::kernel::DRIVER_OBJECT* driver, const std::string& registry_path,
                   plat::ndis::NDIS_HANDLE* handle);
int vnk_miniport_construct(vnk_adapter* a, plat::ndis::NDIS_HANDLE ndis);
void vnk_miniport_destruct(vnk_adapter* a);
int vnk_mp_get_short_name(vnk_adapter* a, const std::string& instance_guid);
void vnk_mp_indicate_link(bool connected, vnk_adapter* a);

// NDIS treats an adapter as paused once this succeeds, and data flows after the first restart.
plat::ndis::NDIS_STATUS vnk_miniport_initialize(plat::ndis::NDIS_HANDLE ndis, plat::ndis::NDIS_HANDLE driver_context);
// NDIS pauses a running adapter before it halts it, so sends and receives have ended by this call.
void vnk_mp_halt(plat::ndis::NDIS_HANDLE context, int action);
plat::ndis::NDIS_STATUS vnk_miniport_pause(plat::ndis::NDIS_HANDLE context);
plat::ndis::NDIS_STATUS vnk_miniport_restart(plat::ndis::NDIS_HANDLE context);
// Setting addressing_reset to true makes NDIS send the packet filter and multicast list again.
plat::ndis::NDIS_STATUS vnk_mp_reset(plat::ndis::NDIS_HANDLE context, bool* addressing_reset);
// NDIS sends an adapter one such request at a time, holding the next until this one completes.
plat::ndis::NDIS_STATUS vnk_miniportOidRequest(plat::ndis::NDIS_HANDLE context, plat::ndis::NDIS_OID_REQUEST* request);
