// pavo_fsm: the table-driven state machine (guarded action rows, entry and exit rows) the OS layer builds its sequences on.
#pragma once

#include "core/cora_status.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_fsm;

constexpr ULONG PAVO_FSM_MAX_NUM_STATES = 20;
constexpr ULONG PAVO_FSM_MAX_NUM_EVENTS = 60;
constexpr ULONG PAVO_FSM_MAX_ACTION_ENTRIES = 100;
constexpr ULONG PAVO_FSM_MAX_ENTRY_EXIT_ENTRIES = 20;
constexpr UCHAR PAVO_FSM_END = 255;  // terminator rows, and "no child start event"
constexpr ULONG PAVO_FSM_MAGIC = 0xBEEFCAFE;
constexpr ULONG PAVO_FSM_QUEUE_SIZE = 8;  // events waiting while one runs

// A guard passes when it returns 0; an action's CORA_STATUS_SUCCESS moves the machine.
using pavo_fsm_guard_fn = cora_status (*)(pavo_fsm* pfsm, cora_status event_cstatus);
using pavo_fsm_action_fn = cora_status (*)(pavo_fsm* pfsm, cora_status event_cstatus, PVOID arg1, PVOID arg2);
using pavo_fsm_entry_exit_fn = cora_status (*)(pavo_fsm* pfsm, cora_status cstatus);

struct pavo_fsm_action_entry {
    UCHAR state;
    UCHAR event;
    UCHAR next_state;
    pavo_fsm_guard_fn guard;
    pavo_fsm_action_fn action;
};

struct pavo_fsm_entry_exit_entry {
    UCHAR state;
    pavo_fsm_entry_exit_fn entry;
    pavo_fsm_entry_exit_fn exit;
};

constexpr pavo_fsm_action_entry PAVO_FSM_ACTION_END = {PAVO_FSM_END, PAVO_FSM_END, PAVO_FSM_END, nullptr, nullptr};
constexpr pavo_fsm_entry_exit_entry PAVO_FSM_ENTRY_EXIT_END = {PAVO_FSM_END, nullptr, nullptr};

struct pavo_fsm_queued_event {
    UCHAR event;
    cora_status cstatus;
    PVOID arg1;
    PVOID arg2;
};

// Embedded by its owner in its own context record.
struct pavo_fsm {
    pavo_adapter* owner;
    PVOID context;
    ULONG magic;
    ULONG num_states;
    ULONG num_events;
    ULONG num_action_entries;
    pavo_fsm_action_entry* action_entries;
    ULONG num_entry_exit_entries;
    pavo_fsm_entry_exit_entry* entry_exit_entries;
    UCHAR current_state;  // written by the runner only; read whole from anywhere
    UCHAR child_start_event;
    // Events run one at a time to the end of their transition. One posted while another runs (from another
    // processor, or by the running action or entry itself) waits in the ring and the runner takes it next.
    KSPIN_LOCK queue_lock;
    UCHAR running;
    UCHAR queue_head;
    UCHAR queue_count;
    pavo_fsm_queued_event queue[PAVO_FSM_QUEUE_SIZE];

    // Runs the old state's exit (unless initial) and the new state's entry around the state change.
    static cora_status transition(pavo_fsm* pfsm, UCHAR new_state, cora_status cstatus, BOOLEAN initial);
    // An action that reports itself and returns the status it received.
    static cora_status default_action(pavo_fsm* pfsm, cora_status cstatus, PVOID arg1, PVOID arg2);
    // A guard that passes for a status that is neither success nor pending.
    static cora_status default_guard_is_error(pavo_fsm* pfsm, cora_status cstatus);
};

cora_status pavo_fsm_open(pavo_adapter* ppavo, pavo_fsm* pfsm, PVOID context, ULONG num_states, ULONG num_events,
                          const pavo_fsm_action_entry* paction_matrix, const pavo_fsm_entry_exit_entry* pentry_exit,
                          UCHAR child_start_event);
// Runs the event, and any posted meanwhile, unless another event is running: then it is queued for that runner
// and CORA_STATUS_PENDING returned (CORA_STATUS_BUSY when the ring is full). Takes queue_lock briefly; actions run
// without it, at the caller's IRQL.
cora_status pavo_fsm_event(pavo_fsm* pfsm, UCHAR event, cora_status event_cstatus, PVOID arg1, PVOID arg2,
                           UCHAR* pnew_state = nullptr);
cora_status pavo_fsm_close(pavo_fsm* pfsm);
cora_status pavo_fsm_get_state(pavo_fsm* pfsm, UCHAR* pcurrent_state);
cora_status pavo_fsm_get_context(pavo_fsm* pfsm, PVOID* ppcontext);
cora_status pavo_fsm_get_owner(pavo_fsm* pfsm, pavo_adapter** pppavo);
