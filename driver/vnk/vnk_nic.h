// The adapter's packet queues: the send path of the host's frames through
// the outbound filters, the receive queue indicated to the host from the
// adapter's softirq (a DPC), injection of IPv4 packets from user mode with
// fragmentation to the MTU, packets and descriptor caches, link changes and
// the NIC command.
#pragma once

#include <cstdint>

#include "driver/vnk/vnk_adapter.h"
#include "platform/ndis/ndis.h"

// Receive classes of a frame's destination (reserved word 1 of indicated
// buffers).
constexpr int VNK_CLASS_DIRECTED = 1;
constexpr int VNK_CLASS_MULTICAST = 2;
constexpr int VNK_CLASS_BROADCAST = 8;

// Miniport-reserved words of a NET_BUFFER.
constexpr int VNK_NB_PUBLISH_NOW = 0;
constexpr int VNK_NB_CLASS = 1;
constexpr int VNK_NB_TRAP_FAILED = 2;

constexpr std::uint32_t VNK_MAX_INJECT = 65536;

int vnk_nic_adapter_constructor(vnk_adapter* a, plat::ndis::NDIS_HANDLE ndis);
void vnk_nic_adapter_destructor(vnk_adapter* a);

// MiniportSendNetBufferLists and MiniportReturnNetBufferLists.
void vnk_mp_send_packets(plat::ndis::NDIS_HANDLE context, plat::ndis::NET_BUFFER_LIST* lists, std::uint32_t port,
                         std::uint32_t flags);
void vnk_miniport_return_netBufferLists(plat::ndis::NDIS_HANDLE context, plat::ndis::NET_BUFFER_LIST* lists,
                                        std::uint32_t flags);

// Packets: a NET_BUFFER over one MDL and its data buffer.
plat::ndis::NET_BUFFER* vnk_mp_allocate_packet(vnk_adapter* a, std::uint32_t size);
plat::ndis::NET_BUFFER* vnk_netplat_create_packet_from_buf(vnk_adapter* a, const void* data, std::uint32_t length);
void vnk_mp_free_packet(vnk_adapter* a, plat::ndis::NET_BUFFER* nb);
// The packet's bytes (null when it has none) and length.
const std::uint8_t* vnk_mp_pkt_data(const plat::ndis::NET_BUFFER* nb, std::uint32_t* length);
int vnk_mp_pkt_to_buf(const plat::ndis::NET_BUFFER* nb, std::uint32_t offset, void* destination, std::uint32_t size,
                      std::uint32_t* out_length);
int vnk_netplat_classify_dest(const plat::ndis::NET_BUFFER* nb);
int vnk_netplat_ethertype(const plat::ndis::NET_BUFFER* nb);

// Queues a packet for indication; 0 or -1 (the caller keeps the packet).
int vnk_nic_send_packet(vnk_adapter* a, plat::ndis::NET_BUFFER* answered, plat::ndis::NET_BUFFER* packet);
void vnk_nic_kick_rx(vnk_adapter* a);
int vnk_nic_queue_put(vnk_adapter* a, plat::ndis::NET_BUFFER* packet, int at_head);
void vnk_nic_handle_tx_wait_queue(vnk_adapter* a);
void vnk_nic_empty_rx_queue(vnk_adapter* a);
void vnk_nic_empty_tx_wait_queue(vnk_adapter* a);

// Injection of an IPv4 packet from the caller's memory: 0 or -1.
int vnk_nic_inject_packet(vnk_adapter* a, std::uint64_t user_address, std::uint32_t length);
// The same from a buffer in the driver (the fuzz target's entry).
int vnk_nic_inject_buffer(vnk_adapter* a, const std::uint8_t* packet, std::uint32_t length);

// Link state: under the adapter lock; 1, or 0 without an adapter.
int vnk_nic_indicate_link_status_change(bool connected, const std::uint8_t* identity);
int vnk_indicate_link_status_change(bool connected, vnk_adapter* a);  // caller holds the adapter lock

void vnk_init_softirq(vnk_softirq* s, vnk_adapter* a, void (*handler)(vnk_adapter*));
void vnk_schedule_softirq(vnk_softirq* s);
// No DPC is queued again, and one that runs has returned.
void vnk_softirq_remove(vnk_softirq* s);
void vnk_nic_indicate_inbound_queue(vnk_adapter* a);

int vnk_nic_handle_cmd(std::uint8_t* cmd);
