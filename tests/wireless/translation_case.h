// One row of a value-translation table test: a translator, the value it is given, the status and the out word.
#pragma once

#include <optional>

#include "core/cora_status.h"
#include "platform/types.h"

namespace translation_case {

using Translate = cora_status (*)(ULONG, ULONG*);

// out: what the translator writes; none where the row does not pin it (each test says what it then checks).
struct TranslationCase {
    const char* name;
    Translate translate;
    ULONG in;
    cora_status status;
    std::optional<ULONG> out;
};

}  // namespace translation_case
