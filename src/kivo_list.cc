// Bounded doubly linked list with two embedded sentinels. Nodes that leave
// the list are kept on a free stack, so a list that has reached its working
// size never allocates again.
#include "kivo_list.h"

#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_mem.h"

namespace ki = kivo::internal;

namespace {

// Keeps caller-supplied pointers in order, up to a fixed maximum, between a head and a tail node
// that live inside the List itself. Insertions go through link_before and single removals through
// unlink_node, which also repairs the cursors of running walks and puts the node on the free
// stack. Searches and traversals share walk, so their callbacks may change the list. The list owns
// its nodes but not the data they point to.
struct Node {
  void *data;
  Node *next;
  Node *prev;
};

// A walk in progress: the node it visits next. Unlinking that node from a
// callback moves the cursor on, so the walk never follows a released node.
struct Cursor {
  Node *next;
  // Links nested walks, innermost first. Cursors sit on the stack of their walk call.
  Cursor *outer;
};

struct List {
  kivo_handle_header_t header;
  Node head;
  Node tail;
  // Spare nodes, chained through next; they don't count towards count or max_size.
  Node *free_items;
  uint32_t count;
  uint32_t max_size;
  Cursor *cursors;
};

void release_node(List *l, Node *node) {
  node->data = nullptr;
  node->prev = nullptr;
  // This overwrites the node's link in the list, so callers read next before releasing.
  node->next = l->free_items;
  l->free_items = node;
}

void unlink_node(List *l, Node *node) {
  // Runs before the node is released, while its next still leads on. If a callback on A removes B
  // from A, B, C, the cursor moves from B to C. Nested walks may wait at the same node, so each
  // cursor is checked.
  for (Cursor *c = l->cursors; c; c = c->outer)
    if (c->next == node) c->next = node->next;
  // The sentinels give every item two neighbours, so the first and last need no special case.
  node->prev->next = node->next;
  node->next->prev = node->prev;
  l->count--;
  release_node(l, node);
}

// Links a recycled or new node holding `data` before `before`.
bool link_before(List *l, Node *before, void *data) {
  // The limit is tested before a node is taken, so a refused insertion changes nothing.
  RVOF(l->count < l->max_size, false);
  Node *item = l->free_items;
  if (item) {
    l->free_items = item->next;
  } else {
    item = static_cast<Node *>(kivo_mem_alloc(sizeof(Node)));
  }
  RVON(item, false);
  item->data = data;
  item->next = before;
  // before->prev must be read here and in the next step, ahead of its overwrite. In an empty list
  // before is the tail and its prev is the head.
  item->prev = before->prev;
  before->prev->next = item;
  before->prev = item;
  l->count++;
  return true;
}

// Calls `visit(node)` front to back until it returns true; that node is the
// result (null when none). The callback may unlink any node.
template <typename Visit>
Node *walk(List *l, Visit visit) {
  Cursor cursor{l->head.next, l->cursors};
  l->cursors = &cursor;
  Node *found = nullptr;
  while (cursor.next != &l->tail) {
    Node *node = cursor.next;
    // Moving on before the visit lets the callback unlink the current node. An item appended
    // during the visit is reached later, unless the cursor already stands at the tail.
    cursor.next = node->next;
    if (visit(node)) {
      found = node;
      break;
    }
  }
  // The cursor dies with this call, so it must leave the chain before returning.
  l->cursors = cursor.outer;
  return found;
}

void *pop(List *l, Node *node) {
  // In an empty list the node passed in is a sentinel, which must never reach the free stack.
  RVOF(l->count > 0, NULL);
  RVOF(l->head.next != &l->tail, NULL);
  // Saved first, because unlinking clears the node's data.
  void *data = node->data;
  unlink_node(l, node);
  return data;
}

void free_chain(Node *node, Node *end) {
  while (node && node != end) {
    // Read before the node is freed. The end node itself is not freed: for the live chain it is
    // the tail, part of the List block.
    Node *next = node->next;
    kivo_mem_free(node);
    node = next;
  }
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_LIST, kivo_list_destroy);
KIVO_TRACE_ONLY_MODULE(list)

extern "C" {

kivo_handle_t kivo_list_create(uint32_t max_size) {
  RVOF(max_size > 0, KIVO_INVALID_HANDLE);
  List *list = ki::handle_new<List>(KIVO_HANDLE_TYPE_LIST);
  RVON(list, KIVO_INVALID_HANDLE);
  list->head.next = &list->tail;
  list->tail.prev = &list->head;
  list->max_size = max_size;
  return list;
}

void kivo_list_destroy(kivo_handle_t list) {
  if (list == nullptr) return;
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST);
  // Leftover items only cause a warning; their nodes are freed, the data they point to is not.
  if (l->count != 0) KIVO_WARN("list[%p] is not empty! count = %d", list, (int)l->count);
  free_chain(l->head.next, &l->tail);
  free_chain(l->free_items, nullptr);
  ki::handle_delete(l);
}

uint32_t kivo_list_size(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, 0);
  return l->count;
}

uint32_t kivo_list_max_size(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, 0);
  return l->max_size;
}

bool kivo_list_is_full(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, false);
  return l->count == l->max_size;
}

bool kivo_list_full(kivo_handle_t list) { return kivo_list_is_full(list); }

bool kivo_list_is_empty(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, true);
  return l->count == 0;
}

bool kivo_list_empty(kivo_handle_t list) { return kivo_list_is_empty(list); }

void *kivo_list_front(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  // A null result can mean an empty list or a stored null pointer.
  return l->count ? l->head.next->data : nullptr;
}

void *kivo_list_back(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  return l->count ? l->tail.prev->data : nullptr;
}

bool kivo_list_push_front(kivo_handle_t list, void *item) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, false);
  return link_before(l, l->head.next, item);
}

bool kivo_list_push_back(kivo_handle_t list, void *item) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, false);
  return link_before(l, &l->tail, item);
}

void *kivo_list_pop_front(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  return pop(l, l->head.next);
}

void *kivo_list_pop_back(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  return pop(l, l->tail.prev);
}

bool kivo_list_insert(kivo_handle_t list, uint32_t index, void *item) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, false);
  Node *at = l->head.next;
  // An index past the end appends: with 3 items, index 10 stops at the tail and the item becomes
  // the fourth.
  for (uint32_t i = 0; i < index && at != &l->tail; i++) at = at->next;
  return link_before(l, at, item);
}

void *kivo_list_get_at(kivo_handle_t list, uint32_t index) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  RVOF(l->count > 0, NULL);
  // Keeps the loop below from reaching the tail, so it needs no end test.
  RVOF(index < l->count, NULL);
  Node *at = l->head.next;
  for (uint32_t i = 0; i < index; i++) at = at->next;
  return at->data;
}

void *kivo_list_find_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1, void *arg2) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  if (!pred) return nullptr;
  Node *found = walk(l, [&](Node *n) { return pred(n->data, arg1, arg2); });
  return found ? found->data : nullptr;
}

void *kivo_list_remove_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1, void *arg2) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  if (!pred) return nullptr;
  Node *found = walk(l, [&](Node *n) { return pred(n->data, arg1, arg2); });
  if (!found) return nullptr;
  // Only the first match is removed, and its data is copied out before unlinking clears it.
  void *data = found->data;
  unlink_node(l, found);
  return data;
}

void *kivo_list_remove(kivo_handle_t list, void *item) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  // Compares pointers, not contents. If the same pointer was added twice, the one nearer the front
  // goes and the other stays.
  Node *found = walk(l, [&](Node *n) { return n->data == item; });
  if (!found) return nullptr;
  unlink_node(l, found);
  return item;
}

bool kivo_list_contain(kivo_handle_t list, void *item) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, false);
  // Null is never reported as contained, even if a null item was pushed.
  if (!item) return false;
  Node *found = walk(l, [&](Node *n) { return n->data == item; });
  return found != nullptr;
}

void kivo_list_traverse(kivo_handle_t list, kivo_list_traverse_fn_t fn, void *arg1, void *arg2) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST);
  if (!fn) return;
  walk(l, [&](Node *n) {
    fn(n->data, arg1, arg2);
    // Returning false keeps walk going to the end.
    return false;
  });
}

void kivo_list_clear(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST);
  Node *node = l->head.next;
  while (node != &l->tail) {
    // Taken before release_node turns next into a free stack link.
    Node *next = node->next;
    release_node(l, node);
    l->count--;
    node = next;
  }
  l->head.next = &l->tail;
  l->tail.prev = &l->head;
  // Ends every walk in progress; otherwise its cursor would follow nodes that are now on the free
  // stack.
  for (Cursor *c = l->cursors; c; c = c->outer) c->next = &l->tail;
}

void **kivo_list_to_array(kivo_handle_t list) {
  KIVO_HANDLE_CHECK(List, l, list, KIVO_HANDLE_TYPE_LIST, nullptr);
  if (l->count == 0) return nullptr;
  // A snapshot in a block of its own, which later list changes don't touch. It holds count
  // pointers and no end marker, so the caller needs the size as well.
  void **array = static_cast<void **>(kivo_mem_alloc(sizeof(void *) * l->count));
  if (!array) return nullptr;
  uint32_t i = 0;
  for (Node *n = l->head.next; n != &l->tail; n = n->next) array[i++] = n->data;
  return array;
}

}  // extern "C"
