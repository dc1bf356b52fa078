/*
 * Implements a doubly linked list of element pointers. The list head holds only the link to the
 * first node, while the last node, the count and the callbacks live in a separate shared block.
 * Insertions go through link_before and removals through unlink, which keep links, last and count
 * in step; list_destroy frees the whole chain directly. Without a compare callback, elements are
 * matched and ordered by pointer value.
 */
#include "foundation/data/dlist.h"

#include <cstdlib>

namespace {

// Three-way result of key against element: 1 equal, -1 key less, 0 key
// greater; the pointer values without a callback.
int compare(const dlist *list, const void *key, const void *element) {
  if (list->shared->compare)
    return list->shared->compare(key, element);
  if (key == element)
    return 1;
  return key < element ? -1 : 0;
}

// Only a callback result of exactly 1 counts as a match, so a callback that returns 0 for equal,
// as strcmp does, would not work here.
bool matches(const dlist *list, const void *key, const void *element) {
  if (list->shared->compare)
    return list->shared->compare(key, element) == 1;
  return key == element;
}

dlist_node *node_new(void *element) {
  dlist_node *node = static_cast<dlist_node *>(calloc(1, sizeof(dlist_node)));
  if (node)
    node->element = element;
  return node;
}

// Links `node` in before `before`, or at the end when before is none.
void link_before(dlist *list, dlist_node *node, dlist_node *before) {
  dlist_shared *sh = list->shared;
  node->next = before;
  if (before) {
    node->prev = before->prev;
    before->prev = node;
  } else {
    node->prev = sh->last;
    sh->last = node;
  }
  (node->prev ? static_cast<dlist_link *>(node->prev) : list)->next = node;
  sh->count++;
}

// Frees neither node nor element, and leaves the node's own links as they were; the caller still
// has to dispose of it.
void unlink(dlist *list, dlist_node *node) {
  dlist_shared *sh = list->shared;
  (node->prev ? static_cast<dlist_link *>(node->prev) : list)->next = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    sh->last = node->prev;
  sh->count--;
}

void destroy_element(const dlist *list, void *element) {
  if (list->shared->destructor)
    list->shared->destructor(element);
}

}  // namespace

dlist *list_create(list_free_fn destructor) {
  // Zeroed memory already describes an empty list without callbacks.
  dlist *list = static_cast<dlist *>(calloc(1, sizeof(dlist)));
  if (!list)
    return nullptr;
  list->shared = static_cast<dlist_shared *>(calloc(1, sizeof(dlist_shared)));
  if (!list->shared) {
    free(list);
    return nullptr;
  }
  list->shared->destructor = destructor;
  return list;
}

dlist *list_new(void) { return list_create(nullptr); }

// Elements already linked are not sorted again, so for a sorted list the callback belongs before
// the first insertion.
void list_set_compare(dlist *list, list_cmp_fn cmp) {
  if (list)
    list->shared->compare = cmp;
}

dlist *list_insert(dlist *list, void *element, int at_front) {
  dlist *created = nullptr;
  if (!list && !(list = created = list_new()))
    return nullptr;
  dlist_node *node = node_new(element);
  if (!node) {
    // Only a list made by this call is destroyed. An existing one stays intact although null is
    // returned, so callers should keep their old pointer until they have seen the result.
    list_destroy(created);
    return nullptr;
  }
  link_before(list, node, at_front ? list->next : nullptr);
  return list;
}

dlist *list_push_front(dlist *list, void *element) { return list_insert(list, element, 1); }

dlist *list_push_back(dlist *list, void *element) { return list_insert(list, element, 0); }

// The destructor is not run: the element passes to the caller, even when no place to store it is
// given.
int list_pop(dlist *list, void **element, int from_front) {
  if (!list || list->shared->count == 0)
    return 0;
  dlist_node *node = from_front ? list->next : list->shared->last;
  unlink(list, node);
  if (element)
    *element = node->element;
  free(node);
  return 1;
}

int list_pop_front(dlist *list, void **element) { return list_pop(list, element, 1); }

// Null can mean an empty list or a stored null pointer; list_pop_front tells the two apart.
void *list_pop_front_data(dlist *list) {
  void *element = nullptr;
  list_pop(list, &element, 1);
  return element;
}

// The node must belong to this list, which is not checked. Its element goes to the destructor, if
// there is one.
int list_remove_node(dlist *list, dlist_node *node) {
  if (!list || !node)
    return -1;
  unlink(list, node);
  destroy_element(list, node->element);
  free(node);
  return 0;
}

int list_remove_match(dlist *list, const void *key, int first_only) {
  if (!list)
    return -1;
  int removed = 0;
  for (dlist_node *node = list->next, *next; node; node = next) {
    // The successor is read first because the node may be freed below. When several matches are
    // removed, key must not point into an element the destructor frees, as later comparisons still
    // use it.
    next = node->next;
    if (!matches(list, key, node->element))
      continue;
    list_remove_node(list, node);
    removed++;
    if (first_only)
      break;
  }
  return removed ? 0 : -1;
}

int list_remove(dlist *list, const void *key) { return list_remove_match(list, key, 1); }

void list_destroy(dlist *list) {
  if (!list)
    return;
  // The shared block goes last, since destroy_element needs its destructor for each element.
  for (dlist_node *node = list->next, *next; node; node = next) {
    next = node->next;
    destroy_element(list, node->element);
    free(node);
  }
  free(list->shared);
  free(list);
}

int list_count(const dlist *list) { return list ? list->shared->count : 0; }

dlist_node *list_next(const dlist_link *list_or_node) { return list_or_node ? list_or_node->next : nullptr; }

void *list_data(const dlist_node *node) { return node ? node->element : nullptr; }

// Counts from 1: n = 1 gives the first node and n = 3 takes two steps. Past the end the result is
// null.
dlist_node *list_nth(const dlist *list, int n) {
  if (!list || n < 1)
    return nullptr;
  dlist_node *node = list->next;
  while (node && --n > 0)
    node = node->next;
  return node;
}

// A null node starts at the front, so a loop can feed each result back in. At the end the element
// slot is left untouched.
dlist_node *list_next_data(const dlist *list, const dlist_node *node, void **element) {
  dlist_node *next = node ? node->next : (list ? list->next : nullptr);
  if (next && element)
    *element = next->element;
  return next;
}

// The search begins behind start, so passing the previous hit finds the next match.
dlist_node *list_find(const dlist *list, const dlist_node *start, const void *key, void **element) {
  if (!list)
    return nullptr;
  for (dlist_node *node = start ? start->next : list->next; node; node = node->next) {
    if (matches(list, key, node->element)) {
      if (element)
        *element = node->element;
      return node;
    }
  }
  return nullptr;
}

dlist *list_insert_sorted_ex(dlist *list, void *element, int ascending, int unique) {
  if (!list && !(list = list_new()))
    return nullptr;
  dlist_node *at = list->next;
  int result = 0;
  // This is the compare result that means the place is further on. Ascending, adding 5 to 3, 5, 8
  // passes 3 and stops at the equal 5; descending, adding 4 to 8, 5, 3 passes 8 and 5 and links in
  // before 3.
  const int go_on = ascending ? 0 : -1;
  for (; at; at = at->next) {
    result = compare(list, element, at->element);
    if (result != go_on)
      break;
  }
  // The element is not stored in this case and still belongs to the caller; the returned list does
  // not show it.
  if (at && unique && result == 1)
    return list;
  if (dlist_node *node = node_new(element))
    link_before(list, node, at);
  return list;
}

// Duplicates are kept, and a new element lands ahead of those equal to it.
dlist *list_insert_sorted(dlist *list, void *element) { return list_insert_sorted_ex(list, element, 1, 0); }
