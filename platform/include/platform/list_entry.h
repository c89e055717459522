// Doubly linked list entries; every insert and remove checks its neighbours' links and reports corruption.
#pragma once

#include "platform/types.h"

extern "C" {

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};

// Reports a corrupted list to the machine (fails the running test) and stops the caller's operation.
void NTAPI RtlFailFast_ListCorruption(const char* operation);

extern "C++" {  // the kit's macros: no exported names
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// Unlinks entry only after both neighbours are seen to point back at it. It returns true when the
// list is now empty, because next == prev happens only when both are the head. For example,
// removing the sole entry of a one-entry list leaves head->Flink == head. On corruption it reports
// the fault, changes no links and returns false. The entry's own Flink and Blink are never
// cleared.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* prev = entry->Blink;
    if (next == nullptr || prev == nullptr || next->Blink != entry || prev->Flink != entry) {
        RtlFailFast_ListCorruption("RemoveEntryList");
        return false;
    }
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

// On an empty list, entry and next are both the head and every check passes, so head comes back
// unchanged. Head is also returned after a corruption report. Callers must test IsListEmpty first
// or compare the result with head.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    LIST_ENTRY* entry = head->Flink;
    LIST_ENTRY* next = entry != nullptr ? entry->Flink : nullptr;
    if (next == nullptr || entry->Blink != head || next->Blink != entry) {
        RtlFailFast_ListCorruption("RemoveHeadList");
        return head;
    }
    head->Flink = next;
    next->Blink = head;
    return entry;
}

// Mirror of RemoveHeadList working from Blink: an empty list or a corrupted one both yield head
// itself rather than an entry.
inline LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
    LIST_ENTRY* entry = head->Blink;
    LIST_ENTRY* prev = entry != nullptr ? entry->Blink : nullptr;
    if (prev == nullptr || entry->Flink != head || prev->Flink != entry) {
        RtlFailFast_ListCorruption("RemoveTailList");
        return head;
    }
    head->Blink = prev;
    prev->Flink = head;
    return entry;
}

// Checks only the current tail's forward link, then overwrites entry's links. Inserting an entry
// that is still on another list therefore leaves that list pointing at a node that no longer
// points back.
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* prev = head->Blink;
    if (prev == nullptr || prev->Flink != head) {
        RtlFailFast_ListCorruption("InsertTailList");
        return;
    }
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* next = head->Flink;
    if (next == nullptr || next->Blink != head) {
        RtlFailFast_ListCorruption("InsertHeadList");
        return;
    }
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}

// Unchecked push onto the front of a singly linked list. PopEntryList undoes it and returns null
// once head->Next is null.
inline void PushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* entry) {
    entry->Next = head->Next;
    head->Next = entry;
}

inline SINGLE_LIST_ENTRY* PopEntryList(SINGLE_LIST_ENTRY* head) {
    SINGLE_LIST_ENTRY* first = head->Next;
    if (first != nullptr) head->Next = first->Next;
    return first;
}
}  // extern "C++"

}  // extern "C"
