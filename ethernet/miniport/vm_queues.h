// Virtual machine queues: allocation, start, parameters, freeing, their receive path and moderation.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

// Record sizes of the queue OIDs.
constexpr ULONG VMQ_PARAMETERS_MINIMUM = 52;             // through LookaheadSize
constexpr ULONG VMQ_PARAMETERS_REVISION_1_SIZE = 1084;   // through QueueName
constexpr ULONG VMQ_COMPLETE_ARRAY_HEADER = 16;
constexpr ULONG VMQ_COMPLETE_ELEMENT_SIZE = 16;

// The queue of an id (1-16), or null.
VmQueue* vmq_queue_of(AdapterContext* ctx, ULONG queue_id);
// A queue in the table that was started and is not being freed (the interrupt routines and DPCs serve only these).
bool vmq_queue_started(const VmQueue* queue);

// NDIS_RECEIVE_QUEUE_PARAMETERS of `length` bytes (at least VMQ_PARAMETERS_MINIMUM); the id is checked by the caller.
NDIS_STATUS vmq_queue_allocate(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
NDIS_STATUS vmq_queue_reallocate(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
// NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY; each element's CompletionStatus is written back.
NDIS_STATUS vmq_allocation_complete(AdapterContext* ctx, UCHAR* array, ULONG length);
NDIS_STATUS vmq_queue_start(VmQueue* queue);
// Runs with the adapter lock held; releases it while it waits for the queue's receives.
NDIS_STATUS vmq_queue_parameters_set(AdapterContext* ctx, const UCHAR* parameters, ULONG length);
// Runs at PASSIVE_LEVEL.
NDIS_STATUS vmq_queue_free(VmQueue* queue);
// OID_RECEIVE_FILTER_FREE_QUEUE: below DISPATCH_LEVEL the queue is freed at once; at DISPATCH_LEVEL the request
// pends (NDIS_STATUS_PENDING) and, once it is parked, vmq_queue_free_start hands it to a PASSIVE work item that
// frees the queue and completes it. Takes the adapter lock.
NDIS_STATUS vmq_queue_free_request(AdapterContext* ctx, VmQueue* queue);
// Called with the adapter lock held and the request parked.
void vmq_queue_free_start(AdapterContext* ctx);
// Halt, pause and a reset's stop: waits until a pended free has completed its request. Runs at PASSIVE_LEVEL; takes
// the adapter lock.
void vmq_queue_free_wait(AdapterContext* ctx);
// A pended free is queued or running on its work item. Runs at or below DISPATCH_LEVEL; takes the adapter lock.
bool vmq_queue_free_under_way(AdapterContext* ctx);
void vmq_queue_release_memory(VmQueue* queue);
// At release: the resources of every queue still in the table (the chip is stopped; NDIS holds no lists).
void vmq_queues_release(AdapterContext* ctx);

// Receive path of one queue (runs at DISPATCH_LEVEL).
void vmq_rx_process(VmQueue* queue, BOOLEAN stop_mode);
NDIS_STATUS vmq_rx_indicate_account(VmQueue* queue, NET_BUFFER_LIST* lists, ULONG count);
// Posts the queue's free buffers; takes the queue's lock.
void vmq_return_buffers(VmQueue* queue);
// A list NDIS gave back: true when it belonged to a queue (it is then on that queue's free list).
bool vmq_return_nbl(AdapterContext* ctx, NET_BUFFER_LIST* nbl);
NDIS_STATUS vmq_rings_reclaim(AdapterContext* ctx);
// True while NDIS holds lists of a started queue (a pause waits for them).
bool vmq_receives_held(AdapterContext* ctx);

// Interrupt moderation of one queue: profile 0 off, 1 normal, 2 alternate.
void vmq_queue_moderation(VmQueue* queue, ULONG profile);

// The interrupt path: the queue vectors a message's processor serves (bit v), and one vector's DPC work.
ULONG vmq_message_vectors(AdapterContext* ctx, ULONG message_id);
// Runs at DISPATCH_LEVEL: the work of queue vector v; false when the vector is not to be re-enabled (no queue, or
// the queue is being freed).
bool vmq_vector_dpc(AdapterContext* ctx, ULONG vector, NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle);
