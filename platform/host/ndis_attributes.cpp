// Attribute and optional-handler blocks: deep copies the host keeps, and the adapter's lookups of them.
#include "host/ndis_host.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "host/ndis_host_internal.h"
#include "host/ndis_calls.h"

namespace host {

namespace {

// The table is a function-local static, so it exists before the first registration whatever order
// callers run in. register_attribute_copier fills it and copy_attribute_block reads it.
std::map<UCHAR, AttributeCopier>& copiers() {
    static std::map<UCHAR, AttributeCopier> table;
    return table;
}

// A block whose first bytes are an object header: copied by the size its header gives.
std::size_t header_size_at(const void* block) {
    if (block == nullptr) return 0;
    const auto* header = static_cast<const NDIS_OBJECT_HEADER*>(block);
    // A Size smaller than the header still copies the whole header, and a null block gives 0.
    return std::max<std::size_t>(header->Size, sizeof(NDIS_OBJECT_HEADER));
}

void copy_general_attributes(const NDIS_OBJECT_HEADER* block, AttributeRecord& record) {
    using General = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    // The fixed part is copied first. Until the lines below replace them with the record's own
    // copies, the copy's pointer fields still point into the miniport's memory.
    record.copy_block(block, sizeof(General));
    auto* copy = reinterpret_cast<General*>(record.storage.data());
    const auto* original = reinterpret_cast<const General*>(block);
    // The OID list is copied by its stated length in bytes; supported_oids later divides that
    // length into whole OIDs.
    copy->SupportedOidList = static_cast<NDIS_OID*>(
        record.copy_referenced("SupportedOidList", original->SupportedOidList, original->SupportedOidListLength));
    copy->PowerManagementCapabilities = static_cast<NDIS_PNP_CAPABILITIES*>(record.copy_referenced(
        "PowerManagementCapabilities", original->PowerManagementCapabilities, NDIS_SIZEOF_PNP_CAPABILITIES));
    // The receive-scale block carries its own header, so its length comes from that header; a null
    // pointer stays null in the copy.
    copy->RecvScaleCapabilities = static_cast<NDIS_RECEIVE_SCALE_CAPABILITIES*>(record.copy_referenced(
        "RecvScaleCapabilities", original->RecvScaleCapabilities, header_size_at(original->RecvScaleCapabilities)));
    // The extended power field is read only from revision 2 and later blocks; for earlier ones the
    // copy's field is set to null whatever the bytes held.
    if (original->Header.Revision >= 2)
        copy->PowerManagementCapabilitiesEx = static_cast<NDIS_PM_CAPABILITIES*>(
            record.copy_referenced("PowerManagementCapabilitiesEx", original->PowerManagementCapabilitiesEx,
                                   header_size_at(original->PowerManagementCapabilitiesEx)));
    else
        copy->PowerManagementCapabilitiesEx = nullptr;
}

void copy_fixed(const NDIS_OBJECT_HEADER* block, AttributeRecord& record, std::size_t size) {
    record.copy_block(block, size);
}

}  // namespace

AttributeRecord copy_attribute_block(const NDIS_OBJECT_HEADER* block) {
    AttributeRecord record;
    // The header is kept apart from the bytes so Adapter::attribute can match on its Type.
    record.header = *block;
    switch (block->Type) {
        // Known types are copied at their full structure size rather than at the header's Size;
        // general attributes also copy what their pointers reference.
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES:
            copy_general_attributes(block, record);
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_PNP_CHARACTERISTICS));
            return record;
        case NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS:
            copy_fixed(block, record, sizeof(NDIS_MINIPORT_SS_CHARACTERISTICS));
            return record;
        default: break;
    }
    // Any other type goes to a copier registered for it and, failing that, is copied by the
    // header's Size.
    if (auto it = copiers().find(block->Type); it != copiers().end()) {
        it->second(block, record);
        return record;
    }
    record.copy_block(block, header_size_at(block));
    return record;
}

// ---- AttributeRecord ----

void AttributeRecord::copy_block(const void* block, std::size_t bytes) {
    // The element count is the byte count rounded up by eights, so 13 bytes gives 2. Only `bytes`
    // are copied over the zeroed storage, so the tail past them reads zero.
    storage.assign((bytes + 7) / 8, 0);
    if (block != nullptr && bytes != 0) std::memcpy(storage.data(), block, bytes);
    size = bytes;
}

void* AttributeRecord::copy_referenced(const std::string& field, const void* source, std::size_t bytes) {
    if (source == nullptr) return nullptr;
    auto& copy = referenced[field];
    // At least one element is kept, so a non-null source with zero bytes still yields a non-null
    // pointer; a second call for the same field replaces the earlier copy.
    copy.assign(std::max<std::size_t>((bytes + 7) / 8, 1), 0);
    if (bytes != 0) std::memcpy(copy.data(), source, bytes);
    // The exact byte count is kept apart because the storage is rounded up; referenced_bytes
    // reports this count, not the storage size.
    referenced_size[field] = bytes;
    return copy.data();
}

std::span<const UCHAR> AttributeRecord::referenced_bytes(const std::string& field) const {
    auto it = referenced.find(field);
    // A field never copied, or whose source was null, gives an empty span.
    if (it == referenced.end()) return {};
    return {reinterpret_cast<const UCHAR*>(it->second.data()), referenced_size.at(field)};
}

// A later registration for the same type replaces the earlier one; types handled in
// copy_attribute_block's switch never reach the table.
void register_attribute_copier(UCHAR header_type, AttributeCopier copier) { copiers()[header_type] = copier; }

void Adapter::set_attributes(const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMSetMiniportAttributes";
    const UCHAR type = attributes->Header.Type;
    const bool registration = type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    const bool add_device = type == NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES;
    // An adapter without a driver serves unit tests that call the attribute code directly, in any state.
    if (driver_ != nullptr && (add_device ? state_ != AdapterState::Added && state_ != AdapterState::Halted
                                          : state_ != AdapterState::Initializing))
        m.violation(kCall, name() + ": attributes " + object_type_text(type) + " set while the adapter is " +
                               to_string(state_));
    // Every type other than registration and add-device needs registration attributes to be stored
    // already.
    if (!registration && !add_device && registration_attributes() == nullptr)
        m.violation(kCall, name() + ": attributes " + object_type_text(type) + " before the registration attributes");
    // The block is copied before the contexts are read, so the contexts come from the host's copy.
    AttributeRecord record = copy_attribute_block(&attributes->Header);
    if (registration) context_ = record.as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>()->MiniportAdapterContext;
    if (add_device)
        add_device_context_ = record.as<NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES>()->MiniportAddDeviceContext;
    journal("attributes " + object_type_text(type) + " revision " + std::to_string(attributes->Header.Revision) +
            " size " + std::to_string(attributes->Header.Size));
    // Records are only ever appended, and attribute() searches from the newest, so lookups see the
    // latest block of a type.
    attributes_.push_back(std::move(record));
}

const AttributeRecord* Adapter::attribute(UCHAR header_type) const {
    for (auto it = attributes_.rbegin(); it != attributes_.rend(); ++it)
        if (it->header.Type == header_type) return &*it;
    return nullptr;
}

const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* Adapter::registration_attributes() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
    return record != nullptr ? record->as<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>() : nullptr;
}

const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* Adapter::general_attributes() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    return record != nullptr ? record->as<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>() : nullptr;
}

std::vector<NDIS_OID> Adapter::supported_oids() const {
    const AttributeRecord* record = attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    if (record == nullptr) return {};
    const auto bytes = record->referenced_bytes("SupportedOidList");
    // Only whole OIDs are kept: with 4-byte OIDs a 10-byte list gives 2, and the trailing 2 bytes
    // are dropped.
    std::vector<NDIS_OID> oids(bytes.size() / sizeof(NDIS_OID));
    if (!oids.empty()) std::memcpy(oids.data(), bytes.data(), oids.size() * sizeof(NDIS_OID));
    return oids;
}

void NdisCalls::set_attributes(Adapter& adapter, const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes) {
    adapter.set_attributes(attributes);
}

}  // namespace host
