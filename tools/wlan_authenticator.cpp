// The operating system's WPA2 authenticator for the adapter's own access point: the 4-way handshake over the
// driver's data path and key OIDs.
#include "wlan_authenticator.h"

#include <algorithm>
#include <cstdio>

#include "platform/dot11_status.h"
#include "platform/ndis_driver.h"

namespace tools {
namespace {

namespace wpa = wlan_fw::wpa;
using Taken = wpa::Authenticator::Taken;

// The incoming association completion as NDIS reads it: the peer, the status, the request's frame body
// (capability on) with its offset and size, the reassociation flag.
constexpr std::size_t kCompletionPeer = 4;
constexpr std::size_t kCompletionStatus = 12;
constexpr std::size_t kCompletionReassoc = 17;
constexpr std::size_t kCompletionReqOffset = 20;
constexpr std::size_t kCompletionReqSize = 24;
constexpr std::size_t kCompletionFixed = 64;
constexpr std::size_t kAssocBodyFixed = 4;     // capability, listen interval
constexpr std::size_t kReassocBodyFixed = 10;  // and the current access point
// Disassociate-peer request: header, the peer, the 802.11 reason (4-way handshake timeout).
constexpr std::size_t kDisassociateSize = 12;
constexpr std::uint16_t kReasonHandshakeTimeout = 15;
// When messages go again and how often before the station is given up.
constexpr std::uint64_t kRetryNs = 1000ull * 1000 * 1000;
constexpr int kTries = 3;
constexpr std::size_t kGroupKeyLength = 16;
constexpr std::uint8_t kGroupKeyId = 1;

// Formats the six bytes as lowercase hex separated by colons; the 17 characters plus the
// terminator fill the 18-byte array exactly.
std::string mac_text(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Reads four bytes at `offset` as a little-endian 32-bit value. Indexing is unchecked, so the
// caller must first make sure offset + 4 fits in `bytes`; start_associated does this with its
// kCompletionFixed minimum.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}

}  // namespace

std::vector<std::uint8_t> rsn_psk_ccmp_element() {
    return {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
            0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
}

// Lays out a 24-byte header with duration and sequence left zero, then the eight LLC/SNAP bytes,
// then the body. Body bytes wrap within a byte: `first` 0xFE with `body` 3 gives FE FF 00.
host::Frame native_data_frame(UCHAR ds_bits, const UCHAR* a1, const UCHAR* a2, const UCHAR* a3, std::size_t body,
                              UCHAR first) {
    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = ds_bits;
    for (int i = 0; i < 6; ++i) {
        frame[4 + i] = a1[i];
        frame[10 + i] = a2[i];
        frame[16 + i] = a3[i];
    }
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5}) frame.push_back(b);
    for (std::size_t i = 0; i < body; ++i) frame.push_back(static_cast<UCHAR>(first + i));
    return frame;
}

// Scans from index `from` to the end. A receive matches only when it has exactly one frame whose
// length is the 24-byte header plus the MSDU. The mask on the second byte keeps both DS bits and
// the protected bit, so a protected frame or one with the from-DS bit set does not match. The
// transmitter is compared at bytes 10 to 15 and the MSDU from byte 24 on.
std::size_t indicated_from_station(const host::Adapter& adapter, std::size_t from, NDIS_PORT_NUMBER port,
                                   const Mac& station, std::span<const std::uint8_t> msdu) {
    std::size_t identical = 0;
    for (std::size_t i = from; i < adapter.receives().size(); ++i) {
        const auto& r = adapter.receives()[i];
        if (r.port != port || r.frames.size() != 1 || r.frames[0].size() != 24 + msdu.size()) continue;
        const host::Frame& f = r.frames[0];
        identical += f[0] == 0x08 && (f[1] & 0x43) == 0x01 && std::equal(station.begin(), station.end(), f.begin() + 10) &&
                     std::equal(msdu.begin(), msdu.end(), f.begin() + 24);
    }
    return identical;
}

// An id with no record is not counted, and neither is a completed send with any status other than
// success.
std::size_t sends_succeeded(const host::Adapter& adapter, std::span<const std::uint64_t> sent) {
    std::size_t completed = 0;
    for (auto id : sent) {
        const host::SendRecord* record = adapter.send_record(id);
        completed += record != nullptr && record->completed && record->status == NDIS_STATUS_SUCCESS;
    }
    return completed;
}

// Only the protected bit of the second byte is cleared, and only on a copy; every other byte must
// equal `frame`. A received frame of one byte or none is compared unchanged.
std::size_t opened_as(const std::vector<std::vector<std::uint8_t>>& opened, const host::Frame& frame) {
    std::size_t count = 0;
    for (const auto& received : opened) {
        std::vector<std::uint8_t> clear = received;
        if (clear.size() > 1) clear[1] = static_cast<std::uint8_t>(clear[1] & ~0x40);
        count += clear == frame;
    }
    return count;
}

// next_status_ and next_receive_ start at the current record counts, so status indications and
// receives from before construction are never processed.
WlanAuthenticator::WlanAuthenticator(host::Machine& machine, host::Adapter& adapter, NDIS_PORT_NUMBER port,
                                     std::string passphrase, std::vector<std::uint8_t> ssid, const Mac& bssid,
                                     std::vector<std::uint8_t> own_element)
    : machine_(machine),
      adapter_(adapter),
      port_(port),
      passphrase_(std::move(passphrase)),
      ssid_(std::move(ssid)),
      bssid_(bssid),
      own_element_(std::move(own_element)),
      next_status_(adapter.status_indications().size()),
      next_receive_(adapter.receives().size()) {
    send_context_.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    send_context_.Header.Revision = 1;
    send_context_.Header.Size = sizeof send_context_;
    // EAPOL goes out in the clear only while no pairwise key exists for the station.
    send_context_.usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
    // One group key for the whole BSS, made from the BSS's address.
    gtk_.resize(kGroupKeyLength);
    // Each key byte comes from BSSID byte i % 6, truncated to 8 bits. For example, with bssid_[0]
    // = 0x02, byte 0 is 2*13 + 0 + 5 = 31. The same BSSID always yields the same group key.
    for (std::size_t i = 0; i < gtk_.size(); ++i) gtk_[i] = static_cast<std::uint8_t>(bssid_[i % 6] * 13 + i * 29 + 5);
}

// Linear search. Addresses stay unique in peers_, because start_associated reuses a peer it finds
// instead of adding another.
WlanAuthenticator::Peer* WlanAuthenticator::find(const Mac& address) {
    for (auto& peer : peers_)
        if (peer->address == address) return peer.get();
    return nullptr;
}

std::size_t WlanAuthenticator::start_associated() {
    std::size_t started = 0;
    const auto& statuses = adapter_.status_indications();
    // next_status_ persists between calls, so each indication is examined once. This includes
    // indications skipped for another port, for a failed status or for a short buffer.
    for (; next_status_ < statuses.size(); ++next_status_) {
        const host::StatusRecord& record = statuses[next_status_];
        if (record.code != NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION || record.port != port_) continue;
        const std::span<const std::uint8_t> buffer(record.buffer);
        // The 64-byte minimum also keeps every fixed-offset read below within the buffer.
        if (buffer.size() < kCompletionFixed || le32(buffer, kCompletionStatus) != 0) continue;
        Mac address{};
        std::copy_n(buffer.begin() + kCompletionPeer, 6, address.begin());
        // The station's element from its request; bounded by the buffer before it is read.
        const std::size_t offset = le32(buffer, kCompletionReqOffset);
        const std::size_t size = le32(buffer, kCompletionReqSize);
        // A reassociation body also carries the current access point's address after the
        // capability and listen interval: 10 fixed bytes instead of 4.
        const std::size_t fixed = buffer[kCompletionReassoc] != 0 ? kReassocBodyFixed : kAssocBodyFixed;
        std::vector<std::uint8_t> element;
        // Writing the test as size <= buffer.size() - offset keeps offset + size from overflowing.
        // The size must exceed the fixed part so the span after it is not empty. For example,
        // offset 64 and size 30 on an association read the element from the 26 bytes at 68. When
        // the test fails, the handshake starts with an empty station element.
        if (offset <= buffer.size() && size <= buffer.size() - offset && size > fixed)
            element = wpa::security_element(buffer.subspan(offset + fixed, size - fixed));
        // A station that associates again keeps its Peer, with keyed and refused cleared, so run
        // waits on it again and poll answers it again.
        Peer* peer = find(address);
        if (peer == nullptr) {
            peers_.push_back(std::make_unique<Peer>());
            peer = peers_.back().get();
            peer->address = address;
        }
        peer->keyed = false;
        peer->refused = false;
        peer->auth.station_element = element;
        peer->auth.own_element = own_element_;
        // On failure the peer stays in peers_ with whatever stage start left, and the indication
        // is still consumed.
        if (!peer->auth.start(passphrase_, ssid_, bssid_, address, true, peers_.size())) {
            event("no key from the passphrase: " + mac_text(address) + " not started");
            continue;
        }
        peer->auth.gtk = gtk_;
        peer->auth.gtk_id = kGroupKeyId;
        // Due at once, so the next send_due sends message 1 without waiting for a retry interval.
        peer->next_send_ns = machine_.now_ns();
        event("station " + mac_text(address) + " associated: 4-way handshake started");
        ++started;
    }
    return started;
}

bool WlanAuthenticator::send_message(Peer& peer) {
    const std::vector<std::uint8_t> eapol = peer.auth.message();
    // An empty message means the authenticator has nothing to send at its current stage; no send
    // is made.
    if (eapol.empty()) return false;
    host::SendOptions options;
    options.port = port_;
    // Points each list's media-specific information at the member send_context_, so the pointer
    // stays valid for as long as this authenticator lives.
    options.prepare = [this](NET_BUFFER_LIST* nbl) {
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &send_context_;
    };
    const auto ids = adapter_.send({eapol_frame_from(bssid_, peer.address, eapol)}, options);
    if (ids.empty()) return false;
    // Bounded: a send the device keeps back ends the message as not sent.
    const std::uint64_t deadline = machine_.now_ns() + 1'000'000'000;
    machine_.run_until([&] {
        const host::SendRecord* record = adapter_.send_record(ids.front());
        return record == nullptr || record->completed || machine_.now_ns() >= deadline;
    });
    const host::SendRecord* record = adapter_.send_record(ids.front());
    // A send still held at the deadline counts as not sent here, even though it may complete
    // later.
    return record != nullptr && record->completed && record->status == NDIS_STATUS_SUCCESS;
}

bool WlanAuthenticator::install(const SupplicantKey& key, const Mac& peer) {
    // A pairwise key goes through the key-mapping OID bound to the peer's address; a group key
    // goes through the default-key OID, and `peer` is not used for it.
    std::vector<UCHAR> buffer = key.pairwise ? key_mapping_key_buffer(key, peer) : default_key_buffer(key);
    const NDIS_OID oid = key.pairwise ? OID_DOT11_CIPHER_KEY_MAPPING_KEY : OID_DOT11_CIPHER_DEFAULT_KEY;
    const NDIS_STATUS status = adapter_.set(oid, buffer, port_).status;
    // The buffer holding the key bytes is passed to wipe as soon as the set returns, whatever the
    // status.
    wpa::wipe(buffer);
    return status == NDIS_STATUS_SUCCESS;
}

void WlanAuthenticator::give_up(Peer& peer, const char* why) {
    // refused together with the idle stage takes the peer out of send_due, poll and run's waiting
    // set; keyed keeps its value.
    peer.refused = true;
    peer.auth.stage = wpa::Authenticator::Stage::idle;
    // The request is laid out by hand: header type, revision and size in bytes 0 to 2, the peer's
    // address in bytes 4 to 9, the reason's low byte at 10, and zeros elsewhere.
    std::vector<UCHAR> request(kDisassociateSize, 0);
    request[0] = NDIS_OBJECT_TYPE_DEFAULT;
    request[1] = 1;
    request[2] = static_cast<UCHAR>(kDisassociateSize);
    std::copy(peer.address.begin(), peer.address.end(), request.begin() + 4);
    request[10] = static_cast<UCHAR>(kReasonHandshakeTimeout);
    const NDIS_STATUS status = adapter_.set(OID_DOT11_DISASSOCIATE_PEER_REQUEST, request, port_).status;
    event("station " + mac_text(peer.address) + " refused (" + why + "): disassociated, " +
          (status == NDIS_STATUS_SUCCESS ? "the request succeeded" : "the request failed"));
}

void WlanAuthenticator::send_due() {
    for (auto& peer : peers_) {
        const auto stage = peer->auth.stage;
        // Skips peers that are refused, idle or done, and those whose due time has not come.
        if (peer->refused || stage == wpa::Authenticator::Stage::idle || stage == wpa::Authenticator::Stage::done ||
            machine_.now_ns() < peer->next_send_ns)
            continue;
        // tries counts the sends of this handshake. With kTries 3, the peer is given up at its
        // fourth due time, one kRetryNs after the third send. The reason text depends on whether
        // any of its EAPOL frames were dropped.
        if (peer->auth.tries >= kTries) {
            give_up(*peer, peer->auth.dropped != 0 ? "its answers did not check out" : "no answer");
            continue;
        }
        ++peer->auth.tries;
        if (!send_message(*peer)) event("a message to " + mac_text(peer->address) + " was not sent");
        // The next due time is set even when the send failed, so a failed send is retried like an
        // unanswered one.
        peer->next_send_ns = machine_.now_ns() + kRetryNs;
    }
}

void WlanAuthenticator::poll() {
    while (next_receive_ < adapter_.receives().size()) {
        // next_receive_ advances before the record is examined, so every receive is consumed
        // exactly once, whatever its port or content.
        const host::ReceiveRecord& record = adapter_.receives()[next_receive_++];
        if (record.port != port_) continue;
        std::vector<std::pair<Mac, std::vector<std::uint8_t>>> frames;
        // The EAPOL bytes are copied into vectors of their own before the receive is returned.
        for (const host::Frame& frame : record.frames)
            if (const auto eapol = eapol_of_frame(frame))
                frames.emplace_back(eapol->transmitter, std::vector<std::uint8_t>(eapol->eapol.begin(), eapol->eapol.end()));
        if (frames.empty()) continue;
        // Only receives that carried at least one EAPOL frame are returned here; all others are
        // left as they are.
        if (record.held) adapter_.return_receive(record.id);
        for (const auto& [from, eapol] : frames) {
            Peer* peer = find(from);
            // Frames from stations never started, or already refused, are ignored.
            if (peer == nullptr || peer->refused) continue;
            // take may count a drop. Comparing the counter before and after logs an event only for
            // a drop caused by this frame.
            const std::uint32_t dropped_before = peer->auth.dropped;
            switch (peer->auth.take(eapol)) {
                case Taken::message_3_next:
                    event("message 2 of 4 from " + mac_text(from) + ": MIC verified, message 3 follows");
                    // Makes message 3 due at once instead of after the retry interval.
                    peer->next_send_ns = machine_.now_ns();
                    break;
                case Taken::pairwise_done: {
                    SupplicantKey pairwise;
                    pairwise.pairwise = true;
                    const auto tk = peer->auth.temporal_key();
                    pairwise.key.assign(tk.begin(), tk.end());
                    const bool pairwise_ok = install(pairwise, from);
                    // The temporal key's copy is wiped after the install, whatever its result.
                    wpa::wipe(pairwise.key);
                    bool group_ok = true;
                    // The group key is installed once for the whole BSS, by the first peer to
                    // finish. If that install fails, group_installed_ stays false, the next
                    // finishing peer tries again, and this peer is not keyed.
                    if (!group_installed_) {
                        SupplicantKey group;
                        group.key_id = kGroupKeyId;
                        group.key = gtk_;
                        group_ok = install(group, from);
                        wpa::wipe(group.key);
                        group_installed_ = group_ok;
                    }
                    peer->keyed = pairwise_ok && group_ok;
                    event("message 4 of 4 from " + mac_text(from) + ": MIC verified, keys " +
                          (peer->keyed ? "installed" : "refused by the driver"));
                    break;
                }
                // The station's element in the handshake differs from the one in its association
                // request, so it is disassociated at once.
                case Taken::element_differs: give_up(*peer, "its element differs from its association's"); break;
                case Taken::group_done: break;
                case Taken::dropped:
                    if (peer->auth.dropped != dropped_before)
                        event("EAPOL frame from " + mac_text(from) + " dropped: it does not check out");
                    break;
            }
        }
    }
}

bool WlanAuthenticator::run(std::uint64_t timeout_ns) {
    const std::uint64_t deadline = machine_.now_ns() + timeout_ns;
    // A peer whose handshake ended has nothing more to send, keyed or not (the driver may refuse its key): waiting
    // on it would spin at a clock that no longer moves.
    const auto waiting = [](const auto& p) {
        // A keyed peer no longer counts as waiting, even if its authenticator has not reached
        // done.
        return !p->refused && !p->keyed && p->auth.stage != wpa::Authenticator::Stage::idle &&
               p->auth.stage != wpa::Authenticator::Stage::done;
    };
    const auto settled = [&] { return std::none_of(peers_.begin(), peers_.end(), waiting); };
    for (;;) {
        send_due();
        poll();
        // The checks follow send_due and poll, so a peer refused or keyed in this pass already
        // counts as settled.
        if (settled() || machine_.now_ns() >= deadline) break;
        // wake is the earliest due time of any waiting peer, clamped to no earlier than now and no
        // later than the deadline. For example, at 5 s with a peer due at 4 s, wake is 5 s: no
        // event is scheduled and run_until returns at once.
        std::uint64_t wake = deadline;
        for (const auto& p : peers_)
            if (waiting(p)) wake = std::min(wake, std::max(p->next_send_ns, machine_.now_ns()));
        // A retry's time is an event of its own, so that the machine stops there and not at its next far event.
        const std::size_t seen = next_receive_;
        if (wake > machine_.now_ns())
            machine_.schedule_after(wake - machine_.now_ns(), PASSIVE_LEVEL, 0, "authenticator retry", [] {});
        // Returns as soon as a new receive arrives, so EAPOL answers are handled without waiting
        // for the retry time.
        machine_.run_until([&] { return adapter_.receives().size() > seen || machine_.now_ns() >= wake; });
    }
    // False when there are no peers. A refused peer, or one whose keys the driver refused, also
    // keeps the result false.
    return !peers_.empty() && std::all_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->keyed; });
}

}  // namespace tools
