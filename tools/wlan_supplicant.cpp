// The host's WPA supplicant: the 4-way and group key handshakes over the wireless driver's data path and key OIDs.
#include "wlan_supplicant.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/dot11_status.h"
#include "platform/ndis_driver.h"

namespace tools {
namespace {

namespace wpa = wlan_fw::wpa;

// A data frame header with three addresses and no QoS field; the frames this file builds use
// exactly this.
constexpr std::size_t kDot11Header = 24;
// Added when the QoS subtype bit (0x80 of the first frame-control byte) is set.
constexpr std::size_t kQosControl = 2;
// Added when both distribution-system bits of the second frame-control byte are set.
constexpr std::size_t kFourthAddress = 6;
// LLC/SNAP header; the two-byte EtherType that follows makes kLlcSnapSize 8.
constexpr std::uint8_t kLlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr std::size_t kLlcSnapSize = sizeof kLlcSnap + 2;
// The association completion parameters as NDIS reads them: BSSID, status, the request's elements.
constexpr std::size_t kAssocMac = 4;
// The status is a 32-bit value here; associated() accepts only 0.
constexpr std::size_t kAssocStatus = 12;
// Offset and size of the association request's elements, each a 32-bit value; the range is used
// only when it lies inside the buffer.
constexpr std::size_t kAssocReqOffset = 20;
constexpr std::size_t kAssocReqSize = 24;
// Offset and size of the beacon; its first kBeaconFixed bytes are skipped so only its elements
// reach the core.
constexpr std::size_t kAssocBeaconOffset = 36;
constexpr std::size_t kAssocBeaconSize = 40;
constexpr std::size_t kBeaconFixed = 12;  // timestamp, interval, capability
// associated() reads none of the fields above unless the buffer holds at least this many bytes.
constexpr std::size_t kAssocFixedSize = 96;

// Key OID buffers.
constexpr USHORT kDefaultKeyHeaderSize = 24;
// Default key layout: key id at 4, cipher at 8, MAC at 12 to 17, two flag bytes at 18 and 19, data
// length at 20, key data from 22.
constexpr std::size_t kDefaultKeyData = 22;
constexpr USHORT kByteArrayHeaderSize = 16;
// The key-mapping value size counts everything from byte 12 on: a 60-byte buffer declares 48.
constexpr std::size_t kKeyMappingValue = 12;
// Key-mapping layout: peer MAC at 12, cipher at 20, direction at 24, flags at 28 and 29, data
// length at 30, key data from 32.
constexpr std::size_t kKeyMappingData = 32;
constexpr ULONG kDirectionBoth = 3;
// CCMP record: counter from 0, key length at 8, 16-byte key at 12, so 12 + 16 = 28.
constexpr std::size_t kCcmpData = 28;
// PMKID candidate list indication: count at 4, offset at 8, entries of the BSSID (padded to 8) and flags.
constexpr std::size_t kCandidateFixed = 12;
constexpr std::size_t kCandidateEntry = 12;
// A candidate list naming more than eight BSSIDs is rejected as a whole.
constexpr std::size_t kPmkidCache = 8;
// PMKID list: the byte-array header (size 40), counts at 4 and 8, entries of BSSID, PMKID, flags at 24.
constexpr USHORT kPmkidListHeaderSize = 40;
constexpr std::size_t kPmkidListFixed = 12;
constexpr std::size_t kPmkidEntry = 28;
// TKIP record: two lengths at 8 and 12, the 16-byte temporal key at 16, the MIC keys at 32 and 40.
constexpr std::size_t kTkipData = 48;


// The caller must ensure offset + 4 lies inside `bytes`; the bytes are combined least significant
// first.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}
void put_le16(std::vector<UCHAR>& out, std::size_t offset, std::uint16_t value) {
    out[offset] = static_cast<UCHAR>(value);
    out[offset + 1] = static_cast<UCHAR>(value >> 8);
}
void put_le32(std::vector<UCHAR>& out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<UCHAR>(value >> (8 * i));
}
// `size` is the header size NDIS expects for the object, not the buffer's length.
void put_header(std::vector<UCHAR>& out, USHORT size) {
    out[0] = NDIS_OBJECT_TYPE_DEFAULT;
    out[1] = 1;
    put_le16(out, 2, size);
}

// Every cipher other than TKIP maps to CCMP.
ULONG dot11_cipher(wpa::Cipher cipher) {
    return cipher == wpa::Cipher::Tkip ? DOT11_CIPHER_ALGO_TKIP : DOT11_CIPHER_ALGO_CCMP;
}

// The key data record of the cipher: the counter to continue from, the key length(s), the key.
std::vector<UCHAR> key_data(const SupplicantKey& key) {
    const bool tkip = key.cipher == wpa::Cipher::Tkip;
    std::vector<UCHAR> data(tkip ? kTkipData : kCcmpData, 0);
    std::copy(key.rsc.begin(), key.rsc.end(), data.begin());
    // Only a 32-byte TKIP key is laid out: bytes 0 to 15 go to 16, bytes 24 to 31 to 32 and bytes
    // 16 to 23 to 40. A TKIP key of another size leaves the record holding just the counter.
    if (tkip && key.key.size() == 32) {
        // NDIS orders the MIC keys as the station uses them, transmit first: 802.11 puts the receive key first.
        put_le32(data, 8, 16);
        put_le32(data, 12, 16);
        std::copy_n(key.key.begin(), 16, data.begin() + 16);
        std::copy_n(key.key.begin() + 24, 8, data.begin() + 32);
        std::copy_n(key.key.begin() + 16, 8, data.begin() + 40);
    } else if (!tkip) {
        put_le32(data, 8, 16);
        // At most 16 bytes are copied; the length field says 16 either way.
        std::copy_n(key.key.begin(), std::min<std::size_t>(key.key.size(), 16), data.begin() + 12);
    }
    return data;
}

}  // namespace

// --- frames and OID buffers ----------------------------------------------------------------------------------------

std::optional<EapolFrame> eapol_of_frame(std::span<const std::uint8_t> frame) {
    // Anything shorter than a three-address header, not a data frame, or not LLC/SNAP with the
    // EAPOL EtherType yields no frame.
    if (frame.size() < kDot11Header) return std::nullopt;
    const std::uint8_t fc0 = frame[0];
    const std::uint8_t fc1 = frame[1];
    // Type bits 2 and 3 of the first frame-control byte must read 10 (data).
    if ((fc0 & 0x0C) != 0x08) return std::nullopt;  // not a data frame
    std::size_t header = kDot11Header;
    if ((fc0 & 0x80) != 0) header += kQosControl;
    if ((fc1 & 0x03) == 0x03) header += kFourthAddress;
    if (frame.size() < header + kLlcSnapSize) return std::nullopt;
    if (!std::equal(std::begin(kLlcSnap), std::end(kLlcSnap), frame.begin() + header)) return std::nullopt;
    // The EtherType is read high byte first, as it travels.
    const std::uint16_t type = static_cast<std::uint16_t>(frame[header + 6] << 8 | frame[header + 7]);
    if (type != wpa::kEtherTypeEapol) return std::nullopt;
    EapolFrame out;
    // Address 2, at offset 10 in every header layout, is the transmitter poll() compares with the
    // BSSID.
    std::copy_n(frame.begin() + 10, 6, out.transmitter.begin());
    // A span into `frame`: it is valid only while the caller's frame is, which is why poll copies
    // the bodies out.
    out.eapol = frame.subspan(header + kLlcSnapSize);
    return out;
}

// To-DS data frame: address 1 the BSSID, address 2 the station, address 3 the BSSID again.
std::vector<std::uint8_t> eapol_frame_to(const Mac& bssid, const Mac& station, std::span<const std::uint8_t> eapol) {
    return eapol_data_frame(0x01, bssid, station, bssid, eapol);  // to the distribution system
}

// From-DS frame: address 1 the station, address 2 the BSSID as transmitter, address 3 the BSSID.
std::vector<std::uint8_t> eapol_frame_from(const Mac& bssid, const Mac& station, std::span<const std::uint8_t> eapol) {
    return eapol_data_frame(0x02, station, bssid, bssid, eapol);  // from the distribution system
}

std::vector<std::uint8_t> eapol_data_frame(std::uint8_t ds_bits, const Mac& a1, const Mac& a2, const Mac& a3,
                                           std::span<const std::uint8_t> eapol) {
    // No QoS field and no fourth address, so the EAPOL body starts at 24 + 8 = 32.
    std::vector<std::uint8_t> frame(kDot11Header + kLlcSnapSize + eapol.size(), 0);
    frame[0] = 0x08;  // data
    frame[1] = ds_bits;
    std::copy(a1.begin(), a1.end(), frame.begin() + 4);
    std::copy(a2.begin(), a2.end(), frame.begin() + 10);
    std::copy(a3.begin(), a3.end(), frame.begin() + 16);
    std::copy(std::begin(kLlcSnap), std::end(kLlcSnap), frame.begin() + kDot11Header);
    frame[kDot11Header + 6] = static_cast<std::uint8_t>(wpa::kEtherTypeEapol >> 8);
    frame[kDot11Header + 7] = static_cast<std::uint8_t>(wpa::kEtherTypeEapol & 0xFF);
    std::copy(eapol.begin(), eapol.end(), frame.begin() + kDot11Header + kLlcSnapSize);
    return frame;
}

std::vector<UCHAR> key_mapping_key_buffer(const SupplicantKey& key, const Mac& peer) {
    std::vector<UCHAR> data = key_data(key);
    std::vector<UCHAR> buffer(kKeyMappingData + data.size(), 0);
    put_header(buffer, kByteArrayHeaderSize);
    // For CCMP: 32 + 28 = 60 bytes, so both size fields read 48.
    const auto value_size = static_cast<std::uint32_t>(buffer.size() - kKeyMappingValue);
    put_le32(buffer, 4, value_size);
    put_le32(buffer, 8, value_size);
    std::copy(peer.begin(), peer.end(), buffer.begin() + 12);
    put_le32(buffer, 20, dot11_cipher(key.cipher));
    put_le32(buffer, 24, kDirectionBoth);
    buffer[28] = 0;  // add
    buffer[29] = 0;  // not static
    put_le16(buffer, 30, static_cast<std::uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), buffer.begin() + kKeyMappingData);
    // Only the local copy of the key data is wiped; the returned buffer still holds the key, and
    // install() wipes that after the set.
    wpa::wipe(data);
    return buffer;
}

std::vector<UCHAR> default_key_buffer(const SupplicantKey& key) {
    std::vector<UCHAR> data = key_data(key);
    // For CCMP: 22 + 28 = 50 bytes; bytes 12 to 17 stay zero.
    std::vector<UCHAR> buffer(kDefaultKeyData + data.size(), 0);
    put_header(buffer, kDefaultKeyHeaderSize);
    put_le32(buffer, 4, key.key_id);
    put_le32(buffer, 8, dot11_cipher(key.cipher));
    // MAC address 12..17 zero: the group's key, not a peer's.
    buffer[18] = 0;  // add
    buffer[19] = 0;  // not static
    put_le16(buffer, 20, static_cast<std::uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), buffer.begin() + kDefaultKeyData);
    wpa::wipe(data);
    return buffer;
}

std::vector<Mac> pmkid_candidates_of(std::span<const std::uint8_t> indication) {
    if (indication.size() < kCandidateFixed || indication[0] != NDIS_OBJECT_TYPE_DEFAULT) return {};
    const std::size_t count = le32(indication, 4);
    const std::size_t offset = le32(indication, 8);
    // Offset is checked against the size before the subtraction, so the subtraction cannot wrap.
    // Example: count 2 at offset 12 needs at least 12 + 2 × 12 = 36 bytes.
    if (count > kPmkidCache || offset < kCandidateFixed || offset > indication.size() ||
        count * kCandidateEntry > indication.size() - offset)
        return {};
    std::vector<Mac> candidates(count);
    for (std::size_t i = 0; i < count; ++i)
        std::copy_n(indication.begin() + static_cast<std::ptrdiff_t>(offset + i * kCandidateEntry), 6,
                    candidates[i].begin());
    return candidates;
}

std::vector<UCHAR> pmkid_list_buffer(std::span<const std::pair<Mac, wpa::Pmkid>> entries) {
    // Twelve bytes plus 28 per entry; no entries give a 12-byte list with both counts 0. The flags
    // of each entry stay zero.
    std::vector<UCHAR> buffer(kPmkidListFixed + kPmkidEntry * entries.size(), 0);
    put_header(buffer, kPmkidListHeaderSize);
    put_le32(buffer, 4, static_cast<std::uint32_t>(entries.size()));
    put_le32(buffer, 8, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto at = static_cast<std::ptrdiff_t>(kPmkidListFixed + kPmkidEntry * i);
        std::copy(entries[i].first.begin(), entries[i].first.end(), buffer.begin() + at);
        std::copy(entries[i].second.begin(), entries[i].second.end(), buffer.begin() + at + 6);
    }
    return buffer;
}

// --- over the adapter ------------------------------------------------------------------------------------------------

WlanSupplicant::WlanSupplicant(host::Machine& machine, host::Adapter& adapter, SupplicantCore core,
                               NDIS_PORT_NUMBER port)
    : machine_(machine), adapter_(adapter), core_(std::move(core)), port_(port) {
    // send_context_ is a member, so the pointer send_eapol attaches to each packet stays valid
    // while the supplicant lives.
    send_context_.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    send_context_.Header.Revision = 1;
    send_context_.Header.Size = sizeof send_context_;
    // EAPOL goes out in the clear only while no pairwise key exists, as the OS asks.
    send_context_.usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
}

bool WlanSupplicant::associated() {
    const auto& statuses = adapter_.status_indications();
    // Newest first: only the latest association completion on this port decides, and a failed or
    // short one returns false without looking at earlier ones.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
        if (it->code != NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION || it->port != port_) continue;
        const std::span<const std::uint8_t> buffer(it->buffer);
        if (buffer.size() < kAssocFixedSize || le32(buffer, kAssocStatus) != 0) return false;
        Mac bssid{};
        std::copy_n(buffer.begin() + kAssocMac, 6, bssid.begin());
        const std::size_t offset = le32(buffer, kAssocReqOffset);
        const std::size_t size = le32(buffer, kAssocReqSize);
        std::vector<std::uint8_t> element;
        // An element range outside the buffer leaves the security element empty rather than
        // failing the association.
        if (offset <= buffer.size() && size <= buffer.size() - offset)
            element = wpa::security_element(buffer.subspan(offset, size));
        const std::size_t beacon_offset = le32(buffer, kAssocBeaconOffset);
        const std::size_t beacon_size = le32(buffer, kAssocBeaconSize);
        std::span<const std::uint8_t> advertised;
        // The beacon's elements are passed on only when the beacon lies inside the buffer and is
        // longer than its 12 fixed bytes; otherwise the core gets an empty span.
        if (beacon_offset <= buffer.size() && beacon_size <= buffer.size() - beacon_offset && beacon_size > kBeaconFixed)
            advertised = buffer.subspan(beacon_offset + kBeaconFixed, beacon_size - kBeaconFixed);
        bssid_ = bssid;
        // A new association starts a new handshake state: no pairwise key is counted, and receives
        // already recorded are never polled.
        pairwise_installed_ = false;
        next_receive_ = adapter_.receives().size();
        core_.associated(bssid, element, advertised);
        return true;
    }
    return false;
}

void WlanSupplicant::poll() {
    // Nothing is read before associated() has set a BSSID.
    if (!bssid_) return;
    // next_receive_ advances past every record, whatever its port, so each is looked at once.
    while (next_receive_ < adapter_.receives().size()) {
        const host::ReceiveRecord& record = adapter_.receives()[next_receive_++];
        if (record.port != port_) continue;
        const std::uint64_t id = record.id;
        const bool held = record.held;
        std::vector<std::vector<std::uint8_t>> eapol_bodies;
        for (const host::Frame& frame : record.frames) {
            const auto eapol = eapol_of_frame(frame);
            // Only EAPOL frames whose transmitter is the associated BSSID are kept; the bodies are
            // copied because eapol_of_frame returns spans into the record's frames.
            if (eapol && eapol->transmitter == *bssid_) eapol_bodies.emplace_back(eapol->eapol.begin(), eapol->eapol.end());
        }
        // A record without a matching EAPOL frame is skipped here without being handed back.
        if (eapol_bodies.empty()) continue;
        // The list is the supplicant's: hand it back before answering (answers run the machine).
        if (held) adapter_.return_receive(id);
        for (const auto& body : eapol_bodies) handle(core_.receive(body));
    }
}

void WlanSupplicant::handle(const SupplicantActions& actions) {
    // All sends come before any install; the first failing send or refused key marks the core
    // failed and drops the rest of the actions.
    for (const auto& eapol : actions.send) {
        if (!send_eapol(eapol)) {
            core_.fail("an EAPOL send did not complete with success");
            return;
        }
    }
    for (const SupplicantKey& key : actions.install) {
        const NDIS_STATUS status = install(key);
        // Every attempted install's status is kept, the refused one included; installed_ holds
        // only the successes, such as "group 1 CCMP" or "pairwise TKIP".
        install_statuses_.push_back(status);
        if (status != NDIS_STATUS_SUCCESS) {
            core_.fail(std::string("the ") + (key.pairwise ? "pairwise" : "group") + " key was refused");
            return;
        }
        const char* cipher = key.cipher == wpa::Cipher::Tkip ? "TKIP" : "CCMP";
        installed_.push_back(key.pairwise ? std::string("pairwise ") + cipher
                                          : "group " + std::to_string(key.key_id) + " " + cipher);
    }
}

bool WlanSupplicant::send_eapol(const std::vector<std::uint8_t>& eapol) {
    host::SendOptions options;
    options.port = port_;
    // The exemption context is attached to each packet, so the driver may send this EAPOL frame
    // unencrypted while no pairwise key exists.
    options.prepare = [this](NET_BUFFER_LIST* nbl) {
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &send_context_;
    };
    // Dereferences bssid_: callers reach this only after an association has set it.
    const auto ids = adapter_.send({eapol_frame_to(*bssid_, core_.station(), eapol)}, options);
    // No id means the send was not accepted at all; only the first id is tracked, since one frame
    // was sent.
    if (ids.empty()) return false;
    sent_ids_.push_back(ids.front());
    // Bounded: a send the device keeps back ends the message as not sent.
    const std::uint64_t deadline = machine_.now_ns() + 1'000'000'000;
    machine_.run_until([&] {
        const host::SendRecord* record = adapter_.send_record(ids.front());
        return record == nullptr || record->completed || machine_.now_ns() >= deadline;
    });
    const host::SendRecord* record = adapter_.send_record(ids.front());
    // A record that has disappeared, is still pending at the 1 s deadline, or completed with any
    // other status counts as not sent.
    return record != nullptr && record->completed && record->status == NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WlanSupplicant::install(const SupplicantKey& key) {
    // A pairwise key is installed as the key-mapping key for the BSSID, a group key as a default
    // key under its key id.
    std::vector<UCHAR> buffer = key.pairwise ? key_mapping_key_buffer(key, *bssid_) : default_key_buffer(key);
    const NDIS_OID oid = key.pairwise ? OID_DOT11_CIPHER_KEY_MAPPING_KEY : OID_DOT11_CIPHER_DEFAULT_KEY;
    const host::OidResult result = adapter_.set(oid, buffer, port_);
    // The buffer is wiped after the set returns, whatever its status.
    wpa::wipe(buffer);
    return result.status;
}

NDIS_STATUS WlanSupplicant::answer_pmkid_candidates() {
    const auto& statuses = adapter_.status_indications();
    std::optional<std::size_t> latest;
    // next_status_ advances over every new indication on any port, so each candidate list is
    // considered once and only the newest of the batch is answered.
    for (; next_status_ < statuses.size(); ++next_status_)
        if (statuses[next_status_].code == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) latest = next_status_;
    // With no new candidate list, nothing is set and success is returned.
    if (!latest) return NDIS_STATUS_SUCCESS;
    const std::vector<Mac> candidates = pmkid_candidates_of(statuses[*latest].buffer);
    std::vector<std::pair<Mac, wpa::Pmkid>> entries;
    // Each candidate is paired with the PMKID the core gives for it; a malformed list sends an
    // empty PMKID list.
    for (const Mac& bssid : candidates) entries.emplace_back(bssid, core_.pmkid_for(bssid));
    return adapter_.set(OID_DOT11_PMKID_LIST, pmkid_list_buffer(entries), port_).status;
}

bool WlanSupplicant::run_handshake(std::uint64_t timeout_ns) {
    if (!bssid_) {
        core_.fail("no association");
        return false;
    }
    const std::uint64_t deadline = machine_.now_ns() + timeout_ns;
    // Only disassociations recorded after this call end the handshake; older ones on the port are
    // ignored.
    const std::size_t statuses_before = adapter_.status_indications().size();
    auto disassociated = [&] {
        const auto& statuses = adapter_.status_indications();
        for (std::size_t i = statuses_before; i < statuses.size(); ++i)
            if (statuses[i].code == NDIS_STATUS_DOT11_DISASSOCIATION && statuses[i].port == port_) return true;
        return false;
    };
    for (;;) {
        // Polling comes first each pass, so a key message already received is answered before the
        // state, disassociation and deadline checks.
        poll();
        if (core_.state() == SupplicantState::Complete) return true;
        if (core_.state() == SupplicantState::Failed) return false;
        if (disassociated()) {
            core_.fail("the access point disassociated");
            return false;
        }
        if (machine_.now_ns() >= deadline) {
            // The reason tells which wait ran out: in WaitingForMessage3 "no message 3 in time",
            // in any other state "no key message in time".
            core_.fail(core_.state() == SupplicantState::WaitingForMessage3 ? "no message 3 in time"
                                                                             : "no key message in time");
            return false;
        }
        // The run stops on a new receive on any port, the deadline or a disassociation; the next
        // pass decides which.
        const bool ran = machine_.run_until([&] {
            return adapter_.receives().size() > next_receive_ || machine_.now_ns() >= deadline || disassociated();
        });
        // When run_until reports false, time jumps to the deadline, so the next pass fails on the
        // deadline check instead of looping without progress.
        if (!ran) machine_.advance(deadline > machine_.now_ns() ? deadline - machine_.now_ns() : 0);
    }
}

}  // namespace tools
