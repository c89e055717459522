// Station host commands: each builder's bytes, and each answer handler fed short, overlong and malformed answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"

namespace core_commands_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Fixture for the builder and answer-handler tests. It registers a core with default rows and
// drives the station prepare operation directly, without the command engine.
class CommandsTest : public CoreFixture {
protected:
    // Every test starts from a freshly registered core, so `adapter` and `priv[0]` exist before
    // any case reads or writes them.
    void SetUp() override { register_core(); }
    // All builders and handlers in these tests run against the first interface's private record.
    cora_private* priv() { return adapter->priv[0]; }

    // Builds one command as the engine does and returns its bytes up to its size field.
    Bytes build(USHORT code, USHORT action, const void* data = nullptr, ULONG oid = 0, cora_status* result = nullptr) {
        // The buffer is zeroed, so any byte a builder skips reads as zero; the `padded`
        // expectations rely on this.
        std::vector<UCHAR> buf(CORA_CMD_BUF_SIZE, 0);
        // The code goes into the buffer before the prepare operation runs, so the header's first
        // word is already in place when the builder fills the rest.
        cmd_set_code(buf.data(), code);
        // The prepare operation takes a non-const data pointer, while the cases hand in their own
        // const arrays. The ioctl argument is null because no request stands behind these
        // commands.
        cora_status s = wlan_ops_sta_prepare_cmd(priv(), code, action, oid, nullptr, const_cast<void*>(data), buf.data());
        // Refusal tests read the status here, since a refused build returns no bytes to compare.
        if (result != nullptr) *result = s;
        // A refused build yields an empty vector, which never equals a non-empty expectation.
        if (s != CORA_STATUS_SUCCESS) return {};
        // The little-endian size at bytes 2-3 decides how much is returned. For example, radio
        // control writes 12, so the 8 header bytes and 4 body bytes come back.
        return Bytes(buf.begin(), buf.begin() + get16(buf, 2));
    }
};

// Header bytes of a command as built: code and size; sequence and result words zero.
Bytes header(USHORT code, USHORT size) {
    // Code and size are little-endian. For example, `header(0x001d, 48)` gives {0x1d, 0, 48, 0, 0,
    // 0, 0, 0}.
    return {static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8), static_cast<UCHAR>(size),
            static_cast<UCHAR>(size >> 8), 0, 0, 0, 0};
}
// `a` is taken by value, so the caller's vector is untouched and the joined copy is returned.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Extends with zero bytes up to `size`. For example, RF channel get is an 8-byte header grown to
// 48. A smaller `size` would truncate instead, as `std::vector::resize` does.
Bytes padded(Bytes a, size_t size) {
    a.resize(size, 0);
    return a;
}

// Sets the adapter and role fields the builders read, then builds each case and compares every
// byte up to the size field.
TEST_F(CommandsTest, BuildersWriteTheBytesOfTheirCommands) {
    // Shows up as the word at offset 10 in both radio control cases: body {0, 0, 1, 0} is action
    // word 0 followed by radio word 1.
    adapter->radio_on = 1;
    // The two averaging factors appear as the 8s after the action word in the signal set body.
    priv()->role.rssi_avg_factor_1 = 8;
    priv()->role.rssi_avg_factor_2 = 8;
    // Together with channel 36, this band and offset lead the RF channel set to write 0x11 after
    // the channel word. The get case leaves that byte zero.
    adapter->adhoc_start_band = 0x14;
    adapter->chan_offset = 1;
    const USHORT channel = 36;
    // For antenna, set writes 3 as its action word rather than 1, followed by 0xffff. Get writes
    // 0x0c and no value.
    const USHORT antenna = 0xFFFF;
    const USHORT period = 0x14;
    // Set packs these six values unevenly: the first three as 16-bit words, the last three as
    // single bytes, then one zero byte. That gives 8 + 12 = 20.
    const ULONG sleep_values[6] = {1, 2, 3, 4, 5, 6};
    // Set writes 20, 30 and 5 and skips the second value, so the command is 16 bytes.
    const USHORT heart_beat[4] = {20, 1, 30, 5};
    // Written as a four-byte little-endian value plus one zero byte, so the size is 13, not 12.
    const ULONG leaky_period = 0x1234;
    // A count word of 2, then two 6-byte entries. Set adds the action word, so the size is 8 + 2 +
    // 2 + 12 = 24.
    const UCHAR devices[2 + 12] = {2, 0, 0x02, 1, 2, 3, 4, 5, 0x02, 6, 7, 8, 9, 10};
    // Address and value follow the action word and two zero bytes, each as a little-endian 32-bit
    // word: 8 + 4 + 8 = 20.
    const ULONG memory[2] = {0x1000, 0xdeadbeef};
    // The four time-outs are written as 16-bit words after the action word, plus two trailing zero
    // bytes, making 20.
    const ULONG timeouts[4] = {10, 20, 30, 40};
    // The third value, 3, is the clock count, and it is written as the byte length 6. The body is
    // {1, 2, 6, 80, 160, 320}, with 320 appearing as 0x40, 0x01. The command stays padded to 48.
    const USHORT clocks[6] = {1, 2, 3, 80, 160, 320};
    // Copied as a single little-endian word after the action word.
    const USHORT module = 0x0101;
    // Set puts 5 where other commands put their action word and 6 after it. Get writes neither.
    const USHORT interface_words[2] = {5, 6};
    // The block is a 32-bit length of 3 followed by 3 bytes. The command has no action word: 8 + 3
    // = 11.
    const UCHAR block[4 + 3] = {3, 0, 0, 0, 0xaa, 0xbb, 0xcc};
    // After the six address bytes the builder appends a reason word: 3 normally, 36 during a
    // channel switch.
    const UCHAR peer[6] = {0x00, 0x50, 0x43, 0x01, 0x02, 0x03};
    // A 4-byte IE header whose second word, 8, is the length of the following bytes. Set builds 8
    // + 2 + 4 + 8 = 22.
    const UCHAR ie_list[4 + 8] = {0x69, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xdd, 0x00};
    // The twelve-byte body built from these values is the same one the monitor get case feeds back
    // as an answer, where band 0x14, channel 36 and width 1 are read out of it.
    const ULONG monitor_on[5] = {1, 3, 0x14, 36, 1};
    // With the enable value 0 only that word is written. The remaining twelve bytes stay zero,
    // although the size stays 20.
    const ULONG monitor_off[5] = {0, 3, 0x14, 36, 1};
    // Only the first byte, 5, is copied into the 137-byte command.
    const UCHAR version_selector[4] = {5, 9, 9, 9};
    struct Case {
        const char* name;
        USHORT code;
        USHORT action;
        const void* data;
        Bytes expected;
    };
    // Each expectation is the whole command as built. A stray, missing or reordered byte fails the
    // comparison.
    const Case cases[] = {
        {"radio control get carries the radio word", 0x001c, 0, nullptr, cat(header(0x001c, 12), {0, 0, 1, 0})},
        {"radio control set", 0x001c, 1, nullptr, cat(header(0x001c, 12), {1, 0, 1, 0})},
        {"RF channel set on a 5 GHz ad hoc band", 0x001d, 1, &channel,
         padded(cat(header(0x001d, 48), {1, 0, 36, 0, 0x11, 0}), 48)},
        {"RF channel get", 0x001d, 0, &channel, padded(header(0x001d, 48), 48)},
        {"antenna set", 0x0020, 1, &antenna, cat(header(0x0020, 12), {3, 0, 0xff, 0xff})},
        {"antenna get", 0x0020, 0, &antenna, cat(header(0x0020, 12), {0x0c, 0, 0, 0})},
        {"sleep period set", 0x0068, 1, &period, cat(header(0x0068, 12), {1, 0, 0x14, 0})},
        {"sleep parameters set", 0x0066, 1, sleep_values,
         cat(header(0x0066, 20), {1, 0, 1, 0, 2, 0, 3, 0, 4, 5, 6, 0})},
        {"heart beat set: the host-off word stays home", 0x00da, 1, heart_beat,
         cat(header(0x00da, 16), {1, 0, 20, 0, 30, 0, 5, 0})},
        {"heart beat get carries three zero words", 0x00da, 0, heart_beat, padded(header(0x00da, 16), 16)},
        {"transmit power get", 0x00d1, 0, nullptr, padded(header(0x00d1, 16), 16)},
        {"signal set", 0x00a4, 1, nullptr, padded(cat(header(0x00a4, 40), {1, 0, 8, 0, 8, 0}), 40)},
        {"log", 0x000b, 0, nullptr, padded(header(0x000b, 76), 76)},
        {"statistics", 0x0014, 0, nullptr, padded(header(0x0014, 136), 136)},
        {"link statistics", 0x00d3, 0, nullptr, padded(header(0x00d3, 68), 68)},
        {"time-slice statistics", 0x011d, 0, nullptr, header(0x011d, 8)},
        {"leaky AP period", 0x003f, 0, &leaky_period, cat(header(0x003f, 13), {0x34, 0x12, 0, 0, 0})},
        {"authorized devices get", 0x011f, 0, devices, cat(header(0x011f, 10), {0, 0})},
        {"authorized devices set", 0x011f, 1, devices,
         cat(header(0x011f, 24), {1, 0, 2, 0, 0x02, 1, 2, 3, 4, 5, 0x02, 6, 7, 8, 9, 10})},
        {"boot status", 0x111f, 0, nullptr, cat(header(0x111f, 10), {0, 0})},
        {"memory set", 0x0086, 1, memory,
         cat(header(0x0086, 20), {1, 0, 0, 0, 0x00, 0x10, 0, 0, 0xef, 0xbe, 0xad, 0xde})},
        {"inactivity time-outs set", 0x008a, 1, timeouts,
         cat(header(0x008a, 20), {1, 0, 10, 0, 20, 0, 30, 0, 40, 0, 0, 0})},
        {"system clock with three clocks", 0x0094, 1, clocks,
         padded(cat(header(0x0094, 48), {1, 0, 1, 0, 2, 0, 6, 0, 80, 0, 160, 0, 0x40, 0x01}), 48)},
        {"module type set", 0x0099, 1, &module, cat(header(0x0099, 12), {1, 0, 1, 1})},
        {"interface control set: the first word where the action goes", 0x00ab, 1, interface_words,
         cat(header(0x00ab, 12), {5, 0, 6, 0})},
        {"interface control get", 0x00ab, 0, interface_words, padded(header(0x00ab, 12), 12)},
        {"code upgrade block", 0x006a, 1, block, cat(header(0x006a, 11), {0xaa, 0xbb, 0xcc})},
        {"deauthentication", 0x0024, 0, peer, cat(header(0x0024, 16), {0x00, 0x50, 0x43, 1, 2, 3, 3, 0})},
        {"ad hoc stop", 0x0040, 0, nullptr, header(0x0040, 8)},
        {"management IE list set", 0x00f2, 1, ie_list,
         cat(header(0x00f2, 22), {1, 0, 0x69, 0x01, 8, 0, 0, 0, 0, 1, 2, 0, 0xdd, 0})},
        {"network monitor on", 0x0102, 1, monitor_on,
         cat(header(0x0102, 20), {1, 0, 1, 0, 3, 0, 0x2a, 0x01, 2, 0, 0x11, 36})},
        {"network monitor off carries only the enable word", 0x0102, 1, monitor_off,
         padded(cat(header(0x0102, 20), {1, 0, 0, 0}), 20)},
        {"version: only the selector byte", 0x0097, 0, version_selector, padded(cat(header(0x0097, 137), {5}), 137)},
    };
    // The same fixture state serves every case, so the builders are run in sequence without any
    // reset in between.
    for (const Case& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.code, c.action, c.data), c.expected);
    }
    // During a channel switch the deauthentication gives reason 36.
    priv()->role.in_chan_switch = 1;
    // With `in_chan_switch` set, the reason word changes from the table's 3 to 36. The address
    // bytes are unchanged.
    EXPECT_EQ(build(0x0024, 0, peer), cat(header(0x0024, 16), {0x00, 0x50, 0x43, 1, 2, 3, 36, 0}));
}

// Each case hands a builder a block or count that exceeds a command, or an action or code it does
// not accept, and expects a refusal. The edge cases show the largest sizes that still build.
TEST_F(CommandsTest, BuildersRefuseBlocksThatDoNotFitACommand) {
    struct Case {
        const char* name;
        USHORT code;
        USHORT action;
        Bytes data;
    };
    // A 2,041-byte block would make an 8 + 2041 = 2049-byte command, one more than the 2,048 that
    // the edge case below accepts.
    Bytes long_block(4 + 2041, 0);
    put32(long_block, 0, 2041);
    // The count word at offset 4 is where the builder found 3 in the earlier clock case. Here it
    // says 17.
    Bytes seventeen_clocks(6 + 34, 0);
    put16(seventeen_clocks, 4, 17);
    // 340 entries of 6 bytes behind the count word would need 8 + 2 + 2 + 2040 = 2052 bytes.
    Bytes too_many_devices(2 + 340 * 6, 0x02);
    put16(too_many_devices, 0, 340);
    // The IE length word at offset 2 claims 2,035 bytes, which would need 8 + 2 + 4 + 2035 = 2049.
    Bytes long_ie_list(4 + 2035, 0);
    put16(long_ie_list, 2, 2035);
    // A group count of 1 at offset 4 and a length of 2,030 at offset 10, the same place a power
    // answer's TLV length takes below.
    Bytes power_groups(12 + 2030, 0);
    put32(power_groups, 4, 1);
    put16(power_groups, 10, 2030);
    // The last two cases are refused for their action or code rather than for size. The
    // association timing case passes no data at all.
    const Case cases[] = {
        {"code upgrade of 2,041 bytes", 0x006a, 1, long_block},
        {"seventeen clocks", 0x0094, 1, seventeen_clocks},
        {"340 authorized devices", 0x011f, 1, too_many_devices},
        {"IE list of 2,035 bytes", 0x00f2, 1, long_ie_list},
        {"power groups of 2,030 bytes", 0x00d1, 1, power_groups},
        {"association timing other than set", 0x00d4, 0, {}},
        {"register code the table lacks", 0x0015, 0, Bytes(12, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cora_status s = CORA_STATUS_SUCCESS;
        // An empty vector is passed as a null pointer, which is how the association timing case
        // sends no data.
        build(c.code, c.action, c.data.empty() ? nullptr : c.data.data(), 0, &s);
        // Any status other than success counts as a refusal.
        EXPECT_NE(s, CORA_STATUS_SUCCESS);
    }
    // At the edge they fit.
    Bytes fitting_block(4 + 2040, 0x5a);
    // 2,040 bytes makes exactly 2048 = 8 + 2040, the largest accepted code-upgrade command.
    put32(fitting_block, 0, 2040);
    EXPECT_EQ(build(0x006a, 1, fitting_block.data()).size(), 2048u);
    Bytes sixteen_clocks(6 + 32, 0);
    // Sixteen clocks fill the fixed 48 bytes exactly: 8 + 2 + 2 + 2 + 2 + 32.
    put16(sixteen_clocks, 4, 16);
    EXPECT_EQ(build(0x0094, 1, sixteen_clocks.data()).size(), 48u);
}

// An answer as the engine hands it over: the header (code without bit 15, size counting what is there) and body.
Bytes answer(USHORT code, const Bytes& body, std::optional<USHORT> size = std::nullopt) {
    // The size counts header plus body. For example, a 4-byte body gives 12.
    Bytes r = cat(header(code, static_cast<USHORT>(8 + body.size())), body);
    // Lets a test claim a size other than what is carried.
    if (size) put16(r, 2, *size);
    return r;
}

// Adds sized requests and a `feed` helper that hands an answer buffer to the station response
// handler.
class AnswersTest : public CommandsTest {
protected:
    // A request whose payload is exactly `size` bytes, so a write past it shows (under the sanitizers).
    struct Request {
        // The payload is exactly the requested size, so any handler write past it lands outside
        // the vector.
        Bytes payload;
        cora_ioctl_req req{};
        // The action defaults to get, which is what most handlers answer.
        Request(ULONG sub, size_t size, ULONG action = CORA_ACT_GET) : payload(size, 0) {
            // Payloads shorter than four bytes have no room for the sub-command id and stay all
            // zero.
            if (size >= 4) put32(payload, 0, sub);
            req.payload = payload.data();
            req.payload_len = static_cast<ULONG>(size);
            req.action = action;
        }
    };
    // `resp` is taken by value so its bytes stay alive for the whole call. `request` may be null,
    // as the statistics and power cases use it.
    cora_status feed(USHORT code, Bytes resp, cora_ioctl_req* request) {
        return wlan_ops_sta_process_cmdresp(priv(), code, resp.data(), request);
    }
};

// For each handler, a body one byte short of what it reads must fail and write nothing back, and a
// body of exactly that length must succeed.
TEST_F(AnswersTest, AnswersShorterThanTheirFieldsAreRefused) {
    struct Case {
        USHORT code;
        size_t needed_body;  // the body bytes the handler reads
    };
    // Each pair is a command code and the number of body bytes its handler reads.
    const Case cases[] = {{0x000b, 68},  {0x0014, 128}, {0x001c, 4},  {0x001d, 4},  {0x0020, 4},  {0x0066, 12},
                          {0x0068, 4},   {0x0086, 12},  {0x008a, 10}, {0x0094, 8},  {0x0099, 4},  {0x00a4, 22},
                          {0x00ab, 4},   {0x00d1, 8},   {0x00d3, 60}, {0x00da, 8},  {0x011d, 22}, {0x011f, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A 4,548-byte payload is large enough that the request never limits the handler; only the
        // answer's length does.
        Request request(0x50001, 4548);
        // One byte short of `needed_body` makes the handler refuse the answer.
        EXPECT_EQ(feed(c.code, answer(c.code, Bytes(c.needed_body - 1, 0)), &request.req), CORA_STATUS_FAILURE);
        // A refused answer reports no bytes done, so nothing reached the caller.
        EXPECT_EQ(request.req.bytes_done, 0u);
        // The same request then succeeds with a body of exactly `needed_body` bytes.
        EXPECT_EQ(feed(c.code, answer(c.code, Bytes(c.needed_body, 0)), &request.req), CORA_STATUS_SUCCESS);
    }
    // The boot status is told apart from the authorized-device list by the command in flight.
    Request boot(0x200013, 300);
    // The boot-status handler is called directly with the sub-command id 0x200013. A 271-byte body
    // under code 0x011f is refused.
    EXPECT_EQ(wlan_ret_device_boot_status(priv(), answer(0x011f, Bytes(271, 0)).data(), &boot.req), CORA_STATUS_FAILURE);
}

// Counts and lengths announced by the device are checked against what the answer carries and what
// the request can hold. Refused answers leave the request untouched.
TEST_F(AnswersTest, CountsFromTheDeviceAreBoundedByTheAnswerAndTheRequest) {
    // Authorized devices: 100 announced, 2 carried.
    {
        // Two zero bytes, an announced count of 100, then two 6-byte addresses made of 0x10 to
        // 0x1b.
        Bytes body = {0, 0, 100, 0};
        for (int i = 0; i < 12; ++i) body.push_back(static_cast<UCHAR>(0x10 + i));
        Request request(0x200012, 3160);
        ASSERT_EQ(feed(0x011f, answer(0x011f, body), &request.req), CORA_STATUS_SUCCESS);
        // The count written back is 2, the number of whole addresses carried, not the 100
        // announced.
        EXPECT_EQ(get16(request.payload, 8), 2u);
        // Addresses are copied from payload offset 10. The first byte is 0x10, the twelfth lands
        // at 21, and byte 22 stays zero.
        EXPECT_EQ(request.payload[10], 0x10);
        EXPECT_EQ(request.payload[21], 0x1b);
        EXPECT_EQ(request.payload[22], 0);
        // A request with room for one address gets one.
        Request small(0x200012, 16);
        ASSERT_EQ(feed(0x011f, answer(0x011f, body), &small.req), CORA_STATUS_SUCCESS);
        // A 16-byte payload leaves 6 bytes after offset 10, room for exactly one address, so the
        // count becomes 1.
        EXPECT_EQ(get16(small.payload, 8), 1u);
    }
    // Time slices: 50 announced, 1 carried.
    {
        // Every byte is 0x33 except the count of 50 at body offset 20. After the 24-byte head,
        // only 16 bytes, one slice, are carried.
        Bytes body(24 + 16, 0x33);
        put16(body, 20, 50);
        Request request(0x200010, 3160);
        ASSERT_EQ(feed(0x011d, answer(0x011d, body), &request.req), CORA_STATUS_SUCCESS);
        // The carried slice reaches the record. Byte 48 is still zero, so nothing past the one
        // slice was copied.
        EXPECT_EQ(request.payload[32], 0x33);
        EXPECT_EQ(request.payload[48], 0);
    }
    // Power groups: a TLV claiming 100 groups with one in the answer; the request keeps its 25 groups of room.
    {
        // A TLV of type bytes 0x54, 0x01 and length 0x0320 = 800 follows at offset 8. That claims
        // 100 groups of 8 bytes, but only the 8 bytes {8, 1, 1, 0, 5, 9, 1, 0} follow.
        Bytes body = {0, 0, 0, 0, 1, 0, 0, 0, 0x54, 0x01, 0x20, 0x03, 8, 1, 1, 0, 5, 9, 1, 0};
        Request request(0x80002, 520);
        ASSERT_EQ(feed(0x00d1, answer(0x00d1, body), &request.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get32(request.payload, 4), 5u);          // one group: five words
        EXPECT_EQ(get32(request.payload, 8), 13u | 0x80);  // HT rate 1 at 40 MHz
        EXPECT_EQ(get32(request.payload, 16), 5u);
        EXPECT_EQ(get32(request.payload, 20), 9u);
        // `bytes_done` is the full 520-byte payload, even though only one group was filled.
        EXPECT_EQ(request.req.bytes_done, 520u);
    }
    // Management IE list: a length past the answer is refused, nothing copied.
    {
        // The IE length 0x40 = 64 claims far more than the three bytes that follow.
        Bytes body = {0, 0, 0x69, 0x01, 0x40, 0x00, 1, 2, 3};
        Request request(0x20000C, 3160);
        EXPECT_EQ(feed(0x00f2, answer(0x00f2, body), &request.req), CORA_STATUS_FAILURE);
        // Byte 8, where a copied list would start, is still zero.
        EXPECT_EQ(request.payload[8], 0);
        // A list the request has no room for is refused too.
        Bytes fits = {0, 0, 0x69, 0x01, 0x08, 0x00, 0, 0, 0, 1, 2, 0, 0xdd, 0};
        // With 8 bytes before the list, 12 bytes of payload leave only 4 for the 12-byte list. 20
        // bytes leave exactly 12.
        Request small(0x20000C, 12);
        EXPECT_EQ(feed(0x00f2, answer(0x00f2, fits), &small.req), CORA_STATUS_FAILURE);
        Request room(0x20000C, 20);
        EXPECT_EQ(feed(0x00f2, answer(0x00f2, fits), &room.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(room.payload[8], 0x69);
        // Byte 19 is the list's last byte, so the whole list fits with no byte spare.
        EXPECT_EQ(room.payload[19], 0);
    }
    // EEPROM: 17 bytes for 16 asked fail the request with count 0; 16 are copied.
    {
        // The requested count sits at payload offset 6 and is 16.
        Request request(0xE0002, 264);
        put16(request.payload, 6, 16);
        // The answer's count at body offset 4 is 17, followed by 17 bytes of 0x77.
        Bytes body = {0, 0, 0x20, 0, 17, 0};
        body.resize(6 + 17, 0x77);
        EXPECT_EQ(feed(0x0059, answer(0x0059, body), &request.req), CORA_STATUS_FAILURE);
        EXPECT_EQ(request.req.status_word, CORA_ERROR_CMD_REJECTED);
        // A refused answer also resets the request's count to 0.
        EXPECT_EQ(get16(request.payload, 6), 0u);
        // The count is restored because the failed answer zeroed it.
        put16(request.payload, 6, 16);
        body[4] = 16;
        body.resize(6 + 16);
        EXPECT_EQ(feed(0x0059, answer(0x0059, body), &request.req), CORA_STATUS_SUCCESS);
        // The sixteenth copied byte lands at payload 8 + 15.
        EXPECT_EQ(request.payload[8 + 15], 0x77);
    }
    // Code upgrade: an answer larger than the request is not copied; the request still succeeds.
    {
        // A 16-byte payload has room for 8 bytes after its 8-byte head. A 9-byte body is dropped
        // and the request still succeeds; an 8-byte body is copied.
        Request request(0x130001, 16);
        EXPECT_EQ(feed(0x006a, answer(0x006a, Bytes(9, 0x44)), &request.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(request.payload[8], 0);
        EXPECT_EQ(feed(0x006a, answer(0x006a, Bytes(8, 0x44)), &request.req), CORA_STATUS_SUCCESS);
        // The copied length, 8, goes to offset 4, and the data fills offsets 8 to 15.
        EXPECT_EQ(get32(request.payload, 4), 8u);
        EXPECT_EQ(request.payload[15], 0x44);
    }
    // System clock: a list longer than sixteen clocks or than the answer is cut.
    {
        // The byte length 0x40 = 64 announces 32 clocks. Twenty are carried, and at most sixteen
        // are kept.
        Bytes body = {1, 0, 1, 0, 2, 0, 0x40, 0};  // 64 bytes of clocks announced
        for (int i = 0; i < 20; ++i) body.insert(body.end(), {static_cast<UCHAR>(i + 1), 0});
        Request request(0x200006, 3160);
        ASSERT_EQ(feed(0x0094, answer(0x0094, body), &request.req), CORA_STATUS_SUCCESS);
        // The handler keeps min(16, 32 announced, 20 carried) = 16.
        EXPECT_EQ(get16(request.payload, 12), 16u);
        EXPECT_EQ(get16(request.payload, 14 + 2 * 15), 16u);
        // Clock 16 at 14 + 30 holds its value; the slot after it stays zero.
        EXPECT_EQ(get16(request.payload, 14 + 2 * 16), 0u);
    }
}

// Checks where each handler places answer fields in the request record, and which fields it also
// keeps in adapter or role state.
TEST_F(AnswersTest, AnswersFillTheirRequestRecords) {
    // Log: counters 0-11 at 4-48, 13-16 at 52-64, counter 12 nowhere.
    {
        Bytes body;
        // Seventeen 32-bit counters valued 0x80 to 0x90, which is the 68 bytes the log handler
        // reads.
        for (int i = 0; i < 17; ++i) body.insert(body.end(), {static_cast<UCHAR>(0x80 + i), 0, 0, 0});
        Request request(0x50001, 4548);
        ASSERT_EQ(feed(0x000b, answer(0x000b, body), &request.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get32(request.payload, 4), 0x80u);
        // Counter 11 (0x8b) is at 48 and counter 13 (0x8d) at 52. 0x8c, counter 12, does not
        // appear.
        EXPECT_EQ(get32(request.payload, 48), 0x8bu);
        EXPECT_EQ(get32(request.payload, 52), 0x8du);
        EXPECT_EQ(get32(request.payload, 64), 0x90u);
        EXPECT_EQ(request.req.bytes_done, 4548u);
    }
    // Signal: beacon RSSI -60 over noise -90 is an SNR of 30.
    {
        // Action word, then the two 8s, then the eight signed 16-bit figures from offset 6.
        Bytes body = {0, 0, 8, 0, 8, 0};
        // The beacon SNR 30 is -60 minus -90, the fifth and sixth figures. The data SNR 37 is -55
        // minus -92, the first pair.
        const SHORT figures[8] = {-55, -92, -57, -91, -60, -90, -52, -90};
        for (SHORT f : figures) body.insert(body.end(), {static_cast<UCHAR>(f), static_cast<UCHAR>(f >> 8)});
        Request request(0x50002, 4548);
        ASSERT_EQ(feed(0x00a4, answer(0x00a4, padded(body, 32)), &request.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get16(request.payload, 4), 0x0fffu);
        EXPECT_EQ(static_cast<SHORT>(get16(request.payload, 6)), -60);   // beacon RSSI last
        EXPECT_EQ(static_cast<SHORT>(get16(request.payload, 14)), 30);   // beacon SNR last
        EXPECT_EQ(static_cast<SHORT>(get16(request.payload, 18)), 37);   // data SNR last
        EXPECT_EQ(static_cast<SHORT>(get16(request.payload, 22)), -90);  // beacon noise floor last
        // The beacon noise floor is also stored in the role, not only in the record.
        EXPECT_EQ(priv()->role.bcn_nf_last, -90);
    }
    // Statistics without a request keep the EAPOL counters; with the EAPOL request both sets come back.
    {
        // Ten 16-bit EAPOL counters, 0x500 to 0x509, sit at body offsets 108 to 127.
        Bytes body(128, 0);
        for (int i = 0; i < 10; ++i) put16(body, 108 + 2 * i, static_cast<USHORT>(0x500 + i));
        // With no request, the handler stores the EAPOL counters in the role.
        ASSERT_EQ(feed(0x0014, answer(0x0014, body), nullptr), CORA_STATUS_SUCCESS);
        EXPECT_EQ(priv()->role.eapol_stats_last[9], 0x509);
        for (int i = 0; i < 10; ++i) put16(body, 108 + 2 * i, static_cast<USHORT>(0x600 + i));
        Request eapol(0x20000E, 3160);
        // With the EAPOL request, payload offset 8 returns the stored set, starting at 0x500.
        // Offset 28 returns the new set, starting at 0x600. Two sets of ten words give 40 bytes
        // done.
        ASSERT_EQ(feed(0x0014, answer(0x0014, body), &eapol.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get16(eapol.payload, 8), 0x500u);
        EXPECT_EQ(get16(eapol.payload, 28), 0x600u);
        EXPECT_EQ(eapol.req.bytes_done, 40u);
        // The 802.11 statistics: frames transmitted (payload 44) is PHY counter 0, at record offset 224.
        put32(body, 44, 0x12345678);
        put32(body, 68, 0x99);  // TKIP ICV errors: unicast MAC counter 7
        Request dot11(0x20000D, 3160);
        ASSERT_EQ(feed(0x0014, answer(0x0014, body), &dot11.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get32(dot11.payload, 8 + 224), 0x12345678u);
        // The word after that counter stays zero.
        EXPECT_EQ(get32(dot11.payload, 8 + 224 + 4), 0u);
        EXPECT_EQ(get32(dot11.payload, 8 + 56), 0x99u);
        // For the 802.11 statistics request, 368 bytes are reported done.
        EXPECT_EQ(dot11.req.bytes_done, 368u);
    }
    // Sleep period 0x00ff stops the NULL packets but is stored as it is.
    {
        Request request(0x90005, 32);
        ASSERT_EQ(feed(0x0068, answer(0x0068, {0, 0, 0xff, 0}), &request.req), CORA_STATUS_SUCCESS);
        // 0x00ff is kept unchanged, but it clears `null_pkt_enabled`. The next period, 0x14, sets
        // it again.
        EXPECT_EQ(adapter->sleep_period, 0x00ff);
        EXPECT_EQ(adapter->null_pkt_enabled, 0);
        ASSERT_EQ(feed(0x0068, answer(0x0068, {0, 0, 0x14, 0}), &request.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->null_pkt_enabled, 1);
        // The request reports 8 bytes done for the sleep period answer.
        EXPECT_EQ(request.req.bytes_done, 8u);
    }
    // Network monitor get: band 0x14 for radio type 1, the width from bits 4-5.
    {
        Request request(0x200018, 3160, CORA_ACT_GET);
        // The answer is the body the builder wrote for `monitor_on`. Its byte 0x11 has bits 4-5
        // equal to 1, which the record gets as width 1.
        ASSERT_EQ(feed(0x0102, answer(0x0102, {0, 0, 1, 0, 3, 0, 0x2a, 0x01, 2, 0, 0x11, 36}), &request.req),
                  CORA_STATUS_SUCCESS);
        EXPECT_EQ(get32(request.payload, 8), 1u);
        EXPECT_EQ(get32(request.payload, 16), 0x14u);
        EXPECT_EQ(get32(request.payload, 20), 36u);
        EXPECT_EQ(get32(request.payload, 24), 1u);
    }
    // Power get during start-up takes the range over all groups; outside start-up only the level.
    {
        // A TLV of length 16 holds two 8-byte groups. Their min and max bytes are 2 and 18 at
        // offsets 16-17, and 4 and 22 at offsets 24-25.
        Bytes body = {0, 0, 0, 0, 1, 0, 0, 0, 0x54, 0x01, 0x10, 0x00, 3, 0, 3, 0, 2, 18, 0, 0, 8, 0, 7, 0, 4, 22, 0, 0};
        adapter->hw_status = CORA_HW_INITIALIZING;
        ASSERT_EQ(feed(0x00d1, answer(0x00d1, body), nullptr), CORA_STATUS_SUCCESS);
        // During start-up the range spans all groups: min(2, 4) = 2 and max(18, 22) = 22. The
        // level is 2.
        EXPECT_EQ(priv()->role.max_tx_power_level, 22);
        EXPECT_EQ(priv()->role.min_tx_power_level, 2);
        EXPECT_EQ(priv()->role.tx_power_level, 2);
        adapter->hw_status = CORA_HW_READY;
        // In the ready state, raising the second group's maximum to 30 leaves the stored maximum
        // at 22. The level becomes the first group's new minimum, 5.
        body[16] = 5;   // the first group's minimum
        body[25] = 30;  // the second group's maximum
        ASSERT_EQ(feed(0x00d1, answer(0x00d1, body), nullptr), CORA_STATUS_SUCCESS);
        EXPECT_EQ(priv()->role.max_tx_power_level, 22);
        EXPECT_EQ(priv()->role.tx_power_level, 5);
    }
}

}  // namespace core_commands_test
