// The NDIS side a miniport driver sees: miniport registration with its
// handler table, adapter initialize and halt, pause and restart, OID
// requests, send and return of NET_BUFFER_LISTs, receive indication,
// status (link state) indication, descriptor pools, the adapter's
// configuration, the control device (NdisRegisterDeviceEx over
// platform/kernel/ctldev.h), and the PnP side that brings adapters up and
// down from the device store (platform/devstore).
//
// What callers may rely on:
// - register_miniport_driver keeps the characteristics; one miniport per
//   process (a second gives STATUS_UNSUCCESSFUL) until it is deregistered,
//   which stops the device watch and halts every adapter left.
// - An adapter's medium is a Linux TAP device (IFF_TAP, no packet
//   information), created in the network namespace of the thread that adds
//   the adapter. set_miniport_attributes with general attributes creates it
//   with the attributes' interface name (at most 15 characters), MAC
//   address and MTU, sets it up with its carrier off, and fails when any of
//   that fails. Halt closes it, which removes it from the host.
// - Every frame the host sends on the TAP becomes one NET_BUFFER_LIST with
//   one NET_BUFFER (one MDL over the frame) handed to the send handler on
//   the adapter's receive thread, at most 32 lists chained per call, after
//   initialize returned success and until halt begins. The miniport
//   completes each list once with send_complete; its data stays valid
//   until then.
// - indicate_receive writes each list's buffers to the TAP as frames (data
//   from DataOffset, DataLength bytes of the buffer's MDL), then hands the
//   chain back through the return handler before it returns. A frame the
//   TAP refuses is counted (dropped_indications) and still returned.
// - indicate_status with NDIS_STATUS_LINK_STATE sets the TAP's carrier
//   from the link state's connect state.
// - oid_request runs the miniport's OID handler synchronously on the
//   caller's thread (NDIS's own requests; tests use it).
// - The adapter of a fake medium (fake_adapter_add) has no TAP: a test
//   sends a frame with fake_adapter_send (the send handler runs on the
//   caller's thread and the list's completion status comes back, PENDING
//   when the miniport did not complete it before returning), and the frames
//   indicated are kept until fake_adapter_take_indicated.
// - start_device_watch brings up the adapters of the device store's nodes
//   of one service before it returns, then follows the store's changes on
//   a thread of its own (whose TAPs go to the caller's namespace too): see
//   devstore.h for the keys and what happens on each change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/ctldev.h"
#include "platform/kernel/kernel.h"

namespace plat::ndis {

using NDIS_HANDLE = void*;
using NDIS_STATUS = std::uint32_t;
using NDIS_OID = std::uint32_t;
using kernel::NTSTATUS;

constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = 0xC0000001;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = 0xC000009A;
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr NDIS_STATUS NDIS_STATUS_PAUSED = 0xC023002A;
constexpr NDIS_STATUS NDIS_STATUS_LOW_POWER_STATE = 0xC023002F;
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = 0xC0010009;
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = 0xC001000D;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = 0xC0010014;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = 0xC0010015;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = 0xC0010017;
constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = 0x40010017;

// ---- Descriptors
struct NET_BUFFER {
  NET_BUFFER* Next = nullptr;
  kernel::MDL* CurrentMdl = nullptr;  // one MDL: the whole data buffer
  std::uint32_t DataOffset = 0;
  std::uint32_t DataLength = 0;
  void* MiniportReserved[4] = {};
  NDIS_HANDLE NdisPoolHandle = nullptr;
};

struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next = nullptr;
  NET_BUFFER* FirstNetBuffer = nullptr;
  NDIS_STATUS Status = 0;
  NDIS_HANDLE SourceHandle = nullptr;
  NDIS_HANDLE NdisPoolHandle = nullptr;
  void* MiniportReserved[2] = {};
};

// Pools count what they hand out; freeing a pool with descriptors
// outstanding leaves them valid (they are plain allocations).
NDIS_HANDLE allocate_nbl_pool(NDIS_HANDLE adapter, bool allocate_net_buffer);  // NdisAllocateNetBufferListPool
NDIS_HANDLE allocate_nb_pool(NDIS_HANDLE adapter);  // NdisAllocateNetBufferPool
void free_pool(NDIS_HANDLE pool);  // NdisFreeNetBufferListPool / NdisFreeNetBufferPool
// A list (with one empty NET_BUFFER when its pool allocates them).
NET_BUFFER_LIST* allocate_nbl(NDIS_HANDLE pool);  // NdisAllocateNetBufferList
void free_nbl(NET_BUFFER_LIST* nbl);  // NdisFreeNetBufferList (and its pool's NET_BUFFER)
NET_BUFFER* allocate_nb(NDIS_HANDLE pool, kernel::MDL* mdl, std::uint32_t offset, std::uint32_t length);
void free_nb(NET_BUFFER* nb);  // NdisFreeNetBuffer
kernel::MDL* allocate_mdl(void* address, std::uint32_t length);  // NdisAllocateMdl
void free_mdl(kernel::MDL* mdl);  // NdisFreeMdl

// ---- OID requests
constexpr int NdisRequestQueryInformation = 0;
constexpr int NdisRequestSetInformation = 1;
constexpr int NdisRequestQueryStatistics = 2;

struct NDIS_OID_REQUEST {
  int RequestType = 0;
  NDIS_OID Oid = 0;
  void* InformationBuffer = nullptr;
  std::uint32_t InformationBufferLength = 0;
  std::uint32_t BytesWritten = 0;  // BytesRead for a set
  std::uint32_t BytesNeeded = 0;
  void* RequestId = nullptr;
};

// ---- Status indications
constexpr std::uint32_t MediaConnectStateUnknown = 0;
constexpr std::uint32_t MediaConnectStateConnected = 1;
constexpr std::uint32_t MediaConnectStateDisconnected = 2;

struct NDIS_LINK_STATE {
  std::uint8_t Type = 0x80, Revision = 1;
  std::uint16_t Size = 40;
  std::uint32_t MediaConnectState = 0;
  std::uint32_t MediaDuplexState = 0;
  std::uint64_t XmitLinkSpeed = 0;
  std::uint64_t RcvLinkSpeed = 0;
  std::uint32_t PauseFunctions = 0;
  std::uint32_t AutoNegotiationFlags = 0;
};

struct NDIS_STATUS_INDICATION {
  NDIS_HANDLE SourceHandle = nullptr;
  NDIS_STATUS StatusCode = 0;
  const void* StatusBuffer = nullptr;
  std::uint32_t StatusBufferSize = 0;
};

// ---- Miniport
struct miniport_characteristics {
  // Initialises one adapter; the adapter context goes to NDIS with
  // set_miniport_attributes (registration attributes).
  NDIS_STATUS (*initialize)(NDIS_HANDLE adapter, NDIS_HANDLE driver_context) = nullptr;
  void (*halt)(NDIS_HANDLE adapter_context, int action) = nullptr;
  void (*unload)(kernel::DRIVER_OBJECT* driver) = nullptr;
  NDIS_STATUS (*pause)(NDIS_HANDLE adapter_context) = nullptr;
  NDIS_STATUS (*restart)(NDIS_HANDLE adapter_context) = nullptr;
  NDIS_STATUS (*oid_request)(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* request) = nullptr;
  void (*send_net_buffer_lists)(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* lists, std::uint32_t port,
                                std::uint32_t flags) = nullptr;
  void (*return_net_buffer_lists)(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* lists,
                                  std::uint32_t flags) = nullptr;
  void (*cancel_send)(NDIS_HANDLE adapter_context, void* cancel_id) = nullptr;
  NDIS_STATUS (*reset)(NDIS_HANDLE adapter_context, bool* addressing_reset) = nullptr;
  void (*device_pnp_event)(NDIS_HANDLE adapter_context, int event) = nullptr;
  void (*shutdown)(NDIS_HANDLE adapter_context, int action) = nullptr;
  void (*cancel_oid_request)(NDIS_HANDLE adapter_context, void* request_id) = nullptr;
  NDIS_HANDLE driver_context = nullptr;
};

NTSTATUS register_miniport_driver(kernel::DRIVER_OBJECT* driver, const std::string& registry_path,
                                  const miniport_characteristics& chars,
                                  NDIS_HANDLE* driver_handle);  // NdisMRegisterMiniportDriver
void deregister_miniport_driver(NDIS_HANDLE driver_handle);  // NdisMDeregisterMiniportDriver

// NdisMSetMiniportAttributes, the two kinds the miniport sets.
struct registration_attributes {
  NDIS_HANDLE adapter_context = nullptr;
  std::uint32_t attribute_flags = 0;
  std::uint32_t check_for_hang_seconds = 0;
  std::uint32_t interface_type = 0;
};
struct general_attributes {
  std::uint32_t mtu = 0;
  std::uint64_t link_speed = 0;
  std::uint32_t media_connect_state = MediaConnectStateUnknown;
  std::uint32_t lookahead = 0;
  std::uint32_t mac_options = 0;
  std::uint32_t supported_packet_filters = 0;
  std::uint32_t max_multicast_list_size = 0;
  std::uint8_t permanent_mac[6] = {};
  std::uint8_t current_mac[6] = {};
  std::uint32_t supported_statistics = 0;
  std::vector<NDIS_OID> supported_oids;
  // The stand-in's own field: the name of the adapter's TAP device.
  std::string interface_name;
};
NDIS_STATUS set_registration_attributes(NDIS_HANDLE adapter, const registration_attributes& a);
NDIS_STATUS set_general_attributes(NDIS_HANDLE adapter, const general_attributes& a);

// The adapter's driver key (NdisOpenConfigurationEx and friends).
// read_configuration gives false when the value is missing or of another
// type; write_configuration stores a REG_SZ.
std::string configuration_path(NDIS_HANDLE adapter);
bool read_configuration_string(NDIS_HANDLE adapter, const char* name, std::string* out);
bool read_configuration_dword(NDIS_HANDLE adapter, const char* name, std::uint32_t* out);
bool write_configuration_string(NDIS_HANDLE adapter, const char* name, const std::string& value);
// NdisReadNetworkAddress: the NetworkAddress value as 12 hex digits
// (dashes or colons between pairs allowed); false otherwise.
bool read_network_address(NDIS_HANDLE adapter, std::uint8_t mac[6]);

void send_complete(NDIS_HANDLE adapter, NET_BUFFER_LIST* lists, std::uint32_t flags);  // NdisMSendNetBufferListsComplete
void indicate_receive(NDIS_HANDLE adapter, NET_BUFFER_LIST* lists, std::uint32_t port, std::uint32_t count,
                      std::uint32_t flags);  // NdisMIndicateReceiveNetBufferLists
void indicate_status(NDIS_HANDLE adapter, const NDIS_STATUS_INDICATION& indication);  // NdisMIndicateStatusEx

// Requests NDIS makes of an adapter.
NDIS_STATUS oid_request(NDIS_HANDLE adapter, NDIS_OID_REQUEST* request);
NDIS_STATUS pause_adapter(NDIS_HANDLE adapter);
NDIS_STATUS restart_adapter(NDIS_HANDLE adapter);
NDIS_STATUS reset_adapter(NDIS_HANDLE adapter);
// The adapter whose TAP has this name, null when none.
NDIS_HANDLE adapter_by_interface(const std::string& name);
// Frames the TAP refused on indication.
std::uint64_t dropped_indications(NDIS_HANDLE adapter);

// Adapters: of the TAP medium from a driver key, or of the fake medium.
// Initialize runs on the calling thread at PASSIVE_LEVEL; the adapter
// exists until adapter_remove (which halts it) or deregistration.
NTSTATUS adapter_add(NDIS_HANDLE driver_handle, const std::string& driver_key_path, NDIS_HANDLE* adapter);
NTSTATUS fake_adapter_add(NDIS_HANDLE driver_handle, const std::string& driver_key_path, NDIS_HANDLE* adapter);
void adapter_remove(NDIS_HANDLE adapter);
inline void fake_adapter_remove(NDIS_HANDLE adapter) { adapter_remove(adapter); }
NDIS_STATUS fake_adapter_send(NDIS_HANDLE adapter, const void* frame, std::uint32_t length);
std::vector<std::vector<std::uint8_t>> fake_adapter_take_indicated(NDIS_HANDLE adapter);

// PnP: adapters from the device store's nodes of `service`.
bool start_device_watch(NDIS_HANDLE driver_handle, const std::string& service);
void stop_device_watch();
// One reconciliation pass (the watch runs it after each change).
void sync_device_store(NDIS_HANDLE driver_handle, const std::string& service);

NTSTATUS register_device(NDIS_HANDLE driver_handle, const std::string& name, const kernel::dispatch_table& major,
                         kernel::DEVICE_OBJECT** device, NDIS_HANDLE* device_handle);  // NdisRegisterDeviceEx
NTSTATUS deregister_device(NDIS_HANDLE device_handle);  // NdisDeregisterDeviceEx

}  // namespace plat::ndis
