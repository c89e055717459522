// pavo_main: interface look-up (the rest of the main module comes with its own code).
#include "frame/pavo_main.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

pavo_priv* pavo_get_priv(pavo_adapter* ppavo, ULONG slot) {
    pavo_seam_record("pavo_get_priv", reinterpret_cast<ULONG_PTR>(ppavo), slot);
    if (ppavo == nullptr || slot > 3) return nullptr;
    return ppavo->priv[slot];
}
