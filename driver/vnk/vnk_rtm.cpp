/*
 * Keeps a list of fixed-size tracked entries for each product number from 0 to 2 and serves
 * commands to add, count, copy out and remove them. vnk_rtm_handle_cmd checks the product and
 * creates its table before it dispatches; the functions behind it index g_tables unchecked, so a
 * direct caller must pass a valid product. g_lock guards the table pointers and their contents,
 * and user memory is written only after it is released.
 */
#include "driver/vnk/vnk_rtm.h"

#include <cstring>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_driver.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

namespace {

// One lock, set up with the store itself (never lazily), guards the three
// tables; a table is made on its product's first use.
vnk_lock g_lock;
vnk_list* g_tables[3] = {};

// Handed to each table's list as the destructor for its entries.
void vnk_rtm_destruct_entry(void* e) { vnk_kfree(e, VNK_RTM_ENTRY_SIZE, "vnk_rtm_destruct_entry"); }

bool valid_product(int product) { return product >= 0 && product <= 2; }

}  // namespace

int vnk_rtm_init(int product) {
  if (!valid_product(product)) return -1;
  // The test and the creation share one hold of the lock, so two first users cannot both make a
  // table. Later calls find it and return 0.
  vnk_lock_acquire(&g_lock);
  bool made = false;
  if (!g_tables[product]) {
    g_tables[product] = vnk_list_create(vnk_rtm_destruct_entry);
    made = g_tables[product] != nullptr;
  }
  bool ok = g_tables[product] != nullptr;
  vnk_lock_release(&g_lock);
  if (!ok) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory\n", "vnk_rtm_init");
    return -1;
  }
  if (made) VNK_LOG(VNK_DBG_RTM, "%s: successfully initialized\n", "vnk_rtm_init");
  return 0;
}

void vnk_rtm_fini() {
  vnk_lock_acquire(&g_lock);
  // The pointers are detached under the lock and the lists destroyed outside it, so later calls
  // already find null tables.
  vnk_list* tables[3] = {g_tables[0], g_tables[1], g_tables[2]};
  g_tables[0] = g_tables[1] = g_tables[2] = nullptr;
  vnk_lock_release(&g_lock);
  for (vnk_list* t : tables) vnk_list_destroy(t);
}

int vnk_rtm_track_table_add_entry(int product, const std::uint8_t* entry) {
  // Allocated and filled before the lock is taken, which keeps the locked part down to the
  // insertion.
  auto* copy = static_cast<std::uint8_t*>(vnk_kalloc(VNK_RTM_ENTRY_SIZE, "vnk_rtm_track_table_add_entry"));
  if (!copy) return -1;
  std::memcpy(copy, entry, VNK_RTM_ENTRY_SIZE);
  vnk_lock_acquire(&g_lock);
  // A table that was never made, or is already torn down, counts as a failed insert, and the copy
  // is freed below.
  bool ok = g_tables[product] && vnk_list_insert_tail(g_tables[product], copy);
  vnk_lock_release(&g_lock);
  if (!ok) {
    vnk_kfree(copy, VNK_RTM_ENTRY_SIZE, "vnk_rtm_track_table_add_entry");
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to insert entry to track\n", "vnk_rtm_track_table_add_entry");
    return -1;
  }
  // Reads the caller's entry rather than the copy, which another thread may remove once the lock
  // is released.
  VNK_LOG(VNK_DBG_RTM, "%s: entry <%x, %x, %x, %x, %d> op_id = %d ,package = %d - added successfully\n",
          "vnk_rtm_track_table_add_entry", bytes::le32(entry + 8), bytes::le32(entry + 12), bytes::le32(entry + 16),
          bytes::le32(entry + 20), static_cast<int>(bytes::le32(entry + 24)), static_cast<int>(bytes::le32(entry + 4)),
          static_cast<int>(bytes::le32(entry)));
  return 0;
}

int vnk_rtm_track_table_remove_pkg(int product, int package) {
  vnk_lock_acquire(&g_lock);
  vnk_list* t = g_tables[product];
  vnk_list_node* n = vnk_list_first(t);
  while (n) {
    // Fetched first, since the node must not be used after it is unlinked.
    vnk_list_node* next = vnk_list_next(n);
    auto* e = static_cast<const std::uint8_t*>(vnk_list_data(n));
    // A negative package matches every entry. Finding no match is still a success.
    if (package < 0 || static_cast<int>(bytes::le32(e)) == package) vnk_list_unlink(t, n);
    n = next;
  }
  vnk_lock_release(&g_lock);
  return 0;
}

// The result may be out of date as soon as the lock is released, so the copy-out checks it again.
int vnk_rtm_count(int product) {
  vnk_lock_acquire(&g_lock);
  int n = vnk_list_count(g_tables[product]);
  vnk_lock_release(&g_lock);
  return n;
}

int vnk_rtm_track_table_to_user_buf(int product, std::uint64_t user_address, int size) {
  // The count and the copy into the kernel buffer happen under the lock;
  // the buffer is sized from the entries, never from the caller's size.
  std::uint8_t* copy = nullptr;
  std::size_t bytes_out = 0;
  bool too_small = false;
  for (;;) {
    int count = vnk_rtm_count(product);
    bytes_out = std::size_t(count) * VNK_RTM_ENTRY_SIZE;
    // The negative test must come first, because the cast would turn -1 into a huge size that
    // passes.
    if (size < 0 || std::size_t(size) < bytes_out) {
      too_small = true;
      break;
    }
    copy = static_cast<std::uint8_t*>(bytes_out ? vnk_kalloc(bytes_out, "vnk_rtm_track_table_to_user_buf") : nullptr);
    if (bytes_out && !copy) return -1;
    vnk_lock_acquire(&g_lock);
    // The buffer was sized without the lock. If 3 entries were counted and a fourth was added
    // since, the copy would overrun it, so the round is repeated with the new count.
    bool same = vnk_list_count(g_tables[product]) == count;
    if (same) {
      std::size_t at = 0;
      for (vnk_list_node* n = vnk_list_first(g_tables[product]); n; n = vnk_list_next(n)) {
        std::memcpy(copy + at, vnk_list_data(n), VNK_RTM_ENTRY_SIZE);
        at += VNK_RTM_ENTRY_SIZE;
      }
    }
    vnk_lock_release(&g_lock);
    if (same) break;
    vnk_kfree(copy, bytes_out, "vnk_rtm_track_table_to_user_buf");  // changed meanwhile: again
    copy = nullptr;
  }
  if (too_small) {
    VNK_LOG(VNK_DBG_RTM, "%s: usermode data buffer is too small\n", "vnk_rtm_track_table_to_user_buf");
    return -1;
  }
  // An empty table succeeds without touching the user address.
  int r = bytes_out ? zqdrv_copyout(copy, user_address, bytes_out, "rtm - copy out") : 0;
  vnk_kfree(copy, bytes_out, "vnk_rtm_track_table_to_user_buf");
  return r ? -1 : 0;
}

int vnk_rtm_handle_cmd(std::uint8_t* cmd) {
  // The command is at offset 0, the product at 4 and the arguments start at 8; what they hold
  // depends on the command.
  int command = static_cast<int>(bytes::le32(cmd));
  int product = static_cast<int>(bytes::le32(cmd + 4));
  if (!valid_product(product)) return 22;
  if (vnk_rtm_init(product) != 0) return 22;
  VNK_LOG(VNK_DBG_RTM, "%s: running command %d for %s\n", "vnk_rtm_handle_cmd", command, vnk_product_name(product));
  switch (command) {
    case 0:
      return vnk_rtm_track_table_add_entry(product, cmd + 8);
    case 1:
      // The count is returned in the block itself, at the offset where command 2 expects the
      // buffer size.
      bytes::put_le32(cmd + 8, static_cast<std::uint32_t>(vnk_rtm_count(product)));
      return 0;
    case 2:
      return vnk_rtm_track_table_to_user_buf(product, bytes::le64(cmd + 12), static_cast<int>(bytes::le32(cmd + 8)));
    case 3:
      return vnk_rtm_track_table_remove_pkg(product, static_cast<int>(bytes::le32(cmd + 8)));
    default:
      VNK_LOG(VNK_DBG_WARN, "%s: unknown route manager command (%d)\n", "vnk_rtm_handle_cmd", command);
      return 22;
  }
}
