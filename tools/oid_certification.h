// OID requests as a certification run issues them: each supported OID queried with a short, an exact and a long
// buffer, settable ones set back with what they answered, every result reported by name.
#pragma once

#include <initializer_list>

#include "scenario.h"

namespace tools {

// Queries every OID in the adapter's supported list (OIDs that are not queryable answer so and are reported),
// then sets each of `settable` with the value it answered. False (each reason in the transcript) when a result
// breaks the rules every miniport keeps: a buffer too short answered with success (a statistics counter may give its
// low bytes and the bytes it needs) or without the bytes needed, an
// exact buffer refused for its length, more bytes written than the buffer holds, or a set of a value just
// answered refused.
bool certify_oids(ScenarioContext& context, host::Adapter& adapter, std::initializer_list<NDIS_OID> settable);

}  // namespace tools
