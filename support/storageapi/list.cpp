// WSIList: a singly linked list that keeps its tail and length, so append and length are O(1).
#include <new>

#include "allocation.h"
#include "storageapi.h"

using kavel::storageapi::callerAllocationFails;

struct WSIListNode {
    void *element;
    WSIListNode *next;
};

struct WSIList {
    WSIListNode *head;
    WSIListNode *tail;
    size_t length;
};

extern "C" {

WSIList *WSIList_new(void) {
    if (callerAllocationFails()) return nullptr;
    return new (std::nothrow) WSIList{nullptr, nullptr, 0};
}

int WSIList_append(WSIList *list, void *element) {
    if (!list || callerAllocationFails()) return 0;
    WSIListNode *node = new (std::nothrow) WSIListNode{element, nullptr};
    if (!node) return 0;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->length;
    return 1;
}

WSIListNode *WSIList_getFirst(const WSIList *list) { return list ? list->head : nullptr; }

WSIListNode *WSIList_getNext(const WSIListNode *node) { return node ? node->next : nullptr; }

void *WSIList_getElement(const WSIListNode *node) { return node ? node->element : nullptr; }

void *WSIList_getFirstElement(const WSIList *list, WSIElementMatch match, const void *key) {
    for (WSIListNode *node = WSIList_getFirst(list); node; node = node->next)
        if (!match || match(node->element, key)) return node->element;
    return nullptr;
}

size_t WSIList_getLength(const WSIList *list) { return list ? list->length : 0; }

int WSIList_isEmpty(const WSIList *list) { return WSIList_getLength(list) == 0; }

void WSIList_free(WSIList *list, WSIElementFree freeElement) {
    if (!list) return;
    WSIListNode *node = list->head;
    while (node) {
        WSIListNode *next = node->next;
        if (freeElement) freeElement(node->element);
        delete node;
        node = next;
    }
    delete list;
}

}  // extern "C"
