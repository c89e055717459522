// The controller's data path: send rings consumed onto the wire (checksums, large send, VLAN insertion applied)
// and frames from the wire placed in posted buffers and reported through the receive return rings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devices {

class EthController;

// What the chip reports with a received frame besides its bytes (a test sets what the wire cannot carry).
struct EthRxMeta {
    unsigned ring = 0;                     // the return ring (0-3) the frame is steered to
    std::optional<std::uint32_t> rss_hash; // with a hash type 0 IPv4, 1 TCP/IPv4, 2 IPv6, 3 TCP/IPv6
    std::uint32_t rss_type = 0;
    std::uint16_t error_bits = 0;          // receive errors the MAC saw
    bool ipsec = false, ipsec_processed = false;
};

// Bad return descriptors the chip writes in hostile mode, one per frame while set.
enum class EthHostile { off, zero_length, runt, longer_than_buffer, unknown_cookie, cookie_out_of_range, index_out_of_range };

class EthDataPath {
public:
    EthDataPath(EthController& owner, std::uint32_t chip_rev_id);

    // Send producer mailboxes (host and NIC-memory rings) and return-ring consumer mailboxes.
    bool watches(std::uint32_t offset) const;
    void register_written(std::uint32_t offset, std::uint32_t value);
    void reset();

    // The wire: frames the chip sends go to the peer (a test, a loopback or another controller).
    using Peer = std::function<void(std::span<const std::uint8_t>)>;
    void connect(Peer peer) { peer_ = std::move(peer); }
    void loopback() { connect([this](std::span<const std::uint8_t> f) { receive(f); }); }
    static void connect_pair(EthDataPath& a, EthDataPath& b);

    // A frame arrives from the wire (without its frame check sequence). False when no buffer was posted or the
    // return ring is full: the frame is lost and counted.
    bool receive(std::span<const std::uint8_t> frame, const EthRxMeta& meta = {});

    // A frame the chip itself puts on the wire (the management firmware's answers while the host sleeps).
    void to_wire(std::span<const std::uint8_t> frame) {
        if (peer_) peer_(frame);
    }

    // Called after the driver wrote a return ring's consumer mailbox (a test can feed the next frame from here).
    std::function<void(unsigned ring, std::uint32_t consumer)> on_return_consumer;

    // While held, descriptors are fetched but nothing is sent and the consumer index stays.
    void hold_transmit(bool hold);
    EthHostile hostile = EthHostile::off;
    // A DMA fault: while set, the byte at this offset of every frame the chip takes from the host is flipped.
    std::optional<std::size_t> corrupt_byte;
    std::uint64_t frames_looped() const { return frames_looped_; }

    std::uint64_t frames_sent() const { return frames_sent_; }
    std::uint64_t frames_received() const { return frames_received_; }
    std::uint64_t receive_drops() const { return receive_drops_; }
    std::uint32_t send_consumer(unsigned ring) const { return ring < 16 ? consumer_[ring] : 0; }

private:
    void transmit(unsigned ring);
    // Checksums and the VLAN tag as the frame's first descriptor asks, in place.
    void finish_frame(std::vector<std::uint8_t>& frame, std::uint16_t flags, std::uint16_t vlan);
    void put_on_wire(std::span<const std::uint8_t> frame, std::uint16_t flags, std::uint16_t mss_word);
    void emit(std::span<const std::uint8_t> frame);  // one frame to the wire, or back into receive when looped
    std::uint32_t mss_of(std::uint16_t mss_word) const;
    bool multiple_send_rings() const;
    void report(const std::string& message) const;

    EthController& owner_;
    std::uint32_t family_;
    std::uint32_t consumer_[16]{};
    std::uint32_t producer_[16]{};
    std::uint32_t return_producer_[4]{};
    std::uint32_t return_consumer_[4]{};
    bool held_ = false;
    Peer peer_;
    std::uint64_t frames_sent_ = 0, frames_received_ = 0, receive_drops_ = 0, frames_looped_ = 0;
    // Frame buffers kept from one frame to the next: the data path allocates nothing per frame once warm.
    std::vector<std::uint8_t> tx_frame_, rx_frame_;
};

}  // namespace devices
