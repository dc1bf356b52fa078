// dlist: a doubly linked list of pointer-sized elements, with an optional
// element destructor and an optional three-way compare callback; used as a
// queue, a stack, a sorted list and a set. No lock: a list belongs to one
// thread or to its owner's lock.
//
// The compare callback (key, element) gives 1 when equal, -1 when the key is
// less, 0 when the key is greater. Without one, the pointer values compare.
// A list and a node both start with their next link, so list_next() of a list
// is its first node and of a node its successor.
#pragma once

typedef void (*list_free_fn)(void *element);
typedef int (*list_cmp_fn)(const void *key, const void *element);

struct dlist_node;

struct dlist_link {
  dlist_node *next;
};

struct dlist_shared {
  int count;
  dlist_node *last;
  list_free_fn destructor;
  list_cmp_fn compare;
};

struct dlist : dlist_link {
  dlist_shared *shared;
};

struct dlist_node : dlist_link {
  dlist_node *prev;
  void *element;
};

dlist *list_create(list_free_fn destructor);
dlist *list_new(void);
void list_set_compare(dlist *list, list_cmp_fn compare);

// The list (created when none was given), none when no node could be made.
dlist *list_insert(dlist *list, void *element, int at_front);
dlist *list_push_front(dlist *list, void *element);
dlist *list_push_back(dlist *list, void *element);

// 1 with the element handed out (no destructor runs), 0 when empty.
int list_pop(dlist *list, void **element, int from_front);
int list_pop_front(dlist *list, void **element);
void *list_pop_front_data(dlist *list);

// 0, or -1 for a none list or node: unlinks the node, runs the destructor on
// its element and frees it.
int list_remove_node(dlist *list, dlist_node *node);
// 0 when at least one node was removed (every equal one, or the first only),
// else -1; the destructor runs on each removed element.
int list_remove_match(dlist *list, const void *key, int first_only);
int list_remove(dlist *list, const void *key);

// The destructor on every element, then the list is freed. None is allowed.
void list_destroy(dlist *list);
int list_count(const dlist *list);

dlist_node *list_next(const dlist_link *list_or_node);
void *list_data(const dlist_node *node);
// The n-th node counting from 1, none beyond the count.
dlist_node *list_nth(const dlist *list, int n);
// The node after `node` (the first when none), with its element.
dlist_node *list_next_data(const dlist *list, const dlist_node *node, void **element);
// The first node after `start` (from the first when none) whose element
// compares equal to key, with its element; none when there is none.
dlist_node *list_find(const dlist *list, const dlist_node *start, const void *key, void **element);

// Inserts before the first node the new element does not sort after (so
// before existing equal ones); with `unique`, an equal element present leaves
// the list unchanged. The list is created when none was given.
dlist *list_insert_sorted_ex(dlist *list, void *element, int ascending, int unique);
dlist *list_insert_sorted(dlist *list, void *element);
