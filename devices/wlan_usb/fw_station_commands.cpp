// The running adapter firmware: information, radio, power, maintenance and interface commands, each checking
// the body and answering from state; the heart beats and debug records the firmware raises on its own.
#include <algorithm>
#include <memory>
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "host/machine.h"

namespace wlan_fw {

namespace {

// Offset of the first body byte, right after the command header; every body offset below counts
// from the start of the command, so kBody + 2 is the word after the action word.
constexpr std::size_t kBody = kHostCmdHeaderSize;

// True only for exactly six bytes with the group bit (bit 0 of the first byte) clear and at least
// one non-zero byte: 01:00:5E:00:00:01 fails the group test, six zero bytes fail the non-zero
// test, and 02:11:22:33:44:55 passes.
bool unicast_address(std::span<const std::uint8_t> mac) {
    return mac.size() == 6 && (mac[0] & 0x01) == 0 &&
           std::any_of(mac.begin(), mac.end(), [](auto b) { return b != 0; });
}

// A body that the firmware answers with nothing but its header.
bool all_zero(std::span<const std::uint8_t> bytes) {
    // all_of over an empty span is true, so a command with no body bytes at all also counts as all
    // zero.
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

// Accepts 1 to 14 and 34 to 165 inclusive, so 0 and 15 to 33 are refused; any value inside either
// range passes.
bool valid_channel(std::uint16_t channel) { return (channel >= 1 && channel <= 14) || (channel >= 34 && channel <= 165); }

}  // namespace

// GET_LOG: seventeen counters.
FirmwareSim::Reply FirmwareSim::cmd_get_log(const Request& request) {
    // A wrong size is answered with the echoed header and the malformed result, before any state
    // is read.
    if (!expect_size(request, kGetLogSize)) return echo(request, kResultMalformed);
    Reply reply;
    // Counter i lands at kBody + 4 * i, so counter 3 is at kBody + 12.
    for (std::size_t i = 0; i < kLogCounters; ++i) put_u32(reply.response, kBody + 4 * i, state_.log_counters[i]);
    return reply;
}

// GET_STATS: the 802.11 counters and, at the end, the EAPOL counters.
FirmwareSim::Reply FirmwareSim::cmd_get_stats(const Request& request) {
    if (!expect_size(request, kGetStatsSize)) return echo(request, kResultMalformed);
    Reply reply;
    // The reply is sized to the whole command first, so the EAPOL words at kStatsEapolOffset sit
    // at their fixed place whatever the stats loop wrote.
    reply.response.resize(kGetStatsSize);
    for (std::size_t i = 0; i < kStatsCounters; ++i) put_u32(reply.response, kBody + 4 * i, state_.stats_counters[i]);
    // EAPOL counters are 16-bit and two bytes apart, so counter i is at kBody + kStatsEapolOffset
    // + 2 * i.
    for (std::size_t i = 0; i < kEapolCounters; ++i)
        put_u16(reply.response, kBody + kStatsEapolOffset + 2 * i, state_.eapol_counters[i]);
    return reply;
}

// REG_ACCESS_2 to 5: byte registers of four kinds.
FirmwareSim::Reply FirmwareSim::cmd_reg_access_byte(const Request& request) {
    // fixed_action yields the action word only for a command of the fixed size with an accepted
    // action; an empty result is answered as malformed.
    const auto action = fixed_action(request, kRegAccessSize);
    if (!action) return echo(request, kResultMalformed);
    std::size_t kind = 0;
    // The command code picks one of four separate register maps; any code other than 2, 3 and 4
    // that reaches here uses the fourth map.
    switch (static_cast<Cmd>(request.header.code)) {
        case Cmd::reg_access_2: kind = 0; break;
        case Cmd::reg_access_3: kind = 1; break;
        case Cmd::reg_access_4: kind = 2; break;
        default: kind = 3; break;
    }
    const ByteReader in(request.command);
    // Body layout: action word, register offset at +2, value byte at +4, then three bytes (+5 to
    // +7) that a set must leave zero.
    const std::uint16_t offset = in.u16(kBody + 2);
    auto& registers = state_.byte_registers[kind];
    if (*action == kActSet) {
        // A value that spills past its first byte is refused, so a value field of 0x34 0x12 0x00
        // 0x00 fails because byte +5 is 0x12.
        if (in.u8(kBody + 5) != 0 || in.u16(kBody + 6) != 0)
            return malformed(request, "a byte register written with more than a byte");
        registers[offset] = in.u8(kBody + 4);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, offset);
    // A register never written reads back 0; count is checked first so a get does not insert the
    // offset into the map through operator[].
    put_u8(reply.response, kBody + 4, registers.count(offset) ? registers[offset] : 0);
    // The reply always ends at the fixed command size, whatever length the writes before it left.
    reply.response.resize(kRegAccessSize);
    return reply;
}

// RADIO_CONTROL: the radio on or off; the word travels with every action.
FirmwareSim::Reply FirmwareSim::cmd_radio_control(const Request& request) {
    const auto action = fixed_action(request, kRadioControlSize);
    if (!action) return echo(request, kResultMalformed);
    // The word is read and checked for every action, so even a get carrying 2 is refused; a set
    // stores true only for 1.
    const std::uint16_t on = ByteReader(request.command).u16(kBody + 2);
    if (on > 1) return malformed(request, "radio word " + std::to_string(on));
    if (*action == kActSet) state_.radio_on = on == 1;
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.radio_on ? 1 : 0);
    return reply;
}

// RF_CHANNEL: the channel and RF type (bit 0: 5 GHz; bits 4 and up: the secondary channel offset).
FirmwareSim::Reply FirmwareSim::cmd_rf_channel(const Request& request) {
    const auto action = fixed_action(request, kRfChannelSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        const std::uint16_t channel = in.u16(kBody + 2);
        const std::uint16_t rf_type = in.u16(kBody + 4);
        if (!valid_channel(channel)) return malformed(request, "channel " + std::to_string(channel));
        // Bit 0 of the RF type must match the band of the channel: above 14 needs it set, 1 to 14
        // needs it clear; channel 36 with 0x0010 is refused, with 0x0011 accepted. The upper bits
        // are stored as given.
        if ((rf_type & 1) != (channel > 14 ? 1 : 0))
            return malformed(request, "RF type " + hex_text(rf_type) + " for channel " + std::to_string(channel));
        state_.rf_channel = channel;
        state_.rf_type = rf_type;
    }
    // A get ignores the channel and type words of its body and reports the stored pair.
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.rf_channel);
    put_u16(reply.response, kBody + 4, state_.rf_type);
    reply.response.resize(kRfChannelSize);
    return reply;
}

// RF_ANTENNA: its own action words (3 set, 0x000c get) and the antenna mode.
FirmwareSim::Reply FirmwareSim::cmd_rf_antenna(const Request& request) {
    // Only this command's own set and get words are accepted here, not the shared action words.
    const auto action = fixed_action(request, kRfAntennaSize, {kRfAntennaActSet, kRfAntennaActGet});
    if (!action) return echo(request, kResultMalformed);
    if (*action == kRfAntennaActSet) {
        const std::uint16_t mode = ByteReader(request.command).u16(kBody + 2);
        // A single antenna numbered 1 up to config_.antennas, or kAntennaBoth when at least two
        // exist; mode 0 never passes. With one antenna, only mode 1 is accepted.
        const bool one = mode >= 1 && mode <= config_.antennas;
        const bool both = mode == kAntennaBoth && config_.antennas >= 2;
        // A well-formed mode the configuration cannot provide is answered with the failure result,
        // not malformed, and leaves the stored mode unchanged.
        if (!one && !both) return echo(request, kResultFailure);
        state_.antenna_mode = mode;
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.antenna_mode);
    return reply;
}

// DEAUTHENTICATE: the peer and the reason; the answer names the peer.
FirmwareSim::Reply FirmwareSim::cmd_deauthenticate(const Request& request) {
    if (!expect_size(request, kDeauthenticateSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // The peer is the first six body bytes; the reason word follows at +6.
    const auto peer = in.bytes(kBody, 6);
    if (!unicast_address(peer)) return malformed(request, "peer is not a unicast address");
    MacAddress mac{};
    std::copy(peer.begin(), peer.end(), mac.begin());
    // Every accepted deauthentication is recorded with its reason, whether or not it ends a link.
    state_.deauthentications.emplace_back(mac, in.u16(kBody + 6));
    InterfaceState& iface = *request.iface;
    // Only an infrastructure link whose BSSID is the peer is torn down; any other address is
    // recorded and nothing more.
    if (iface.link.kind == StationLink::Kind::infrastructure && iface.link.bssid == mac) {
        std::vector<std::uint8_t> frame(24, 0);
        frame[0] = 0xC0;  // deauthentication, to the access point
        // Receiver at byte 4 and BSSID at byte 16 are both the access point, transmitter at byte
        // 10 is this interface, and the reason word follows the 24-byte header.
        put_bytes(frame, 4, mac);
        put_bytes(frame, 10, iface.mac);
        put_bytes(frame, 16, mac);
        put_u16(frame, 24, in.u16(kBody + 6));
        log_air(true, std::move(frame));
        // The link is ended only after the frame is built and logged, so the frame uses the
        // interface's address while the link is still in place.
        end_link(iface);
    }
    return echo(request);
}

// LEAKY_AP_DETECTION: a period, no action word.
FirmwareSim::Reply FirmwareSim::cmd_leaky_ap_detection(const Request& request) {
    if (!expect_size(request, kLeakyApSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // Body: a 32-bit period at the start, then one byte that must be zero.
    if (in.u8(kBody + 4) != 0) return malformed(request, "byte behind the period is not 0");
    state_.leaky_ap_period = in.u32(kBody);
    return echo(request);
}

// AD_HOC_STOP: the header alone.
FirmwareSim::Reply FirmwareSim::cmd_ad_hoc_stop(const Request& request) {
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    // The stop is counted even when no ad-hoc link exists; only a started or joined ad-hoc link is
    // ended, and an infrastructure link is left alone.
    ++state_.ad_hoc_stops;
    InterfaceState& iface = *request.iface;
    if (iface.link.kind == StationLink::Kind::ad_hoc_started || iface.link.kind == StationLink::Kind::ad_hoc_joined)
        end_link(iface);
    return echo(request);
}

// EEPROM_READ: count bytes from an offset; a read past the EEPROM is refused.
FirmwareSim::Reply FirmwareSim::cmd_eeprom_read(const Request& request) {
    // Only the get action is accepted.
    const auto action = fixed_action(request, kEepromReadSize, {kActGet});
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const std::uint16_t offset = in.u16(kBody + 2);
    const std::uint16_t count = in.u16(kBody + 4);
    // Two limits, both answered with failure: count must fit in the largest command after the
    // fixed part, and offset plus count must stay inside the EEPROM. Widening offset keeps the sum
    // from wrapping in 16 bits: 0xFFF0 + 0x20 is 0x10010, not 0x10.
    if (count > kMaxCommandSize - kEepromReadFixedSize || std::size_t{offset} + count > state_.eeprom.size())
        return echo(request, kResultFailure);
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, offset);
    put_u16(reply.response, kBody + 4, count);
    // The EEPROM bytes follow the fixed part directly.
    put_bytes(reply.response, kEepromReadFixedSize, std::span(state_.eeprom).subspan(offset, count));
    // The reply ends exactly after the copied bytes, so a count of 0 yields only the fixed part.
    reply.response.resize(kEepromReadFixedSize + count);
    return reply;
}

// CODE_UPGRADE: a block passed through; the answer carries it back.
FirmwareSim::Reply FirmwareSim::cmd_code_upgrade(const Request& request) {
    // The header size must exceed the header, so a block has at least one byte.
    if (request.header.size <= kHostCmdHeaderSize) return malformed(request, "no block");
    // The block is taken from the command span, everything after the header.
    const auto block = request.command.subspan(kBody);
    // Blocks are kept in arrival order; their contents are not examined.
    state_.code_upgrade_blocks.emplace_back(block.begin(), block.end());
    return echo(request);
}

// MEM_ACCESS: one 32-bit word of firmware memory.
FirmwareSim::Reply FirmwareSim::cmd_mem_access(const Request& request) {
    const auto action = fixed_action(request, kMemAccessSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // Address at +4 and value at +8; the word at +2 is not read.
    const std::uint32_t address = in.u32(kBody + 4);
    // Only word-aligned addresses are accepted: 0x1000 passes, 0x1002 gets failure and no state
    // change.
    if ((address & 3) != 0) return echo(request, kResultFailure);
    if (*action == kActSet) state_.memory[address] = in.u32(kBody + 8);
    Reply reply = action_reply(*action);
    put_u32(reply.response, kBody + 4, address);
    // A word never written reads 0; count avoids inserting the address on a get.
    put_u32(reply.response, kBody + 8, state_.memory.count(address) ? state_.memory[address] : 0);
    return reply;
}

// INACTIVITY_TIMEOUT: four time-outs.
FirmwareSim::Reply FirmwareSim::cmd_inactivity_timeout(const Request& request) {
    const auto action = fixed_action(request, kInactivityTimeoutSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet)
        for (std::size_t i = 0; i < 4; ++i) state_.inactivity_timeouts[i] = in.u16(kBody + 2 + 2 * i);
    Reply reply = action_reply(*action);
    for (std::size_t i = 0; i < 4; ++i) put_u16(reply.response, kBody + 2 + 2 * i, state_.inactivity_timeouts[i]);
    reply.response.resize(kInactivityTimeoutSize);
    return reply;
}

// 11N_CFG: the transmit capability and transmit information words, kept on a set and answered on both.
FirmwareSim::Reply FirmwareSim::cmd_11n_cfg(const Request& request) {
    const auto action = fixed_action(request, k11nCfgSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        // Both words are stored without range checks.
        state_.ht_tx_cap = in.u16(kBody + 2);
        state_.ht_tx_info = in.u16(kBody + 4);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.ht_tx_cap);
    put_u16(reply.response, kBody + 4, state_.ht_tx_info);
    reply.response.resize(k11nCfgSize);
    return reply;
}

// SYSCLOCK_CFG: two clock words and a list of at most sixteen clocks.
FirmwareSim::Reply FirmwareSim::cmd_sysclock_cfg(const Request& request) {
    const auto action = fixed_action(request, kSysclockCfgSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        // The word at +6 is the clock list length in bytes, and the clocks start at +8. It must be
        // even and name at most kSysclockMaxClocks clocks: 6 bytes means three clocks, 7 is
        // refused.
        const std::uint16_t list_bytes = in.u16(kBody + 6);
        if (list_bytes % 2 != 0 || list_bytes / 2 > kSysclockMaxClocks)
            return malformed(request, "clock list of " + std::to_string(list_bytes) + " bytes");
        // Nothing is stored until the length passes, so a refused set keeps the earlier clocks and
        // words.
        state_.clock_1 = in.u16(kBody + 2);
        state_.clock_2 = in.u16(kBody + 4);
        state_.clocks.clear();
        for (std::size_t i = 0; i < list_bytes / 2u; ++i) state_.clocks.push_back(in.u16(kBody + 8 + 2 * i));
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.clock_1);
    put_u16(reply.response, kBody + 4, state_.clock_2);
    // The reply reports the list in bytes again, two per stored clock.
    put_u16(reply.response, kBody + 6, static_cast<std::uint16_t>(2 * state_.clocks.size()));
    for (std::size_t i = 0; i < state_.clocks.size(); ++i) put_u16(reply.response, kBody + 8 + 2 * i, state_.clocks[i]);
    reply.response.resize(kSysclockCfgSize);
    return reply;
}

// MODULE_TYPE: one word.
FirmwareSim::Reply FirmwareSim::cmd_module_type(const Request& request) {
    const auto action = fixed_action(request, kModuleTypeSize);
    if (!action) return echo(request, kResultMalformed);
    // Any value is stored as the module type.
    if (*action == kActSet) state_.module_type = ByteReader(request.command).u16(kBody + 2);
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.module_type);
    return reply;
}

// RSSI_INFO: the averaging factors (set) and the eight signal figures.
FirmwareSim::Reply FirmwareSim::cmd_rssi_info(const Request& request) {
    const auto action = fixed_action(request, kRssiInfoSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        // Factor 2 is at +2 and factor 1 at +4; only a set changes them.
        state_.rssi_factor_2 = in.u16(kBody + 2);
        state_.rssi_factor_1 = in.u16(kBody + 4);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.rssi_factor_2);
    put_u16(reply.response, kBody + 4, state_.rssi_factor_1);
    // The signal figures follow from +6, one word each; they are read only, never set by this
    // command.
    for (std::size_t i = 0; i < state_.signal.size(); ++i)
        put_u16(reply.response, kBody + 6 + 2 * i, static_cast<std::uint16_t>(state_.signal[i]));
    reply.response.resize(kRssiInfoSize);
    return reply;
}

// FUNC_IF_CTRL: two words where other commands carry their action; all zeros asks for the words in force.
FirmwareSim::Reply FirmwareSim::cmd_func_if_ctrl(const Request& request) {
    if (!expect_size(request, kFuncIfCtrlSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // A body with any non-zero byte replaces both words, and an all-zero body reads them, so the
    // pair 0, 0 is taken as a read rather than stored.
    if (!all_zero(request.command.subspan(kBody))) state_.func_if_ctrl = {in.u16(kBody), in.u16(kBody + 2)};
    // There is no action word, so the reply is built directly rather than through action_reply.
    Reply reply;
    put_u16(reply.response, kBody, state_.func_if_ctrl[0]);
    put_u16(reply.response, kBody + 2, state_.func_if_ctrl[1]);
    return reply;
}

// TX_POWER_CFG: automatic power or user power groups for rate ranges.
FirmwareSim::Reply FirmwareSim::cmd_tx_power_cfg(const Request& request) {
    const ByteReader in(request.command);
    // The fixed part (action and 32-bit mode) must be present before either is read.
    if (request.header.size < kTxPowerCfgSize) return malformed(request, "shorter than action and mode");
    const std::uint16_t action = in.u16(kBody);
    if (action == kActGet) {
        // A get must be exactly the fixed size with a zero mode field.
        if (!expect_size(request, kTxPowerCfgSize) || !all_zero(request.command.subspan(kBody + 2)))
            return malformed(request, "get with a body");
    } else if (action == kActSet) {
        const std::uint32_t mode = in.u32(kBody + 4);
        // Mode 0 is automatic power and needs no TLV; mode 1 carries the user power groups.
        if (mode > 1) return malformed(request, "mode " + std::to_string(mode));
        std::vector<PowerGroup> groups;
        if (mode == 0) {
            if (!expect_size(request, kTxPowerCfgSize)) return echo(request, kResultMalformed);
        } else {
            // The groups come in exactly one TLV after the fixed part; none or several are
            // malformed.
            const auto tlvs = parse_tlvs(request.command.subspan(kTxPowerCfgSize));
            if (!tlvs || tlvs->size() != 1) return malformed(request, "not one power-group TLV");
            const Tlv& tlv = tlvs->front();
            // The TLV value must be non-empty and hold whole groups, a multiple of kPowerGroupSize
            // bytes.
            if (tlv.type != kTlvPowerGroups || tlv.value.empty() || tlv.value.size() % kPowerGroupSize != 0)
                return malformed(request, "TLV " + hex_text(tlv.type) + " of length " + std::to_string(tlv.value.size()));
            const ByteReader value(tlv.value);
            for (std::size_t g = 0; g < tlv.value.size(); g += kPowerGroupSize) {
                // Group layout: class, first rate, last rate, signed step, signed minimum, signed
                // maximum, HT bandwidth.
                PowerGroup group{value.u8(g),
                                 value.u8(g + 1),
                                 value.u8(g + 2),
                                 static_cast<std::int8_t>(value.u8(g + 3)),
                                 static_cast<std::int8_t>(value.u8(g + 4)),
                                 static_cast<std::int8_t>(value.u8(g + 5)),
                                 value.u8(g + 6)};
                const std::uint8_t c = group.modulation_class;
                // Structural errors are malformed: an unknown class, a reversed rate range, a
                // bandwidth above 1, bandwidth 1 on a non-HT class, or a minimum above the
                // maximum.
                if ((c != kModClassHrDsss && c != kModClassOfdm && c != kModClassHt) ||
                    group.first_rate > group.last_rate || group.ht_bandwidth > 1 ||
                    (group.ht_bandwidth == 1 && c != kModClassHt) || group.power_min > group.power_max)
                    return malformed(request, "power group " + std::to_string(g / kPowerGroupSize) + " is not valid");
                // A group outside the device limits is answered with failure, for example a
                // maximum of 20 when max_tx_power is 18. All groups are checked before anything is
                // stored, so one bad group leaves the mode and groups unchanged.
                if (group.power_min < state_.min_tx_power || group.power_max > state_.max_tx_power)
                    return echo(request, kResultFailure);
                groups.push_back(group);
            }
        }
        state_.tx_power_mode = mode;
        // Setting mode 0 keeps the previous groups, so a later get still reports them alongside
        // mode 0.
        if (mode != 0) state_.power_groups = std::move(groups);
        return echo(request);
    } else {
        return malformed(request, "action " + std::to_string(action) + " not accepted");
    }
    // Only the get path reaches here; every set branch returns above.
    Reply reply = action_reply(kActGet);
    put_u32(reply.response, kBody + 4, state_.tx_power_mode);
    std::size_t offset = kTxPowerCfgSize;
    put_u16(reply.response, offset, kTlvPowerGroups);
    // The TLV length is the group count times kPowerGroupSize, and each group is written with a
    // trailing zero byte.
    put_u16(reply.response, offset + 2, static_cast<std::uint16_t>(state_.power_groups.size() * kPowerGroupSize));
    offset += kTlvHeaderSize;
    for (const PowerGroup& g : state_.power_groups) {
        const std::uint8_t bytes[kPowerGroupSize] = {g.modulation_class, g.first_rate,
                                                     g.last_rate,        static_cast<std::uint8_t>(g.power_step),
                                                     static_cast<std::uint8_t>(g.power_min),
                                                     static_cast<std::uint8_t>(g.power_max),
                                                     g.ht_bandwidth,     0};
        put_bytes(reply.response, offset, bytes);
        offset += kPowerGroupSize;
    }
    reply.response.resize(offset);
    return reply;
}

// GET_LINK_STATS: the link summary.
FirmwareSim::Reply FirmwareSim::cmd_get_link_stats(const Request& request) {
    if (!expect_size(request, kGetLinkStatsSize)) return echo(request, kResultMalformed);
    Reply reply;
    // The stored link summary is copied byte for byte after the header.
    put_bytes(reply.response, kBody, state_.link_stats);
    return reply;
}

// HEART_BEAT: the host's and the device's beat periods; the firmware beats on the device period.
FirmwareSim::Reply FirmwareSim::cmd_heart_beat(const Request& request) {
    const auto action = fixed_action(request, kHeartBeatSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    HeartBeatState& hb = state_.heart_beat;
    if (*action == kActSet) {
        // On a set the host period and third word are always stored; the device period changes
        // only when the word is not kHeartBeatPeriodUnchanged.
        hb.host_period = in.u16(kBody + 2);
        const std::uint16_t device = in.u16(kBody + 4);
        hb.third = in.u16(kBody + 6);
        if (device != kHeartBeatPeriodUnchanged) {
            hb.device_period = device;
            // Raising the generation makes any beat already scheduled return without raising an
            // event, so a new period never runs alongside the old one; a period of 0 stops
            // beating.
            ++hb.generation;
            // The new chain raises its events for the interface that sent this command.
            if (device != 0) schedule_heart_beat(request.iface->bss_type, request.iface->bss_num);
        }
    } else if (!all_zero(request.command.subspan(kBody + 2))) {
        return malformed(request, "get with periods");
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, hb.host_period);
    put_u16(reply.response, kBody + 4, hb.device_period);
    put_u16(reply.response, kBody + 6, hb.third);
    return reply;
}

// Each beat schedules the next, so one chain runs per generation. Without a machine, or with a
// device period of 0, nothing is scheduled. The delay is device_period * kHeartBeatUnitNs
// nanoseconds.
void FirmwareSim::schedule_heart_beat(std::uint8_t bss_type, std::uint8_t bss_num) {
    host::Machine* machine = host::Machine::current_or_null();
    HeartBeatState& hb = state_.heart_beat;
    if (machine == nullptr || hb.device_period == 0) return;
    const std::uint64_t generation = hb.generation;
    // The id is shared because schedule_after returns it only after the callback is built; the
    // callback reads it through the pointer to remove itself from scheduled_.
    auto id = std::make_shared<std::uint64_t>(0);
    *id = machine->schedule_after(hb.device_period * kHeartBeatUnitNs, DISPATCH_LEVEL, 0, "wlan_fw heart beat",
                                  [this, id, generation, bss_type, bss_num] {
                                      // The id is dropped first, so it leaves scheduled_ even when
                                      // the beat turns out stale.
                                      scheduled_.erase(*id);
                                      HeartBeatState& beat = state_.heart_beat;
                                      // A beat from an older generation, or one firing after the
                                      // firmware is no longer initialised, ends its chain here.
                                      if (beat.generation != generation || !state_.initialised) return;
                                      if (!beat.silent) {
                                          ++beat.beats_raised;
                                          raise_event(kEventHeartBeat, bss_type, bss_num);
                                      }
                                      // A silent firmware still reschedules, so clearing silent
                                      // resumes events without a new HEART_BEAT command.
                                      schedule_heart_beat(bss_type, bss_num);
                                  });
    scheduled_.insert(*id);
}

// Silence suppresses only the events; the chain keeps running and beats_raised stops counting.
void FirmwareSim::set_heart_beat_silent(bool silent) { state_.heart_beat.silent = silent; }

void FirmwareSim::inject_debug_record(std::string_view text, std::uint8_t kind, std::uint64_t delay_ns) {
    RxFrame record;
    record.pkt_type = kRxPktTypeDebug;
    // The payload is zero up to kDebugRecordTextOffset, with the kind in byte 0; the text follows
    // with no terminator.
    record.payload.assign(kDebugRecordTextOffset, 0);
    record.payload[0] = kind;
    record.payload.insert(record.payload.end(), text.begin(), text.end());
    // The record is delivered as a single received frame after delay_ns.
    inject_rx(std::span(&record, 1), delay_ns);
}

// BSS_MODE: the interface's mode byte (station: 0 infrastructure, 1 ad hoc; micro-AP: 2).
FirmwareSim::Reply FirmwareSim::cmd_bss_mode(const Request& request) {
    if (!expect_size(request, kBssModeSize)) return echo(request, kResultMalformed);
    // The mode is the first body byte; 0 to 2 are accepted and stored on the requesting interface.
    const std::uint8_t mode = ByteReader(request.command).u8(kBody);
    if (mode > 2) return malformed(request, "mode " + std::to_string(mode));
    request.iface->bss_mode = mode;
    return echo(request);
}

// MGMT_IE_LIST: the interface's custom-IE slots, set entry by entry or read as one list.
FirmwareSim::Reply FirmwareSim::cmd_mgmt_ie_list(const Request& request) {
    // The fixed part covers the action word and the TLV header.
    if (request.header.size < kMgmtIeListFixedSize) return malformed(request, "shorter than action and TLV header");
    if (!expect_action(request, {kActGet, kActSet})) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const std::uint16_t action = in.u16(kBody);
    const std::uint16_t type = in.u16(kBody + 2);
    const std::uint16_t length = in.u16(kBody + 4);
    // A different TLV type is answered as unsupported, not malformed.
    if (type != kTlvMgmtIeList) return unsupported(request, "TLV type " + hex_text(type));
    // The TLV length must account for every remaining byte of the command.
    if (kMgmtIeListFixedSize + std::size_t{length} != request.header.size)
        return malformed(request, "list of " + std::to_string(length) + " bytes in a command of " +
                                      std::to_string(request.header.size));
    auto& slots = request.iface->custom_ies;
    if (action == kActSet) {
        // Entries are applied to a copy, so a malformed entry midway leaves every slot as it was.
        std::map<std::uint16_t, CustomIe> updated = slots;
        std::size_t pos = kMgmtIeListFixedSize;
        // Each entry is index, mask and IE length words, then that many IE bytes.
        while (pos < request.header.size) {
            if (!in.has(pos, 6)) return malformed(request, "entry header cut off");
            const std::uint16_t index = in.u16(pos);
            const std::uint16_t mask = in.u16(pos + 2);
            const std::uint16_t ie_len = in.u16(pos + 4);
            if (index >= kCustomIeSlots) return malformed(request, "slot index " + std::to_string(index));
            if (ie_len > kCustomIeMaxLength || !in.has(pos + 6, ie_len))
                return malformed(request, "entry of " + std::to_string(ie_len) + " bytes");
            const auto ie = in.bytes(pos + 6, ie_len);
            // An entry with mask 0 and length 0 empties its slot; any other entry replaces the
            // slot's mask and IE.
            if (mask == 0 && ie_len == 0)
                updated.erase(index);
            else
                updated[index] = CustomIe{mask, std::vector<std::uint8_t>(ie.begin(), ie.end())};
            pos += 6 + ie_len;
        }
        slots = std::move(updated);
        return echo(request);
    }
    // A read may carry a TLV length of only 0 or 2.
    if (length != 0 && length != 2) return malformed(request, "read carrying entries");
    Reply reply = action_reply(kActGet);
    std::size_t pos = kMgmtIeListFixedSize;
    // The slots are kept in a map, so a read lists them in ascending index order.
    for (const auto& [index, slot] : slots) {
        put_u16(reply.response, pos, index);
        put_u16(reply.response, pos + 2, slot.mask);
        put_u16(reply.response, pos + 4, static_cast<std::uint16_t>(slot.ie.size()));
        put_bytes(reply.response, pos + 6, slot.ie);
        pos += 6 + slot.ie.size();
    }
    // The TLV header is written last, once the entries' total length is known.
    put_u16(reply.response, kBody + 2, kTlvMgmtIeList);
    put_u16(reply.response, kBody + 4, static_cast<std::uint16_t>(pos - kMgmtIeListFixedSize));
    reply.response.resize(pos);
    return reply;
}

// NET_MONITOR: monitor mode on or off, its filter and channel.
FirmwareSim::Reply FirmwareSim::cmd_net_monitor(const Request& request) {
    const auto action = fixed_action(request, kNetMonitorSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    NetMonitorState& monitor = state_.net_monitor;
    if (*action == kActSet) {
        const std::uint16_t enable = in.u16(kBody + 2);
        // The enable word must be 0 or 1.
        if (enable > 1) return malformed(request, "enable word " + std::to_string(enable));
        if (enable == 1) {
            // When enabling, the channel TLV at +6 must have length 2; band is at +10 and channel
            // at +11, and the filter word is at +4.
            if (in.u16(kBody + 6) != kTlvChannelBand || in.u16(kBody + 8) != 2)
                return malformed(request, "channel TLV " + hex_text(in.u16(kBody + 6)) + " of length " +
                                              std::to_string(in.u16(kBody + 8)));
            const std::uint8_t channel = in.u8(kBody + 11);
            if (!valid_channel(channel)) return malformed(request, "channel " + std::to_string(channel));
            monitor = NetMonitorState{1, in.u16(kBody + 4), in.u8(kBody + 10), channel};
        } else {
            if (!all_zero(request.command.subspan(kBody + 4))) return malformed(request, "settings with enable 0");
            // Disabling requires every later byte to be zero and keeps the filter, band and
            // channel, so a get still reports them.
            monitor.enable = 0;
        }
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, monitor.enable);
    put_u16(reply.response, kBody + 4, monitor.filter);
    put_u16(reply.response, kBody + 6, kTlvChannelBand);
    put_u16(reply.response, kBody + 8, 2);
    put_u8(reply.response, kBody + 10, monitor.band);
    put_u8(reply.response, kBody + 11, monitor.channel);
    reply.response.resize(kNetMonitorSize);
    return reply;
}

// TIMESLICE_STATS: the multi-channel switching figures and one entry per time slice.
FirmwareSim::Reply FirmwareSim::cmd_timeslice_stats(const Request& request) {
    if (!expect_size(request, kTimesliceStatsSize)) return echo(request, kResultMalformed);
    const TimesliceState& t = state_.timeslices;
    Reply reply;
    // Five 32-bit figures fill +0 to +19 of the body.
    put_u32(reply.response, kBody, t.radio_temperature);
    put_u32(reply.response, kBody + 4, t.min_switch);
    put_u32(reply.response, kBody + 8, t.max_switch);
    put_u32(reply.response, kBody + 12, t.avg_switch);
    put_u32(reply.response, kBody + 16, t.switches);
    // The slice count is at +20; entries begin at +24, each kTimesliceEntrySize bytes after the
    // last.
    put_u16(reply.response, kBody + 20, static_cast<std::uint16_t>(t.slices.size()));
    std::size_t pos = kBody + 24;
    for (const auto& slice : t.slices) {
        for (std::size_t i = 0; i < slice.size(); ++i) put_u32(reply.response, pos + 4 * i, slice[i]);
        pos += kTimesliceEntrySize;
    }
    reply.response.resize(pos);
    return reply;
}

// AUTHORIZED_DEVICES: the list of devices allowed to connect.
FirmwareSim::Reply FirmwareSim::cmd_authorized_devices(const Request& request) {
    // The minimum size covers the action word.
    if (request.header.size < kAuthorizedDevicesGetSize) return malformed(request, "no action word");
    if (!expect_action(request, {kActGet, kActSet})) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (in.u16(kBody) == kActSet) {
        if (!in.has(kBody + 2, 2)) return malformed(request, "no device count");
        const std::size_t count = in.u16(kBody + 2);
        // A set must be exactly the fixed part plus six bytes per device: two devices need the
        // fixed size plus 12.
        if (request.header.size != kAuthorizedDevicesSetFixedSize + 6 * count)
            return malformed(request, std::to_string(count) + " devices in a command of " +
                                          std::to_string(request.header.size) + " bytes");
        std::vector<MacAddress> devices;
        for (std::size_t i = 0; i < count; ++i) {
            const auto mac = in.bytes(kAuthorizedDevicesSetFixedSize + 6 * i, 6);
            // One non-unicast entry rejects the whole list, and the previous list stays.
            if (!unicast_address(mac)) return malformed(request, "device " + std::to_string(i) + " is not unicast");
            MacAddress device{};
            std::copy(mac.begin(), mac.end(), device.begin());
            devices.push_back(device);
        }
        // A set replaces the whole list rather than adding to it.
        state_.authorized_devices = std::move(devices);
        return echo(request);
    }
    // A get must be exactly the size of the action word.
    if (!expect_size(request, kAuthorizedDevicesGetSize)) return echo(request, kResultMalformed);
    Reply reply = action_reply(kActGet);
    put_u16(reply.response, kBody + 2, static_cast<std::uint16_t>(state_.authorized_devices.size()));
    for (std::size_t i = 0; i < state_.authorized_devices.size(); ++i)
        put_bytes(reply.response, kAuthorizedDevicesSetFixedSize + 6 * i, state_.authorized_devices[i]);
    reply.response.resize(kAuthorizedDevicesSetFixedSize + 6 * state_.authorized_devices.size());
    return reply;
}

// GET_DEVICE_BOOT_STATUS: the hardware id text, the boot code's version and two status words.
FirmwareSim::Reply FirmwareSim::cmd_device_boot_status(const Request& request) {
    if (!fixed_action(request, kBootStatusSize, {kActGet})) return echo(request, kResultMalformed);
    Reply reply;
    // The reply is zero-filled to full size first, so the unused part of the id field stays zero.
    reply.response.resize(kBody + kBootStatusPayloadSize);
    const std::string& id = config_.hardware_id;
    // At most kBootHardwareIdSize - 1 bytes are copied, leaving a zero byte after the text: with a
    // 16-byte field a 20-character id gives 15 bytes.
    const std::size_t length = std::min(id.size(), kBootHardwareIdSize - 1);
    put_bytes(reply.response, kBody, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), length));
    // Four version words follow the id field, then the two 32-bit status words at +8 and +12 past
    // it.
    for (std::size_t i = 0; i < 4; ++i)
        put_u16(reply.response, kBody + kBootHardwareIdSize + 2 * i, config_.boot_version[i]);
    put_u32(reply.response, kBody + kBootHardwareIdSize + 8, config_.boot_status_1);
    put_u32(reply.response, kBody + kBootHardwareIdSize + 12, config_.boot_status_2);
    return reply;
}

// KEY_MATERIAL: a get answers the first group key; a set installs (key info bit 2) or removes the keys of its key
// parameter TLVs, for the peer of its MAC TLV when it carries one.
FirmwareSim::Reply FirmwareSim::cmd_key_material(const Request& request) {
    constexpr std::uint16_t kTlvKey = 0x0100;
    constexpr std::uint16_t kTlvMac = 0x0120;
    constexpr std::uint16_t kInfoEnabled = 0x0004;
    constexpr std::uint16_t kInfoGroup = 0x0001;
    constexpr std::size_t kKeyMax = 50;
    constexpr MacAddress kAllPeers{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const ByteReader in(request.command);
    if (!in.has(kBody, 2)) return malformed(request, "no action word");
    const std::uint16_t action = in.u16(kBody);
    InterfaceState& iface = *request.iface;
    // A get answers the echo plus at most one key TLV, for the first non-pairwise key in install
    // order; with none, the echo alone.
    if (action == kActGet) {
        Reply reply = echo(request);
        for (const InstalledKey& key : iface.keys) {
            if (key.pairwise()) continue;
            std::vector<std::uint8_t> value(6 + key.key.size());
            put_u16(value, 0, key.type);
            put_u16(value, 2, key.info);
            put_u16(value, 4, static_cast<std::uint16_t>(key.key.size()));
            std::copy(key.key.begin(), key.key.end(), value.begin() + 6);
            // The echo is cut back to header and action word before the TLV is appended.
            reply.response.resize(kBody + 2);
            put_tlv(reply.response, kBody + 2, kTlvKey, value);
            break;
        }
        return reply;
    }
    if (action != kActSet) return malformed(request, "action " + std::to_string(action));
    // min keeps the subspan inside a command shorter than the action word, giving an empty TLV
    // list.
    const auto tlvs = parse_tlvs(request.command.subspan(std::min(request.command.size(), kBody + 2)));
    if (!tlvs) return malformed(request, "a TLV runs past the command");
    // The peer defaults to all-FF; a MAC TLV overrides it, and with several the last one counts.
    MacAddress peer{};
    peer.fill(0xFF);
    for (const Tlv& tlv : *tlvs) {
        if (tlv.type != kTlvMac) continue;
        if (tlv.value.size() != 6) return malformed(request, "MAC TLV of " + std::to_string(tlv.value.size()) + " bytes");
        std::copy(tlv.value.begin(), tlv.value.end(), peer.begin());
    }
    // Keys are handled in a second pass, so the MAC TLV applies wherever it appears in the list.
    for (const Tlv& tlv : *tlvs) {
        if (tlv.type != kTlvKey) continue;
        const ByteReader key(tlv.value);
        if (!key.has(0, 6)) return malformed(request, "key TLV without its type, info and length");
        InstalledKey installed;
        installed.type = key.u16(0);
        installed.info = key.u16(2);
        const std::size_t length = key.u16(4);
        // WEP keys carry their index and default flag before the key bytes; WAPI its index and a flag byte.
        const bool indexed = installed.type == 0 || installed.type == 3;
        // Key bytes start at 8 for types 0 and 3 and at 6 for the rest.
        const std::size_t at = indexed ? 8 : 6;
        // Type 3 always takes 32 bytes, whatever its length word says.
        const std::size_t stored = installed.type == 3 ? 32 : length;
        // The length word is capped at 50 and the bytes taken must be present.
        if (length > kKeyMax || !key.has(at, stored)) return malformed(request, "key length " + std::to_string(length));
        if (indexed) {
            installed.index = key.u8(6);
            installed.default_key = installed.type == 0 && key.u8(7) != 0;
        }
        else installed.index = static_cast<std::uint8_t>(installed.info >> 14);
        const auto bytes = key.bytes(at, stored);
        installed.key.assign(bytes.begin(), bytes.end());
        installed.peer = peer;
        // A group key of any type but 0 applies to all peers.
        if ((installed.info & kInfoGroup) != 0 && installed.type != 0) installed.peer.fill(0xFF);
        // The host's key flush names no peer (an all-zero address): it removes the key of whichever peer.
        const bool any_peer = (installed.info & kInfoEnabled) == 0 && installed.peer == MacAddress{};
        // With any_peer set, every key not bound to all peers matches; otherwise only the exact
        // peer.
        const auto peer_matches = [&](const InstalledKey& k) {
            return any_peer ? k.peer != kAllPeers : k.peer == installed.peer;
        };
        // Type 0 group keys match by index and peer; other keys match on the same pairwise kind
        // and peer, and group keys also on index.
        const auto same = [&](const InstalledKey& k) {
            if (installed.type == 0 && k.type == 0 && !installed.pairwise() && !k.pairwise())
                return k.index == installed.index && peer_matches(k);
            return k.pairwise() == installed.pairwise() && peer_matches(k) &&
                   (installed.pairwise() || k.index == installed.index);
        };
        // Matching keys are removed first, so an install replaces its predecessor and a removal
        // needs only this step.
        std::erase_if(iface.keys, same);
        if ((installed.info & kInfoEnabled) != 0) iface.keys.push_back(std::move(installed));
    }
    return echo(request);
}

}  // namespace wlan_fw
