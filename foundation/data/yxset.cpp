/*
 * Implements trees of named, counted set objects: building, copying, searching, typed values and
 * iteration. Each list node holds one reference to its value, and dropping the last reference
 * destroys a set and releases the values below it recursively. Access by text and access by atom
 * work on the same node lists. The global lock joins the atom lock and the allocator lock;
 * yxset_release takes it, while adding, lookup and count increments do not, so callers that share
 * a set between threads must hold it themselves.
 */
#include "foundation/data/yxset.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/os/yx_malloc.h"

namespace {

// Owner of the global lock: the address of a thread-local marker, so that no
// thread id is needed. Only the owner reads and writes the depth.
thread_local char tl_lock_marker;
std::atomic<const char*> g_lock_owner{nullptr};
int g_lock_depth = 0;

// The cap keeps the increment from overflowing: a count that wrapped to a negative number would
// look like a last reference to the next release.
const int kMaxRefcount = 0x7FFFFFF6;

// Null is among the markers, so this test also serves as the null check.
bool is_marker(const yxset* set) {
  return reinterpret_cast<uintptr_t>(set) <= 9;
}

yxset_node* first_node(const yxset* set) {
  return set->attrs ? set->attrs->first : nullptr;
}

// Compares atoms by identity and gives the first match; later nodes with the same attribute stay
// hidden behind it.
yxset_node* find_node(const yxset* set, const YxAtom* attr) {
  for (yxset_node* n = first_node(set); n; n = n->next) {
    if (yxatom_eq(&n->attr, attr)) return n;
  }
  return nullptr;
}

// Compares characters, so no atom has to be interned for a lookup. A null attribute atom matches
// "".
yxset_node* find_node_text(const yxset* set, const char* attr) {
  for (yxset_node* n = first_node(set); n; n = n->next) {
    if (strcmp(yxatom_text_or_empty(&n->attr), attr) == 0) return n;
  }
  return nullptr;
}

// The result has count 0: nobody holds it until it is stored in a node or given a reference.
yxset* alloc_set(const YxAtom* name) {
  yxset* set = static_cast<yxset*>(yxset_op_new(sizeof(yxset)));
  if (!set) return nullptr;
  yxatom_copy(&set->name, name);
  set->attrs = nullptr;
  set->refcount = 0;
  return set;
}

void destroy(yxset* set) {
  if (set->attrs) {
    yxset_node* n = set->attrs->first;
    while (n) {
      // Read before the release and free below, after which the node is gone. Releasing the value
      // may enter destroy again, one level deeper for each level of nesting.
      yxset_node* next = n->next;
      yxset_release_nolock(n->value);
      yxatom_release(&n->attr);
      yx_free(n);
      n = next;
    }
    yx_free(set->attrs);
  }
  yxatom_release(&set->name);
  yxset_op_delete(set);
}

// `share` maps each original sub-object to its copy for this operation.
// `path` holds the originals being copied, outermost first: a whole-tree copy
// (negative depth) that meets one of them again has met a cycle, which it
// refuses rather than recursing until the stack runs out.
yxset* copy_rec(yxset* set, int depth, const YxAtom* new_name, hash_table* share, std::vector<const yxset*>& path) {
  // Only the outermost copy can take new_name; the recursive call passes none, so sub-objects keep
  // their names.
  const YxAtom* name = new_name && !yxatom_is_null(new_name) ? new_name : &set->name;
  yxset* copy = alloc_set(name);
  if (!copy) return nullptr;
  if (depth < 0) path.push_back(set);
  for (yxset_node* n = first_node(set); n; n = n->next) {
    yxset* value = n->value;
    // At depth 0 the original value itself is stored. With depth 1 the direct values are copied at
    // depth 0, and those copies share their own values with the originals.
    if (depth != 0) {
      // A sub-object enters the table only when its copy is finished, so an ancestor still being
      // copied is not found here but in path.
      yxset* done = share ? static_cast<yxset*>(hash_lookup(share, value)) : nullptr;
      if (done) {
        value = done;
      } else {
        if (depth < 0 && std::find(path.begin(), path.end(), value) != path.end()) value = nullptr;
        else value = copy_rec(value, depth - 1, nullptr, share, path);
        if (!value) {
          // The partial copy has count 0, so one release destroys it together with the values
          // already attached.
          yxset_release_nolock(copy);
          return nullptr;
        }
        if (share && hash_insert(share, n->value, value) == 0) {
          yxset_release_nolock(value);
          yxset_release_nolock(copy);
          return nullptr;
        }
      }
    }
    if (yxset_add_attr(copy, &n->attr, value) != 0) {
      // Count 0 marks a fresh copy that no node holds yet. An original value or a shared copy is
      // held by another node and must survive this failure.
      if (value->refcount == 0) yxset_release_nolock(value);
      yxset_release_nolock(copy);
      return nullptr;
    }
  }
  // Leaves only the ancestors in path, so a sub-object that appears twice side by side is not
  // taken for a cycle.
  if (depth < 0) path.pop_back();
  return copy;
}

}  // namespace

int yxset_global_lock() {
  const char* self = &tl_lock_marker;
  if (g_lock_owner.load(std::memory_order_relaxed) == self) {
    g_lock_depth++;
    return 0;
  }
  // The atom lock comes before the allocator lock, and a failure of the second gives back the
  // first. The owner is recorded only once both are held.
  if (yxatom_lock() != 0) return -1;
  if (yx_malloc_lock() != 0) {
    yxatom_unlock();
    return -1;
  }
  g_lock_owner.store(self, std::memory_order_relaxed);
  g_lock_depth = 1;
  return 0;
}

int yxset_global_unlock() {
  if (g_lock_owner.load(std::memory_order_relaxed) != &tl_lock_marker) return -1;
  // After two acquisitions the first unlock brings the depth to 1 and keeps both locks; the second
  // reaches 0 and gives them up.
  if (--g_lock_depth > 0) return 0;
  // The owner is cleared while the locks are still held, so that it cannot overwrite the entry of
  // the next owner.
  g_lock_owner.store(nullptr, std::memory_order_relaxed);
  yx_malloc_unlock();
  yxatom_unlock();
  return 0;
}

void* yxset_op_new(size_t size) {
  return yx_malloc(size);
}

void yxset_op_delete(void* p) {
  yx_free(p);
}

yxset* yxset_new(const char* name) {
  YxAtom atom;
  yxatom_from_str(&atom, name);
  yxset* set = alloc_set(&atom);
  // The set has taken its own reference to the name, so the local one is dropped.
  yxatom_release(&atom);
  return set;
}

// The set's name must already be a valid atom, since the assignment releases what it held.
// Existing attributes stay, and the pairs are appended after them.
void yxset_init(yxset* set, const YxAtom* name, yxset_pair* pairs, int count) {
  yxatom_assign(&set->name, name);
  for (int i = 0; i < count; i++) {
    yxset_add_attr(set, &pairs[i].attr, pairs[i].value);
    // The node made its own copy of the atom; releasing the pair's atom completes the hand-over.
    yxatom_release(&pairs[i].attr);
  }
}

void yxset_addref(yxset* set) {
  if (is_marker(set)) return;
  if (set->refcount < kMaxRefcount) set->refcount++;
}

void yxset_release_nolock(yxset* set) {
  if (is_marker(set)) return;
  // A set that was never stored goes from 0 to -1 and is destroyed too, so the same call disposes
  // of unowned sets.
  if (--set->refcount <= 0) destroy(set);
}

void yxset_release(yxset* set) {
  if (is_marker(set)) return;
  yxset_global_lock();
  yxset_release_nolock(set);
  yxset_global_unlock();
}

void yxset_free(yxset* set) {
  yxset_release(set);
}

yxset* yxset_copy_ex(yxset* set, int depth, const YxAtom* new_name, bool share) {
  if (is_marker(set)) return nullptr;
  hash_table* map = nullptr;
  if (share && depth != 0) {
    // Without hash and compare functions the keys are the pointers themselves: sharing goes by
    // object identity, not by equal content.
    map = hash_new(0, nullptr, nullptr, nullptr);
    if (!map) return nullptr;
  }
  std::vector<const yxset*> path;
  yxset* copy = copy_rec(set, depth, new_name, map, path);
  if (map) hash_destroy(map);
  return copy;
}

yxset* yxset_copy(yxset* set, int depth) {
  return yxset_copy_ex(set, depth, nullptr, false);
}

yxset* yxset_copy_locked(yxset* set, int depth) {
  if (yxset_global_lock() != 0) return nullptr;
  yxset* copy = yxset_copy(set, depth);
  yxset_global_unlock();
  return copy;
}

// Appends without looking for the attribute, so repeated calls with one name build a list in call
// order. The node takes its own references to the atom and the value.
int yxset_add_attr(yxset* set, const YxAtom* attr, yxset* value) {
  if (!set || is_marker(value)) return -1;
  if (!set->attrs) {
    // If the node allocation below fails, this header stays behind as a valid empty list.
    set->attrs = static_cast<yxset_attrs*>(yx_malloc(sizeof(yxset_attrs)));
    if (!set->attrs) return -1;
    set->attrs->first = set->attrs->last = nullptr;
    set->attrs->count = 0;
  }
  yxset_node* node = static_cast<yxset_node*>(yx_malloc(sizeof(yxset_node)));
  if (!node) return -1;
  node->next = nullptr;
  yxatom_copy(&node->attr, attr);
  node->value = value;
  yxset_addref(value);
  if (set->attrs->last) {
    set->attrs->last->next = node;
  } else {
    set->attrs->first = node;
  }
  set->attrs->last = node;
  set->attrs->count++;
  return 0;
}

int yxset_set_attr(yxset* set, const YxAtom* attr, yxset* value) {
  if (!set || is_marker(value)) return -1;
  yxset_node* node = find_node(set, attr);
  if (!node) return yxset_add_attr(set, attr, value) == 0 ? 0 : -1;
  // The node already holds its reference to this value, so the count must not change.
  if (node->value == value) return 1;
  // The new value may be reachable only through the old one (a child of
  // it): take its reference and store it before the old value goes.
  yxset* old = node->value;
  yxset_addref(value);
  node->value = value;
  yxset_release(old);
  return 1;
}

yxset* yxset_get_attr(const yxset* set, const YxAtom* attr) {
  yxset_node* node = find_node(set, attr);
  return node ? node->value : nullptr;
}

// Counts down while walking: n = 2 passes two nodes and returns the value of the third. Past the
// end the result is none.
yxset* yxset_nth_value(const yxset* set, int n) {
  if (n < 0) return nullptr;
  for (yxset_node* node = first_node(set); node; node = node->next) {
    if (n-- == 0) return node->value;
  }
  return nullptr;
}

int yxset_num_attrs(const yxset* set) {
  return set->attrs ? set->attrs->count : 0;
}

const char* yxset_name(const yxset* set) {
  return yxatom_text_or_empty(&set->name);
}

yxset* yxset_find_member(const yxset* set, const char* text) {
  for (yxset_node* n = first_node(set); n; n = n->next) {
    if (yxatom_text_or_empty(&n->attr)[0] == '\0' && strcmp(yxset_name(n->value), text) == 0) return n->value;
  }
  return nullptr;
}

// The text belongs to the atom of the value found; replacing that value or renaming it can end its
// life.
const char* yxset_get_str(const yxset* set, const char* attr) {
  if (!attr) return yxset_name(set);
  yxset_node* node = find_node_text(set, attr);
  return node ? yxset_name(node->value) : "";
}

int yxset_set_str(yxset* set, const char* attr, const char* value) {
  // Without an attribute the set itself is renamed, and its attributes stay as they are.
  if (!attr) {
    YxAtom name;
    yxatom_from_str(&name, value);
    yxatom_assign(&set->name, &name);
    yxatom_release(&name);
    return 0;
  }
  yxset* v = yxset_new(value);
  if (!v) return -1;
  int rc = yxset_set_attr_val(set, attr, v);
  // On failure no node holds the new value; its count is 0, so this release destroys it.
  if (rc < 0) yxset_release(v);
  return rc;
}

int yxset_set_attr_val(yxset* set, const char* attr, yxset* value) {
  YxAtom atom;
  yxatom_from_str(&atom, attr);
  int rc = yxset_set_attr(set, &atom, value);
  yxatom_release(&atom);
  return rc;
}

yxset* yxset_get_attr_create(yxset* set, const char* attr, bool create) {
  yxset_node* node = find_node_text(set, attr);
  if (node) return node->value;
  if (!create) return nullptr;
  // A created value starts with an empty name, and the pointer returned is the stored object, so
  // the caller can fill it in place.
  yxset* v = yxset_new("");
  if (!v) return nullptr;
  if (yxset_set_attr_val(set, attr, v) < 0) {
    yxset_release(v);
    return nullptr;
  }
  return v;
}

yxset* yxset_set_typed(yxset* set, const char* attr, int type, const void* value) {
  if (!value) return nullptr;
  // Large enough for each number format: a 64-bit pointer takes 18 characters and the smallest
  // int64_t takes 20, each plus the terminator.
  char text[32];
  int rc;
  switch (type) {
    case YXSET_TYPE_PTR:
      // Hexadecimal digits of the pointer's width after one "0x".
      snprintf(text, sizeof text, "0x%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
               reinterpret_cast<uintptr_t>(value));
      rc = yxset_set_str(set, attr, text);
      break;
    case YXSET_TYPE_SET: {
      // Copying the whole tree keeps later changes to the source out of this set. A source that
      // contains itself yields no copy, and nothing is stored.
      yxset* copy = yxset_copy_locked(const_cast<yxset*>(static_cast<const yxset*>(value)), -1);
      if (!copy) return nullptr;
      rc = yxset_set_attr_val(set, attr, copy);
      if (rc < 0) yxset_release(copy);
      break;
    }
    case YXSET_TYPE_STR:
      rc = yxset_set_str(set, attr, static_cast<const char*>(value));
      break;
    case YXSET_TYPE_INT:
      snprintf(text, sizeof text, "%" PRId64, *static_cast<const int64_t*>(value));
      rc = yxset_set_str(set, attr, text);
      break;
    default:
      return nullptr;
  }
  // Both 0 (appended) and 1 (replaced) count as success.
  return rc < 0 ? nullptr : set;
}

yxset* yxset_set_int(yxset* set, const char* attr, int64_t value) {
  return yxset_set_typed(set, attr, YXSET_TYPE_INT, &value);
}

// On a result of 0, out is left untouched. Text that is not a number still gives 1: "12abc" stores
// 12 and "abc" stores 0.
int yxset_get_int(const yxset* set, const char* attr, int64_t* out) {
  const char* text;
  if (attr) {
    yxset_node* node = find_node_text(set, attr);
    if (!node) return 0;
    text = yxset_name(node->value);
  } else {
    text = yxset_name(set);
  }
  if (!*text) return 0;
  *out = strtoll(text, nullptr, 0);
  return 1;
}

// The iterator takes no reference to the set, so the set must outlive it. The filters are written
// as fresh null atoms, without releasing earlier content.
void yxset_iter_init(yxset_iter* it, const yxset* set) {
  it->next = first_node(set);
  it->current = nullptr;
  yxatom_from_str(&it->attr_filter, nullptr);
  yxatom_from_str(&it->inner_filter, nullptr);
}

void yxset_iter_init_filter(yxset_iter* it, const yxset* set, const YxAtom* attr, const YxAtom* inner) {
  yxset_iter_init(it, set);
  if (attr) yxatom_assign(&it->attr_filter, attr);
  if (inner) yxatom_assign(&it->inner_filter, inner);
}

yxset* yxset_iter_next(yxset_iter* it) {
  while (yxset_node* n = it->next) {
    // The successor is fixed before the value is returned, so an attribute appended after the last
    // node was returned is not visited.
    it->next = n->next;
    if (!yxatom_is_null(&it->attr_filter) && !yxatom_eq(&n->attr, &it->attr_filter)) continue;
    // The inner filter looks one level down: a value passes if it has an attribute of that name,
    // whatever that attribute holds.
    if (!yxatom_is_null(&it->inner_filter) && !find_node(n->value, &it->inner_filter)) continue;
    it->current = n;
    return n->value;
  }
  it->current = nullptr;
  return nullptr;
}

const char* yxset_iter_attr_name(const yxset_iter* it) {
  return it->current ? yxatom_text_or_empty(&it->current->attr) : nullptr;
}

const YxAtom* yxset_iter_attr_atom(const yxset_iter* it) {
  return it->current ? &it->current->attr : nullptr;
}

// Gives back the filter atoms' references; a filtered iteration that skips this call would keep
// their records interned.
void yxset_iter_destroy(yxset_iter* it) {
  yxatom_release(&it->attr_filter);
  yxatom_release(&it->inner_filter);
}
