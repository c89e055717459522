// The running adapter firmware: framing and checks of host transfers, answers with their faults, events and data.
#include "devices/wlan_usb/firmware.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "devices/wlan_usb/fw_bytes.h"
#include "host/machine.h"

namespace wlan_fw {

namespace {

// Where a transmit descriptor puts its frame.
struct FramePlace {
    // The record size of the descriptor kind, and so the smallest offset a frame may start at: a
    // frame never begins inside its own descriptor.
    std::size_t descriptor_size = 0;
    // The largest frame offset this descriptor kind allows; handle_data_out refuses any offset
    // above it.
    std::size_t max_offset = 0;
    std::uint16_t length = 0;
    std::uint16_t offset = 0;
};

// The fields the station and micro-AP transmit descriptors share, and where the frame lies.
template <class Descriptor>
FramePlace take_descriptor_fields(const Descriptor& descriptor, std::size_t max_offset, TransmittedFrame& frame) {
    // Both descriptor records must carry members of these names; the fields are copied into the
    // frame as sent, without checks, and the frame's place comes back for handle_data_out to
    // check.
    frame.pkt_type = descriptor.tx_pkt_type;
    frame.tx_control = descriptor.tx_control;
    frame.priority = descriptor.priority;
    frame.flags = descriptor.flags;
    frame.pkt_delay_2ms = descriptor.pkt_delay_2ms;
    frame.is_80211_frame = descriptor.is_80211_frame;
    return FramePlace{sizeof(Descriptor), max_offset, descriptor.tx_pkt_length, descriptor.tx_pkt_offset};
}

}  // namespace

std::vector<InterfaceConfig> default_interfaces(const MacAddress& permanent_mac) {
    // Index 0, the station, keeps the permanent address as it is; each later row gets an address
    // derived from it by its position in this table.
    const std::pair<std::uint8_t, std::uint8_t> rows[] = {{kBssTypeStation, 0},
                                                          {kBssTypeMicroAp, 0},
                                                          {kBssTypeWifiDirect, 0},
                                                          {kBssTypeWifiDirect, 1},
                                                          {kBssTypeWifiDirect, 2}};
    std::vector<InterfaceConfig> interfaces;
    std::uint8_t index = 0;
    for (const auto& [type, num] : rows) {
        InterfaceConfig iface{type, num, permanent_mac};
        if (index != 0) {
            // With the default permanent address the first byte already has this bit set, so the
            // OR changes nothing there.
            iface.mac[0] |= 0x02;  // the further addresses are the firmware's own: locally administered
            // The index is added to the last byte only, modulo 256, with no carry into byte 4. For
            // example, a last byte of 0x01 gives 0x02 for the micro-AP and 0x05 for the third
            // Wi-Fi Direct interface, while 0xFF plus 1 wraps to 0x00.
            iface.mac[5] = static_cast<std::uint8_t>(iface.mac[5] + index);
        }
        interfaces.push_back(iface);
        ++index;
    }
    return interfaces;
}

FirmwareSim::FirmwareSim(FirmwareConfig config, InSink sink) : config_(std::move(config)), sink_(std::move(sink)) {
    // The defaults are written back into config_, so config() then reports the interfaces actually
    // served.
    if (config_.interfaces.empty()) config_.interfaces = default_interfaces(config_.permanent_mac);
    // Each interface starts with its configured type, number and address, and with no MAC control
    // word set.
    for (const InterfaceConfig& iface : config_.interfaces)
        state_.interfaces.push_back(InterfaceState{iface.bss_type, iface.bss_num, iface.mac, std::nullopt});
    state_.registers = config_.registers;
    state_.radio.networks = config_.neighbourhood;
    state_.radio.radar_channels = config_.radar_channels;
    state_.snmp = {{kSnmpRtsThreshold, 2347}, {kSnmpRetryCount, 7}, {kSnmpFragThreshold, 2346},
                   {kSnmp11dEnable, 0},       {kSnmp11hEnable, 0},  {kSnmpWwsConfig, 0}};
    // Assigns only the TxRateSettings base, so the state's rates and transmit power start as the
    // config's, while the rest of the state is left alone.
    static_cast<TxRateSettings&>(state_) = config_;
    // Automatic power: one group per rate family, over the device's whole range.
    const auto lo = config_.min_tx_power;
    const auto hi = config_.max_tx_power;
    // The two HT groups differ only in their last field, ht_bandwidth (0 and 1); every group has a
    // zero power step and the device's full range from min_tx_power to max_tx_power.
    state_.power_groups = {PowerGroup{kModClassHrDsss, 0, 3, 0, lo, hi, 0}, PowerGroup{kModClassOfdm, 0, 7, 0, lo, hi, 0},
                           PowerGroup{kModClassHt, 0, 32, 0, lo, hi, 0}, PowerGroup{kModClassHt, 0, 32, 0, lo, hi, 1}};
    state_.eeprom.resize(config_.eeprom_size);
    // Byte i holds the low byte of i, so address 0x105 reads 0x05.
    for (std::size_t i = 0; i < state_.eeprom.size(); ++i) state_.eeprom[i] = static_cast<std::uint8_t>(i);
    // Counters with distinct values, so that an answer copied to the wrong place shows.
    for (std::size_t i = 0; i < state_.log_counters.size(); ++i) state_.log_counters[i] = 0x0100 + i;
    for (std::size_t i = 0; i < state_.stats_counters.size(); ++i) state_.stats_counters[i] = 0x0200 + i;
    for (std::size_t i = 0; i < state_.eapol_counters.size(); ++i)
        state_.eapol_counters[i] = static_cast<std::uint16_t>(0x0300 + i);
    for (std::size_t i = 0; i < state_.link_stats.size(); ++i) state_.link_stats[i] = static_cast<std::uint8_t>(0x40 + i);
}

FirmwareSim::~FirmwareSim() {
    // Every transfer still pending is cancelled, because each scheduled callback captures this and
    // would otherwise run on a destroyed object. Transfers are only scheduled while a machine
    // exists, so with no machine there is nothing to cancel.
    if (host::Machine* machine = host::Machine::current_or_null())
        for (std::uint64_t id : scheduled_) machine->cancel(id);
}

std::uint64_t FirmwareSim::now_ns() {
    const host::Machine* machine = host::Machine::current_or_null();
    // Without a machine every timestamp reads 0, and the unanswered-command check in
    // check_command_order then always sees zero elapsed time.
    return machine ? machine->now_ns() : 0;
}

void FirmwareSim::report(std::uint8_t endpoint, std::uint16_t code, std::string what) {
    protocol_errors_.push_back(ProtocolError{now_ns(), endpoint, code, std::move(what)});
}

void FirmwareSim::report(const Request& request, std::string what) {
    // Prefixes the text with the command code, so that errors from several commands can be told
    // apart.
    report(kCommandOutEndpoint, request.header.code,
           "command " + hex_text(request.header.code) + ": " + std::move(what));
}

std::vector<ProtocolError> FirmwareSim::take_protocol_errors() {
    std::vector<ProtocolError> taken;
    // The swap empties the member, so each error is handed out once only; protocol_errors() reads
    // them without taking them.
    taken.swap(protocol_errors_);
    return taken;
}

std::vector<std::uint16_t> FirmwareSim::command_codes() const {
    std::vector<std::uint16_t> codes;
    codes.reserve(commands_.size());
    for (const ReceivedCommand& command : commands_) codes.push_back(command.code);
    return codes;
}

InterfaceState* FirmwareSim::find_interface(std::uint8_t bss_type, std::uint8_t bss_num) {
    // Returns the first match, or nullptr. The pointer goes into state_.interfaces and stays valid
    // only while that vector is not resized.
    for (InterfaceState& iface : state_.interfaces)
        if (iface.bss_type == bss_type && iface.bss_num == bss_num) return &iface;
    return nullptr;
}

void FirmwareSim::add_fault(const CommandFault& fault) {
    faults_.push_back(FaultRule{fault, 0});
}

void FirmwareSim::clear_faults() {
    faults_.clear();
}

std::optional<CommandFault> FirmwareSim::take_fault(std::uint16_t code) {
    std::optional<CommandFault> chosen;
    for (FaultRule& rule : faults_) {
        if (rule.fault.code && *rule.fault.code != code) continue;
        // Each rule whose code matches counts every command, even after an earlier rule has
        // already been chosen, so the rules count independently. The rule added first among those
        // that hit wins.
        const std::uint64_t index = ++rule.seen;
        const std::uint64_t first = rule.fault.nth;
        // A hit is the nth match up to, but not including, nth + count. For example, nth 2 and
        // count 3 hit the 2nd, 3rd and 4th matching commands, and count 0 hits every one from the
        // 2nd on. A spent rule keeps counting but never hits again.
        const bool hit = index >= first && (rule.fault.count == 0 || index < first + rule.fault.count);
        if (hit && !chosen) chosen = rule.fault;
    }
    return chosen;
}

void FirmwareSim::handle_bulk_out(std::uint8_t endpoint_address, std::span<const std::uint8_t> bytes) {
    if (endpoint_address == kCommandOutEndpoint)
        handle_host_command(bytes);
    else if (endpoint_address == kDataOutEndpoint)
        handle_data_out(bytes);
    else if (!bytes.empty())
        report(endpoint_address, 0,
               "transfer on endpoint " + hex_text(endpoint_address, 2) + ", which carries nothing");
}

void FirmwareSim::check_command_order(std::uint16_t code, std::uint16_t sequence) {
    // Sending over an unanswered command is reported only until the host's command timeout has run
    // out. After that, the host may give up and send the next one.
    if (unanswered_token_ != 0 && now_ns() - unanswered_since_ns_ < kHostCommandTimeoutNs)
        report(kCommandOutEndpoint, code,
               "command " + hex_text(code) + " sent while command " + hex_text(unanswered_code_) +
                   " is still unanswered");
    const std::uint8_t counter = sequence_counter(sequence);
    // The first command is never compared. The counter is stored even when it repeats, so only
    // back-to-back repeats are reported.
    if (last_counter_ && *last_counter_ == counter)
        report(kCommandOutEndpoint, code,
               "command " + hex_text(code) + ": sequence counter " + hex_text(counter, 2) + " did not advance");
    last_counter_ = counter;
}

void FirmwareSim::handle_host_command(std::span<const std::uint8_t> bulk_out_bytes) {
    // Only an empty transfer is skipped without a record; every transfer with a whole header lands
    // in commands_, even when malformed.
    if (bulk_out_bytes.empty()) return;  // the zero-length transfer that closes a full packet
    const ByteReader transfer(bulk_out_bytes);
    if (transfer.size() < kTypeWordSize) {
        report(kCommandOutEndpoint, 0, "transfer of " + std::to_string(transfer.size()) + " bytes holds no type word");
        return;
    }
    if (const std::uint32_t type = transfer.u32(0); type != kTypeCommand) {
        report(kCommandOutEndpoint, 0, "transfer with type word " + hex_text(type, 8) + " is no command");
        return;
    }
    const std::span<const std::uint8_t> command = bulk_out_bytes.subspan(kTypeWordSize);
    if (command.size() < kHostCmdHeaderSize) {
        report(kCommandOutEndpoint, 0, "command of " + std::to_string(command.size()) + " bytes holds no whole header");
        return;
    }

    Request request;
    ByteReader(command).record(0, request.header);
    const HostCmdHeader& header = request.header;
    // The interface is named by bits of the sequence word; it may be null, and process answers
    // that case with a failure.
    request.iface = find_interface(sequence_bss_type(header.sequence), sequence_bss_num(header.sequence));

    ReceivedCommand received;
    received.time_ns = now_ns();
    received.code = header.code;
    received.size = header.size;
    received.sequence = header.sequence;
    received.action = ByteReader(command).u16(kHostCmdHeaderSize);  // 0 when the command ends at its header
    received.bytes.assign(command.begin(), command.end());

    // Faults are counted before the size checks, so a malformed command still uses up a fault's
    // turn.
    const std::optional<CommandFault> fault = take_fault(header.code);
    // This must run before the token fields below are overwritten, because it compares against the
    // previous command.
    check_command_order(header.code, header.sequence);
    // Tokens start at 1, so 0 in unanswered_token_ means no command is waiting for its answer.
    const std::uint64_t token = next_answer_token_++;
    unanswered_token_ = token;
    unanswered_code_ = header.code;
    unanswered_since_ns_ = received.time_ns;

    // Any command reaches a sleeping firmware (the bus wakes it); any but HS_CFG means the host is up again.
    state_.power_save.asleep = false;
    // HS_CFG is left out so that the command activating host sleep does not cancel it.
    if (header.code != static_cast<std::uint16_t>(Cmd::hs_cfg)) state_.host_sleep.activated = false;

    Reply reply;
    // Handlers never see more than kMaxCommandSize bytes, even when the host sent more.
    request.command = command.subspan(0, std::min(command.size(), kMaxCommandSize));
    // The size field must count exactly the bytes after the type word. For example, a size of 20
    // with 24 bytes sent is answered as malformed, and so is any size above the maximum.
    if (header.size != command.size() || header.size > kMaxCommandSize) {
        std::string what =
            "size field " + std::to_string(header.size) + " but " + std::to_string(command.size()) + " bytes sent";
        if (header.size > kMaxCommandSize) what += " (at most " + std::to_string(kMaxCommandSize) + ")";
        reply = malformed(request, std::move(what));
    } else if ((header.code & kResponseBit) != 0) {
        reply = malformed(request, "carries the response bit");
    } else {
        // A non-zero result word is only reported; the command is still carried out.
        if (header.result != 0) report(request, "result word " + hex_text(header.result) + " is not 0");
        reply = process(request, fault);
    }
    // The result is recorded even when no answer goes out.
    received.result = reply.result;
    commands_.push_back(std::move(received));

    if (reply.none) {
        // A silent fault keeps the command outstanding, so the host's next command within the
        // timeout is reported; any other unanswered command is cleared here.
        if (!(fault && fault->kind == FaultKind::silent) && unanswered_token_ == token) unanswered_token_ = 0;
        return;
    }
    // The total wait is the configured latency, plus the fault's delay, plus the handler's own
    // delay; a total of 0 answers inside this call.
    std::uint64_t delay = config_.answer_latency_ns;
    if (fault) delay += fault->delay_ns;
    delay += reply.delay_ns;
    emit(kCommandInEndpoint, frame_response(request, reply, fault), delay, token);
}

FirmwareSim::Reply FirmwareSim::process(const Request& request, const std::optional<CommandFault>& fault) {
    // The checks come in this order: interface, known code, INIT. Failures among them are answered
    // even under a silent or error_result fault.
    if (request.iface == nullptr) {
        report(request, "names no interface (bss_type " + std::to_string(sequence_bss_type(request.header.sequence)) +
                            ", bss_num " + std::to_string(sequence_bss_num(request.header.sequence)) + ")");
        return echo(request, kResultFailure);
    }
    const HandlerEntry* entry = find_handler(request.header.code);
    if (entry == nullptr) return unsupported(request, "unknown command");
    // Until INIT is seen, every other known command fails and changes no state.
    if (!state_.initialised && entry->code != Cmd::init) {
        report(request, std::string(entry->name) + " before INIT");
        return echo(request, kResultFailure);
    }
    if (fault && fault->kind == FaultKind::silent) {
        Reply dropped;
        dropped.none = true;
        return dropped;
    }
    // Neither silent nor error_result reaches the handler, so the firmware state stays untouched.
    if (fault && fault->kind == FaultKind::error_result) return echo(request, fault->result);
    return (this->*entry->handler)(request);
}

std::vector<std::uint8_t> FirmwareSim::frame_response(const Request& request, const Reply& reply,
                                                      const std::optional<CommandFault>& fault) const {
    std::vector<std::uint8_t> transfer(kTypeWordSize);
    put_u32(transfer, 0, kTypeCommand);
    std::vector<std::uint8_t> response = reply.response;
    // Short replies are padded with zeros so the header always fits; header.size then counts the
    // padded response without the type word.
    if (response.size() < kHostCmdHeaderSize) response.resize(kHostCmdHeaderSize);
    HostCmdHeader header{};
    header.code = static_cast<std::uint16_t>(request.header.code | kResponseBit);
    header.size = static_cast<std::uint16_t>(response.size());
    header.sequence = request.header.sequence;
    header.result = reply.result;
    if (fault) {
        switch (fault->kind) {
            case FaultKind::size_overrun:
                // Only the size field grows, wrapping at 16 bits; the bytes sent stay as they
                // were.
                header.size = static_cast<std::uint16_t>(header.size + fault->size_excess);
                break;
            case FaultKind::wrong_sequence:
                header.sequence ^= fault->sequence_xor;
                break;
            case FaultKind::no_response_bit:
                header.code &= static_cast<std::uint16_t>(~kResponseBit);
                break;
            case FaultKind::oversize:
                // Pads only when oversize_to lies beyond the transfer as built. With the default,
                // the response ends one byte past kMaxCommandSize; the size field follows it,
                // capped at 0xFFFF.
                if (fault->oversize_to > kTypeWordSize + response.size())
                    response.resize(fault->oversize_to - kTypeWordSize);
                header.size = static_cast<std::uint16_t>(std::min<std::size_t>(response.size(), 0xFFFF));
                break;
            default:
                break;
        }
    }
    // The header overwrites the start of the response, the room every reply reserves for it.
    put_record(response, 0, header);
    transfer.insert(transfer.end(), response.begin(), response.end());
    // The cut runs last and counts the type word; a keep_bytes at or above the length leaves the
    // transfer whole. The default keeps only part of the header.
    if (fault && fault->kind == FaultKind::too_short) transfer.resize(std::min(transfer.size(), fault->keep_bytes));
    return transfer;
}

void FirmwareSim::emit(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, std::uint64_t delay_ns,
                       std::uint64_t answer_token) {
    host::Machine* machine = host::Machine::current_or_null();
    // With no delay or no machine, the transfer reaches the sink inside this call.
    if (delay_ns == 0 || machine == nullptr) {
        deliver(endpoint, std::move(bytes), answer_token);
        return;
    }
    // The id lives in a shared_ptr because schedule_after returns it only after the callback
    // exists. The callback erases the id, so scheduled_transfers() counts only pending transfers.
    auto id = std::make_shared<std::uint64_t>(0);
    *id = machine->schedule_after(delay_ns, DISPATCH_LEVEL, 0, "wlan_fw transfer",
                                  [this, id, endpoint, bytes = std::move(bytes), answer_token]() mutable {
                                      scheduled_.erase(*id);
                                      deliver(endpoint, std::move(bytes), answer_token);
                                  });
    scheduled_.insert(*id);
}

void FirmwareSim::deliver(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, std::uint64_t answer_token) {
    if (answer_token != 0) {
        // A late answer to an older command leaves a newer outstanding command in place.
        if (answer_token == unanswered_token_) unanswered_token_ = 0;
    } else if (state_.host_sleep.activated) {
        // An event or a received frame is what wakes a sleeping host.
        state_.host_sleep.activated = false;
        ++state_.host_sleep.host_wakeups;
    }
    // With no sink the bytes are dropped, but the token and host-sleep updates above have already
    // happened.
    if (sink_) sink_(endpoint, std::move(bytes));
}

void FirmwareSim::raise_event(std::uint16_t id, std::uint8_t bss_type, std::uint8_t bss_num,
                              std::span<const std::uint8_t> body, std::uint64_t delay_ns) {
    std::vector<std::uint8_t> bytes;
    put_u32(bytes, 0, kTypeEvent);
    // The layout is the type word, then the event word at kTypeWordSize, then the body at
    // kEventBodyOffset; token 0 lets the event wake a sleeping host.
    put_u32(bytes, kTypeWordSize, event_word(id, bss_type, bss_num));
    put_bytes(bytes, kEventBodyOffset, body);
    emit(kCommandInEndpoint, std::move(bytes), delay_ns, 0);
}

bool FirmwareSim::wake() {
    PowerSaveState& ps = state_.power_save;
    if (!ps.asleep) return false;
    ps.asleep = false;
    // The awake event names the interface that last confirmed sleep.
    raise_event(kEventAwake, ps.sleep_confirm_bss_type, ps.sleep_confirm_bss_num);
    return true;
}

std::vector<std::uint8_t> FirmwareSim::build_rx_transfer(std::span<const RxFrame> frames) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    std::size_t previous_span = 0;
    for (const RxFrame& frame : frames) {
        // Tests for the first frame by address. Each later frame starts at the previous start plus
        // the previous span, rounded up to a multiple of kRxAggregateAlign. For example, with an
        // alignment of 8, a span of 46 moves the next start on by 48.
        if (&frame != frames.data())
            start += (previous_span + kRxAggregateAlign - 1) / kRxAggregateAlign * kRxAggregateAlign;
        RxPD descriptor{};
        descriptor.bss_type = frame.bss_type;
        descriptor.bss_num = frame.bss_num;
        // The length is the payload size truncated to 16 bits.
        descriptor.rx_pkt_length = static_cast<std::uint16_t>(frame.payload.size());
        descriptor.rx_pkt_offset = frame.pkt_offset;
        descriptor.rx_pkt_type = frame.pkt_type;
        descriptor.seq_num = frame.seq_num;
        descriptor.priority = frame.priority;
        descriptor.rx_rate = frame.rx_rate;
        descriptor.snr = frame.snr;
        descriptor.nf = frame.nf;
        descriptor.ht_info = frame.ht_info;
        descriptor.flags = frame.flags;
        descriptor.byte_17 = frame.byte_17;
        put_record(bytes, start, descriptor);
        put_bytes(bytes, start + frame.pkt_offset, frame.payload);
        // The span counts from the descriptor's start to the payload's end, so it includes any gap
        // set by pkt_offset.
        previous_span = std::size_t{frame.pkt_offset} + frame.payload.size();
        // Grows the buffer even for an empty payload, so the frame's whole span is covered and the
        // next frame's start agrees with the length.
        if (bytes.size() < start + previous_span) bytes.resize(start + previous_span);
    }
    return bytes;
}

void FirmwareSim::inject_rx(std::span<const RxFrame> frames, std::uint64_t delay_ns) {
    emit(kDataInEndpoint, build_rx_transfer(frames), delay_ns, 0);
}

void FirmwareSim::queue_raw_in(std::uint8_t endpoint_address, std::vector<std::uint8_t> bytes, std::uint64_t delay_ns) {
    // No checks are made; this is the only path that can put arbitrary bytes on an IN endpoint.
    emit(endpoint_address, std::move(bytes), delay_ns, 0);
}

void FirmwareSim::handle_data_out(std::span<const std::uint8_t> bulk_out_bytes) {
    if (bulk_out_bytes.empty()) return;  // the zero-length transfer that closes a full packet
    const ByteReader transfer(bulk_out_bytes);
    // A refused frame is only reported: it is neither recorded in transmitted_ nor sent on the
    // air.
    auto refuse = [&](std::string what) {
        report(kDataOutEndpoint, 0,
               "data transfer of " + std::to_string(transfer.size()) + " bytes: " + std::move(what));
    };
    // The first two bytes of both descriptor kinds are the bss type and number.
    if (transfer.size() < 2) return refuse("no descriptor");
    const std::uint8_t bss_type = transfer.u8(0);
    const std::uint8_t bss_num = transfer.u8(1);
    if (find_interface(bss_type, bss_num) == nullptr)
        return refuse("names no interface (bss_type " + std::to_string(bss_type) + ", bss_num " +
                      std::to_string(bss_num) + ")");

    TransmittedFrame frame;
    frame.time_ns = now_ns();
    frame.bss_type = bss_type;
    frame.bss_num = bss_num;
    FramePlace place;
    // A running BSS (the micro-AP or a Wi-Fi Direct group owner) takes the micro-AP descriptor.
    InterfaceState* iface = find_interface(bss_type, bss_num);
    if (runs_bss(*iface)) {
        UapTxPD descriptor{};
        if (!transfer.record(0, descriptor)) return refuse("shorter than the micro-AP descriptor");
        place = take_descriptor_fields(descriptor, kUapTxPdMaxOffset, frame);
        frame.tx_option = descriptor.tx_flags;
    } else {
        TxPD descriptor{};
        if (!transfer.record(0, descriptor)) return refuse("shorter than the station descriptor");
        place = take_descriptor_fields(descriptor, kTxPdMaxOffset, frame);
        frame.tx_option = descriptor.tx_option;
        // A station descriptor must carry packet type 0; micro-AP descriptors are not checked for
        // it.
        if (frame.pkt_type != 0) return refuse("station descriptor with packet type " + hex_text(frame.pkt_type));
    }
    const auto [descriptor_size, max_offset, length, offset] = place;
    // For example, with a 16-byte descriptor the offset must lie between 16 and max_offset
    // inclusive.
    if (offset < descriptor_size || offset > max_offset)
        return refuse("frame offset " + std::to_string(offset) + " outside " + std::to_string(descriptor_size) + "-" +
                      std::to_string(max_offset));
    // Bytes after the frame are ignored; only a frame that runs past the end is refused.
    if (!transfer.has(offset, length))
        return refuse("frame of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                      " runs past the transfer");
    // A NULL packet must be empty and any other frame must not be; the NULL packet is still
    // recorded below but goes on no air.
    if (frame.null_packet() && length != 0) return refuse("NULL packet carrying " + std::to_string(length) + " bytes");
    if (!frame.null_packet() && length == 0) return refuse("empty frame");
    const auto bytes = transfer.bytes(offset, length);
    frame.frame.assign(bytes.begin(), bytes.end());
    if (!frame.null_packet()) {
        AirFrame air{frame.time_ns,       frame.bss_type,  frame.bss_num, frame.priority, frame.tx_control,
                     frame.is_80211_frame, frame.tx_option, frame.frame,   frame.frame};
        // A station's link, or a Wi-Fi Direct client's to its group.
        if (!runs_bss(*iface) && frame.is_80211_frame != 0 && iface->link.connected())
            send_on_link(*iface, frame, air);
        if (runs_bss(*iface)) uap_take_frame(*iface, frame);
        // Every non-NULL frame reaches the air peer, whatever the link did with it.
        air_peer_.take(std::move(air));
    }
    transmitted_.push_back(std::move(frame));
    while (transmitted_.size() > record_limit) transmitted_.pop_front();

    // A frame from the host wakes a sleeping firmware and shows the host is up.
    state_.power_save.asleep = false;
    state_.host_sleep.activated = false;
}

}  // namespace wlan_fw
