// The route tracking store: per product, the route manager's 28-byte
// entries, kept in insertion order until the driver unloads.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t VNK_RTM_CMD_SIZE = 36;
constexpr std::size_t VNK_RTM_ENTRY_SIZE = 28;

int vnk_rtm_handle_cmd(std::uint8_t* cmd);
int vnk_rtm_init(int product);
void vnk_rtm_fini();
int vnk_rtm_track_table_add_entry(int product, const std::uint8_t* entry);
int vnk_rtm_track_table_remove_pkg(int product, int package);
int vnk_rtm_track_table_to_user_buf(int product, std::uint64_t user_address, int size);
int vnk_rtm_count(int product);
