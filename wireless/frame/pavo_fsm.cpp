// pavo_fsm: table validation at open, guarded event delivery, entry and exit functions around each transition.
#include "frame/pavo_fsm.h"

#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "platform/pool.h"

namespace {

// A terminator needs all five fields at their end values; a row with END in some fields but a
// function pointer is checked as an ordinary row instead.
bool pavo_fsm_is_action_end(const pavo_fsm_action_entry& row) {
    return row.state == PAVO_FSM_END && row.event == PAVO_FSM_END && row.next_state == PAVO_FSM_END &&
           row.guard == nullptr && row.action == nullptr;
}

bool pavo_fsm_is_entry_exit_end(const pavo_fsm_entry_exit_entry& row) {
    return row.state == PAVO_FSM_END && row.entry == nullptr && row.exit == nullptr;
}

// magic is set only after an open has filled the record, and it is cleared by close or a failed
// open, so every public call refuses a machine outside that window.
bool pavo_fsm_is_open(const pavo_fsm* pfsm) { return pfsm->magic == PAVO_FSM_MAGIC; }

// Every public entry point uses this for a machine that is not open; the status is
// CORA_STATUS_EXISTS, not CORA_STATUS_INVAL.
cora_status pavo_fsm_refuse_not_open(pavo_fsm* pfsm) {
    PAVO_LOG_E("[%p] FSM is not opened! Returning cstatus= %s\n", static_cast<void*>(pfsm),
               pavo_cora_status_name(CORA_STATUS_EXISTS));
    return CORA_STATUS_EXISTS;
}

// Linear search that returns the first row for the state, so a later duplicate row for the same
// state is never used. With no table the count is 0 and the result is always null.
const pavo_fsm_entry_exit_entry* pavo_fsm_find_entry_exit(const pavo_fsm* pfsm, UCHAR state) {
    for (ULONG i = 0; i < pfsm->num_entry_exit_entries; ++i) {
        if (pfsm->entry_exit_entries[i].state == state) return &pfsm->entry_exit_entries[i];
    }
    return nullptr;
}

// Scans the action matrix; returns the number of rows before the terminator, or reports and returns false.
bool pavo_fsm_validate_actions(pavo_fsm* pfsm, ULONG num_states, ULONG num_events,
                               const pavo_fsm_action_entry* paction_matrix, ULONG* pnum_rows) {
    // pavo_fsm_open has already ensured both counts are at least 1, so these subtractions cannot
    // wrap.
    const ULONG last_state = num_states - 1;
    const ULONG last_event = num_events - 1;
    // Up to PAVO_FSM_MAX_ACTION_ENTRIES + 1 rows are read. A table of exactly 100 rows with its
    // terminator at index 100 is accepted; one whose terminator sits further on is rejected.
    for (ULONG i = 0; i <= PAVO_FSM_MAX_ACTION_ENTRIES; ++i) {
        const pavo_fsm_action_entry& row = paction_matrix[i];
        if (pavo_fsm_is_action_end(row)) {
            *pnum_rows = i;
            return true;
        }
        // END passes this check: with 5 states, a state of 7 fails but 255 does not. A row whose
        // state or event is END is accepted yet never matches, because delivered events stay below
        // num_events and the current state stays below num_states.
        if ((row.state != PAVO_FSM_END && row.state > last_state) ||
            (row.next_state != PAVO_FSM_END && row.next_state > last_state) ||
            (row.event != PAVO_FSM_END && row.event > last_event)) {
            PAVO_LOG_E("[%p] FSM action entry at index %d is invalid [state= %d event= %d next_state= %d] "
                       "[max_states= %d, max_events= %d] Returning cstatus= %s\n",
                       static_cast<void*>(pfsm), static_cast<int>(i), row.state, row.event, row.next_state,
                       static_cast<int>(num_states), static_cast<int>(num_events),
                       pavo_cora_status_name(CORA_STATUS_INVAL));
            return false;
        }
        // END is let through as the state or event a row matches, never as the state it leads to.
        if (row.next_state > last_state) {
            PAVO_LOG_E("[%p] FSM next state at [state=%d event=%d] is out of range for the defined states [ %d > %d]  "
                       "Returning cstatus= %s\n",
                       static_cast<void*>(pfsm), row.state, row.event, row.next_state, static_cast<int>(last_state),
                       pavo_cora_status_name(CORA_STATUS_INVAL));
            return false;
        }
    }
    PAVO_LOG_E("Failed to find end of action matrix marker in the Action Matrix.  Returning cstatus= %s\n",
               pavo_cora_status_name(CORA_STATUS_INVAL));
    return false;
}

// Unlike the action matrix, an entry/exit table holding only its terminator is refused; a caller
// with no entry or exit functions passes null instead.
bool pavo_fsm_validate_entry_exit(pavo_fsm* pfsm, ULONG num_states, const pavo_fsm_entry_exit_entry* pentry_exit,
                                  ULONG* pnum_rows) {
    const ULONG last_state = num_states - 1;
    if (pavo_fsm_is_entry_exit_end(pentry_exit[0])) {
        PAVO_LOG_E("[%p] FSM Entry / Exit input is invalid [num= %d, pentry_exit= %p].  Returning cstatus= %s\n",
                   static_cast<void*>(pfsm), 0, static_cast<const void*>(pentry_exit),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return false;
    }
    // Same bound as the action scan: at most 20 rows before a terminator at index 20.
    for (ULONG i = 0; i <= PAVO_FSM_MAX_ENTRY_EXIT_ENTRIES; ++i) {
        const pavo_fsm_entry_exit_entry& row = pentry_exit[i];
        if (pavo_fsm_is_entry_exit_end(row)) {
            *pnum_rows = i;
            return true;
        }
        // A row with state END is accepted but never found, because transition only looks up
        // states below num_states.
        if (row.state != PAVO_FSM_END && row.state > last_state) {
            PAVO_LOG_E("[%p] FSM entry/exit entry at index %d is invalid [state= %d] [max_states= %d] Returning "
                       "cstatus= %s\n",
                       static_cast<void*>(pfsm), static_cast<int>(i), row.state, static_cast<int>(num_states),
                       pavo_cora_status_name(CORA_STATUS_INVAL));
            return false;
        }
    }
    PAVO_LOG_E("Failed to find end of matrix marker in the entry/exit Matrix. Returning cstatus= %s\n",
               pavo_cora_status_name(CORA_STATUS_INVAL));
    return false;
}

}  // namespace

cora_status pavo_fsm_open(pavo_adapter* ppavo, pavo_fsm* pfsm, PVOID context, ULONG num_states, ULONG num_events,
                          const pavo_fsm_action_entry* paction_matrix, const pavo_fsm_entry_exit_entry* pentry_exit,
                          UCHAR child_start_event) {
    if (ppavo == nullptr || pfsm == nullptr || paction_matrix == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo && pfsm && paction_matrix");
        return CORA_STATUS_INVAL;
    }
    // Both counts must be nonzero so the last-index arithmetic in the validators stays in range.
    if (num_states == 0 || num_events == 0) {
        PAVO_LOG_E("[%p] Attempt to open an FSM with too few States= %d Events= %d or num_action_entries= %d.  "
                   "Returning cstatus= %s\n",
                   static_cast<void*>(pfsm), static_cast<int>(num_states), static_cast<int>(num_events), 0,
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (num_states > PAVO_FSM_MAX_NUM_STATES) {
        PAVO_LOG_E("[%p] Attempt to open an FSM with too many States [ %d ].  Only %d states supported.  Returning "
                   "cstatus= %s\n",
                   static_cast<void*>(pfsm), static_cast<int>(num_states), static_cast<int>(PAVO_FSM_MAX_NUM_STATES),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (num_events > PAVO_FSM_MAX_NUM_EVENTS) {
        PAVO_LOG_E("[%p] Attempt to open an FSM with too many Events [ %d ].  Only %d events supported.  Returning "
                   "cstatus= %s\n",
                   static_cast<void*>(pfsm), static_cast<int>(num_events), static_cast<int>(PAVO_FSM_MAX_NUM_EVENTS),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }

    ULONG num_action_entries = 0;
    if (!pavo_fsm_validate_actions(pfsm, num_states, num_events, paction_matrix, &num_action_entries)) {
        return CORA_STATUS_INVAL;
    }
    ULONG num_entry_exit_entries = 0;
    if (pentry_exit != nullptr && !pavo_fsm_validate_entry_exit(pfsm, num_states, pentry_exit, &num_entry_exit_entries)) {
        return CORA_STATUS_INVAL;
    }
    // END means no child start event; any other value must name a defined event. For example, with
    // 10 events, 9 passes and 10 fails.
    if (child_start_event != PAVO_FSM_END && child_start_event > num_events - 1) {
        PAVO_LOG_E("[%p] Child start event [%d > %d] is out of range for the defined events!  Returning cstatus= %s\n",
                   static_cast<void*>(pfsm), child_start_event, static_cast<int>(num_events - 1),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }

    pavo_fsm_action_entry* action_copy = nullptr;
    // Only the rows before the terminator are copied; the run loop uses num_action_entries, not a
    // terminator.
    const ULONG action_bytes = num_action_entries * static_cast<ULONG>(sizeof(pavo_fsm_action_entry));
    // From here the machine reads only its own copy of the table; close or a failed open frees it.
    cora_status cstatus = pavo_alloc_memory(action_bytes, &action_copy, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        PAVO_LOG_E("[%p] Cannot ALLOC memory for the action matrix. Returning cstatus= %s\n", static_cast<void*>(pfsm),
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_memcpy(action_copy, paction_matrix, action_bytes);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        PAVO_LOG_E("[%p] Cannot copy the action matrix into the FSM. Returning cstatus= %s\n", static_cast<void*>(pfsm),
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(action_copy);
        return cstatus;
    }

    // Stays null when no entry/exit table was given; lookups then find nothing and transitions run
    // no entry or exit function.
    pavo_fsm_entry_exit_entry* entry_exit_copy = nullptr;
    if (pentry_exit != nullptr) {
        const ULONG entry_exit_bytes = num_entry_exit_entries * static_cast<ULONG>(sizeof(pavo_fsm_entry_exit_entry));
        cstatus = pavo_alloc_memory(entry_exit_bytes, &entry_exit_copy, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
            PAVO_LOG_E("[%p] Cannot allocate space for the entry/exit matrix.  Returning cstatus= %s\n",
                       static_cast<void*>(pfsm), pavo_cora_status_name(cstatus));
            pavo_free_memory(action_copy);
            return cstatus;
        }
        cstatus = pavo_memcpy(entry_exit_copy, pentry_exit, entry_exit_bytes);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
            PAVO_LOG_E("[%p] Cannot copy entry/exit matrix into the FSM.  Returning cstatus= %s\n",
                       static_cast<void*>(pfsm), pavo_cora_status_name(cstatus));
            pavo_free_memory(entry_exit_copy);
            pavo_free_memory(action_copy);
            return cstatus;
        }
    }

    // magic is written last, after every field it guards.
    pfsm->owner = ppavo;
    pfsm->context = context;
    pfsm->num_states = num_states;
    pfsm->num_events = num_events;
    pfsm->num_action_entries = num_action_entries;
    pfsm->action_entries = action_copy;
    pfsm->num_entry_exit_entries = num_entry_exit_entries;
    pfsm->entry_exit_entries = entry_exit_copy;
    pfsm->current_state = 0;
    pfsm->child_start_event = child_start_event;
    // The ring starts empty with no runner, so the first pavo_fsm_event runs its event directly.
    KeInitializeSpinLock(&pfsm->queue_lock);
    pfsm->running = 0;
    pfsm->queue_head = 0;
    pfsm->queue_count = 0;
    pfsm->magic = PAVO_FSM_MAGIC;

    // Enters state 0 as an initial transition: no exit runs, and state 0's entry receives
    // CORA_STATUS_NOT_INITIALIZED. magic must already be set, because transition reads the state
    // through pavo_fsm_get_state, which refuses a machine that is not open.
    cstatus = pavo_fsm::transition(pfsm, 0, CORA_STATUS_NOT_INITIALIZED, TRUE);
    if (cstatus != CORA_STATUS_SUCCESS) {
        // Undoes everything open did, so the record reads as never opened.
        pfsm->magic = 0;
        if (entry_exit_copy != nullptr) pavo_free_memory(entry_exit_copy);
        pavo_free_memory(action_copy);
        RtlZeroMemory(pfsm, sizeof(*pfsm));
    }
    return cstatus;
}

cora_status pavo_fsm::transition(pavo_fsm* pfsm, UCHAR new_state, cora_status cstatus, BOOLEAN initial) {
    UCHAR current_state = 0;
    // Fails only when the machine is not open.
    const cora_status get_cstatus = pavo_fsm_get_state(pfsm, &current_state);
    if (get_cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[%p] Cannot get current state in %s().  cstatus= %s\n", static_cast<void*>(pfsm),
                   "pavo_fsm::transition", pavo_cora_status_name(get_cstatus));
        return get_cstatus;
    }
    PAVO_ASSERT(current_state < PAVO_FSM_MAX_NUM_STATES);
    PAVO_ASSERT(new_state < PAVO_FSM_MAX_NUM_STATES);

    pavo_fsm_entry_exit_fn exit_fn = nullptr;
    cora_status entry_cstatus = CORA_STATUS_NOT_INITIALIZED;
    // An initial transition skips the old state's exit and gives the entry
    // CORA_STATUS_NOT_INITIALIZED; otherwise both exit and entry see the event's status.
    if (initial == FALSE) {
        const pavo_fsm_entry_exit_entry* row = pavo_fsm_find_entry_exit(pfsm, current_state);
        if (row != nullptr) exit_fn = row->exit;
        entry_cstatus = cstatus;
    }
    // new_state may equal the current state: a row from state 2 back to 2 still runs exit(2) and
    // then entry(2).
    const pavo_fsm_entry_exit_entry* new_row = pavo_fsm_find_entry_exit(pfsm, new_state);
    const pavo_fsm_entry_exit_fn entry_fn = new_row != nullptr ? new_row->entry : nullptr;

    // Exit runs while the old state is still visible, and entry runs after the new one is
    // published. The return values of both are not checked, and the result is success either way.
    if (exit_fn != nullptr) exit_fn(pfsm, cstatus);
    // Published with what the machine did before it: a context that reads the state acts on what led to it.
    __atomic_store_n(&pfsm->current_state, new_state, __ATOMIC_RELEASE);
    if (entry_fn != nullptr) entry_fn(pfsm, entry_cstatus);
    return CORA_STATUS_SUCCESS;
}

namespace {

// One event through the matrix: guard, action, transition; *pmatched says whether a row took it. Only the runner
// calls it.
cora_status pavo_fsm_run_one(pavo_fsm* pfsm, UCHAR event, cora_status event_cstatus, PVOID arg1, PVOID arg2,
                             bool* pmatched) {
    *pmatched = false;
    // A plain read is enough here: only the runner writes current_state, and this code runs as the
    // runner.
    const UCHAR current_state = pfsm->current_state;
    const pavo_fsm_action_entry* matched = nullptr;
    ULONG matched_index = 0;
    // Rows are tried in table order and the first one whose guard passes wins. For one state/event
    // pair, a guarded row must therefore come before an unguarded fallback, or the fallback
    // shadows it.
    for (ULONG i = 0; i < pfsm->num_action_entries; ++i) {
        const pavo_fsm_action_entry& row = pfsm->action_entries[i];
        if (row.event != event || row.state != current_state) continue;
        if (row.guard == nullptr || row.guard(pfsm, event_cstatus) == CORA_STATUS_SUCCESS) {
            matched = &row;
            matched_index = i;
            break;
        }
    }
    // An unmatched event leaves the state unchanged and reports CORA_STATUS_INVALID_STATE.
    if (matched == nullptr) {
        PAVO_LOG_I("[%p] FSM Event IGNORED. No entry passes GUARD for state/event pair=[%2d, %2d]. Returning "
                   "cstatus= %s\n",
                   static_cast<void*>(pfsm), current_state, event, pavo_cora_status_name(CORA_STATUS_INVALID_STATE));
        return CORA_STATUS_INVALID_STATE;
    }
    *pmatched = true;

    // The action may close the machine, so the row is copied before it runs.
    const UCHAR next_state = matched->next_state;
    const pavo_fsm_action_fn action = matched->action;
    // The matrix index in this log line is one-based.
    PAVO_LOG_I("[%p] FSM Event %2d received in state %2d with event_cstatus= %s [matrix index= %d]  Going to "
               "NewState= %d (if success)\n",
               static_cast<void*>(pfsm), event, current_state, pavo_cora_status_name(event_cstatus),
               static_cast<int>(matched_index + 1), next_state);

    // A row without an action counts as a successful one and always moves the machine.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (action != nullptr) {
        cstatus = action(pfsm, event_cstatus, arg1, arg2);
        PAVO_LOG_I("[%p] FSM action function returned cstatus= %s\n", static_cast<void*>(pfsm),
                   pavo_cora_status_name(cstatus));
    } else {
        PAVO_LOG_I("[%p] FSM action function NOT PRESENT. Assuming cstatus= %s\n", static_cast<void*>(pfsm),
                   pavo_cora_status_name(cstatus));
    }

    // A failing action keeps the machine in its state, and the action's status is returned. On
    // success, transition receives the event's status, not the action's.
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("[%p] Action function succeeded.  Going to NewState= %d\n", static_cast<void*>(pfsm), next_state);
        cstatus = pavo_fsm::transition(pfsm, next_state, event_cstatus, FALSE);
    }
    return cstatus;
}

}  // namespace

cora_status pavo_fsm_event(pavo_fsm* pfsm, UCHAR event, cora_status event_cstatus, PVOID arg1, PVOID arg2,
                           UCHAR* pnew_state) {
    if (pfsm == nullptr) {
        PAVO_ASSERT(pfsm);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_fsm_is_open(pfsm)) return pavo_fsm_refuse_not_open(pfsm);
    // Out-of-range events give CORA_STATUS_NOSUPPORT rather than CORA_STATUS_INVAL.
    if (event >= pfsm->num_events) {
        PAVO_LOG_E("[%p] FSM event [%d > %d] is out of range for the defined events!  Returning cstatus= %s\n",
                   static_cast<void*>(pfsm), event, static_cast<int>(pfsm->num_events - 1),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }

    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&pfsm->queue_lock, &irql);
    // The runner checks for an empty ring and clears running under this same lock. A poster
    // therefore either queues before that check or finds the flag clear and runs its event itself,
    // so no event is left waiting.
    if (pfsm->running != 0) {
        cora_status queued = CORA_STATUS_BUSY;
        if (pfsm->queue_count < PAVO_FSM_QUEUE_SIZE) {
            // New events go after the oldest waiting one: with head 6 and 3 waiting, the event
            // lands in slot (6 + 3) % 8 = 1.
            pfsm->queue[(pfsm->queue_head + pfsm->queue_count) % PAVO_FSM_QUEUE_SIZE] =
                pavo_fsm_queued_event{event, event_cstatus, arg1, arg2};
            ++pfsm->queue_count;
            queued = CORA_STATUS_PENDING;
        }
        KeReleaseSpinLock(&pfsm->queue_lock, irql);
        // A full ring drops the event, and the caller sees CORA_STATUS_BUSY.
        if (queued != CORA_STATUS_PENDING) {
            PAVO_LOG_E("[%p] FSM event %d refused: %d events already wait.  Returning cstatus= %s\n",
                       static_cast<void*>(pfsm), event, static_cast<int>(PAVO_FSM_QUEUE_SIZE),
                       pavo_cora_status_name(queued));
        }
        // For a queued event this reports the state before that event runs.
        if (pnew_state != nullptr) pavo_fsm_get_state(pfsm, pnew_state);
        return queued;
    }
    pfsm->running = 1;
    KeReleaseSpinLock(&pfsm->queue_lock, irql);

    bool matched = false;
    // Only this first event's status and match reach the caller; the results of events drained
    // below are discarded.
    const cora_status cstatus = pavo_fsm_run_one(pfsm, event, event_cstatus, arg1, arg2, &matched);
    for (;;) {
        // An action that closed the machine leaves no ring to look at.
        if (!pavo_fsm_is_open(pfsm)) return cstatus;
        KeAcquireSpinLock(&pfsm->queue_lock, &irql);
        if (pfsm->queue_count == 0) {
            pfsm->running = 0;
            KeReleaseSpinLock(&pfsm->queue_lock, irql);
            break;
        }
        // The event is copied out so the lock can be dropped before its action runs; an action
        // that posts to this machine takes queue_lock itself.
        const pavo_fsm_queued_event next = pfsm->queue[pfsm->queue_head];
        pfsm->queue_head = static_cast<UCHAR>((pfsm->queue_head + 1) % PAVO_FSM_QUEUE_SIZE);
        --pfsm->queue_count;
        KeReleaseSpinLock(&pfsm->queue_lock, irql);
        bool next_matched = false;
        pavo_fsm_run_one(pfsm, next.event, next.cstatus, next.arg1, next.arg2, &next_matched);
    }
    // The new state is written only when the first event matched a row, and it also reflects any
    // queued events that ran after it.
    if (matched && pnew_state != nullptr) pavo_fsm_get_state(pfsm, pnew_state);
    return cstatus;
}

cora_status pavo_fsm_close(pavo_fsm* pfsm) {
    if (pfsm == nullptr) {
        PAVO_ASSERT(pfsm);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_fsm_is_open(pfsm)) return pavo_fsm_refuse_not_open(pfsm);

    // From here the public functions treat the machine as not open.
    pfsm->magic = 0;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (pfsm->action_entries != nullptr) {
        // The returned status is that of the last free performed.
        cstatus = pavo_free_memory(pfsm->action_entries);
        PAVO_ASSERT(CORA_STATUS_SUCCESS == cstatus);
    }
    if (pfsm->entry_exit_entries != nullptr) {
        cstatus = pavo_free_memory(pfsm->entry_exit_entries);
        PAVO_ASSERT(CORA_STATUS_SUCCESS == cstatus);
    }
    // Zeroing also resets the lock, the running flag and the ring, leaving the record as if never
    // opened.
    RtlZeroMemory(pfsm, sizeof(*pfsm));
    return cstatus;
}

// The acquire load pairs with the release store in transition, so a reader that sees a new state
// also sees the writes made before it was published.
cora_status pavo_fsm_get_state(pavo_fsm* pfsm, UCHAR* pcurrent_state) {
    if (pfsm == nullptr || pcurrent_state == nullptr) {
        PAVO_ASSERT(pfsm && pcurrent_state);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_fsm_is_open(pfsm)) return pavo_fsm_refuse_not_open(pfsm);
    *pcurrent_state = __atomic_load_n(&pfsm->current_state, __ATOMIC_ACQUIRE);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_fsm_get_context(pavo_fsm* pfsm, PVOID* ppcontext) {
    if (pfsm == nullptr || ppcontext == nullptr) {
        PAVO_ASSERT(pfsm && ppcontext);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_fsm_is_open(pfsm)) return pavo_fsm_refuse_not_open(pfsm);
    *ppcontext = pfsm->context;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_fsm_get_owner(pavo_fsm* pfsm, pavo_adapter** pppavo) {
    if (pfsm == nullptr || pppavo == nullptr) {
        PAVO_ASSERT(pfsm && pppavo);
        return CORA_STATUS_INVAL;
    }
    if (!pavo_fsm_is_open(pfsm)) return pavo_fsm_refuse_not_open(pfsm);
    *pppavo = pfsm->owner;
    return CORA_STATUS_SUCCESS;
}

// Passes the received status through, so a row using this action moves only when the event's
// status was success.
cora_status pavo_fsm::default_action(pavo_fsm* pfsm, cora_status cstatus, PVOID /*arg1*/, PVOID /*arg2*/) {
    PAVO_LOG_I("[%p] ACTION function %s(). in_cstatus= %s out_cstatus= %s\n", static_cast<void*>(pfsm),
               "pavo_fsm::default_action", pavo_cora_status_name(cstatus), pavo_cora_status_name(cstatus));
    return cstatus;
}

// Returns success, so the row is taken, for any error status. For example, CORA_STATUS_FAILURE
// passes, while CORA_STATUS_SUCCESS and CORA_STATUS_PENDING are refused.
cora_status pavo_fsm::default_guard_is_error(pavo_fsm* pfsm, cora_status cstatus) {
    const cora_status result =
        (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    PAVO_LOG_I("[%p] GUARD function %s() in_cstatus= %s out_cstatus= %s\n", static_cast<void*>(pfsm),
               "pavo_fsm::default_guard_is_error", pavo_cora_status_name(cstatus), pavo_cora_status_name(result));
    return result;
}
