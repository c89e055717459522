// The fail-fast behind the checked list operations: a corrupted list becomes a violation naming the operation.
#include "platform/list_entry.h"

#include "checks.h"

void RtlFailFast_ListCorruption(const char* operation) {
    platform_checks::machine().violation(operation != nullptr ? operation : "list", "list corruption");
}
