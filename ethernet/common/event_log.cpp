// Look-up in the driver's event-log message table.
#include "common/event_log.h"

const char* event_message_text(ULONG id) {
    for (const EventMessage& message : EVENT_MESSAGES) {
        if (message.id == id) return message.text;
    }
    return nullptr;
}
