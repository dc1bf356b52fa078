// Set objects: a named object with an ordered list of (attribute, value)
// pairs in which every value is itself a set. Scalars are sets without
// attributes named by their text; list members are attributes with the empty
// name. Sets are reference counted and come from the pool allocator; names are
// atoms. The text form is in yxset_io.h.
//
// Counting: a new set has count 0; a value stored in a node holds one
// reference; a set whose count drops to 0 or below is destroyed (its values
// released). Release calls ignore the pointer values 0 to 9, which callers use
// as markers for "no object".
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/data/yxatom.h"

struct yxset;

struct yxset_node {
  yxset_node* next;
  YxAtom attr;
  yxset* value;
};

struct yxset_attrs {
  yxset_node* first;
  yxset_node* last;
  int count;
};

struct yxset {
  YxAtom name;
  yxset_attrs* attrs;  // none until the first attribute
  int refcount;
};

// One (attribute, value) pair handed to yxset_init.
struct yxset_pair {
  YxAtom attr;
  yxset* value;
};

// Value types of yxset_set_typed.
enum {
  YXSET_TYPE_PTR = 16,  // value is the pointer itself, stored as "0x" and hex digits
  YXSET_TYPE_SET = 32,  // value is a yxset*, stored as a deep copy
  YXSET_TYPE_STR = 48,  // value is a const char*, stored as that text
  YXSET_TYPE_INT = 64,  // value points at an int64_t, stored as decimal text
};

// The set library's global lock: recursive for its owner thread. The first
// acquisition takes the atom lock and then the allocator lock; the last
// release gives up both. Destruction, deep copies, parsing and printing run
// under it. Both return 0, or -1 (lock failure; an unlock by a non-owner).
int yxset_global_lock();
int yxset_global_unlock();

// Construction and lifetime.
yxset* yxset_new(const char* name);
// Sets the name and appends one node per pair; the pairs' atoms and values
// pass to the set (the caller's atom references are consumed).
void yxset_init(yxset* set, const YxAtom* name, yxset_pair* pairs, int count);
void yxset_addref(yxset* set);  // count +1, not beyond 0x7FFFFFF6
void yxset_release(yxset* set);
void yxset_free(yxset* set);  // the same as yxset_release
void yxset_release_nolock(yxset* set);  // for callers that hold the global lock

// Copies: the same name and, for each attribute, a copy of its value to
// depth - 1 levels; depth 0 shares the values, a negative depth copies the
// whole tree. yxset_copy_ex takes `new_name` unless it is the null atom (or
// none); with `share`, a sub-object met several times is copied once and the
// copy shared. Results have count 0. A whole-tree copy of a set that
// contains itself (a cycle) is refused: none.
yxset* yxset_copy(yxset* set, int depth);
yxset* yxset_copy_locked(yxset* set, int depth);
yxset* yxset_copy_ex(yxset* set, int depth, const YxAtom* new_name, bool share);

// Attributes by atom.
int yxset_add_attr(yxset* set, const YxAtom* attr, yxset* value);  // 0, -1 when value is none
// 0 appended, 1 the first node of that name now holds value, -1 value none.
int yxset_set_attr(yxset* set, const YxAtom* attr, yxset* value);
yxset* yxset_get_attr(const yxset* set, const YxAtom* attr);
yxset* yxset_nth_value(const yxset* set, int n);  // from 0
int yxset_num_attrs(const yxset* set);
const char* yxset_name(const yxset* set);
// The first list member (empty attribute name) whose own name is text.
yxset* yxset_find_member(const yxset* set, const char* text);

// Typed access by text; attr none means the set itself.
const char* yxset_get_str(const yxset* set, const char* attr);  // "" when missing
int yxset_set_str(yxset* set, const char* attr, const char* value);
int yxset_set_attr_val(yxset* set, const char* attr, yxset* value);
yxset* yxset_get_attr_create(yxset* set, const char* attr, bool create);
// Returns set, or none for an unknown type or a missing (null) value.
yxset* yxset_set_typed(yxset* set, const char* attr, int type, const void* value);
yxset* yxset_set_int(yxset* set, const char* attr, int64_t value);
// 1 when the text is non-empty (converted with strtoll base 0: 0x hexadecimal,
// leading 0 octal); 0 when the attribute is missing or its text empty.
int yxset_get_int(const yxset* set, const char* attr, int64_t* out);

// Iteration over the attribute values in order. With a filter, only values
// whose attribute is `attr` and which have an attribute `inner` (a null atom
// or none: no filter at that place).
struct yxset_iter {
  yxset_node* next;
  yxset_node* current;
  YxAtom attr_filter;
  YxAtom inner_filter;
};
void yxset_iter_init(yxset_iter* it, const yxset* set);
void yxset_iter_init_filter(yxset_iter* it, const yxset* set, const YxAtom* attr, const YxAtom* inner);
yxset* yxset_iter_next(yxset_iter* it);  // none at the end
const char* yxset_iter_attr_name(const yxset_iter* it);  // of the value last returned
const YxAtom* yxset_iter_attr_atom(const yxset_iter* it);
void yxset_iter_destroy(yxset_iter* it);

// Raw storage of set objects (pool allocator).
void* yxset_op_new(size_t size);
void yxset_op_delete(void* p);
