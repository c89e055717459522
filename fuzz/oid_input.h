// One OID request of a fuzz input: read from the input (its kind, OID and buffers), and written into a seed.
#pragma once

#include <algorithm>

#include "fuzz_support.h"
#include "host/ndis_host.h"

namespace fuzz {

constexpr std::size_t kMaxOidBuffer = 4096;

struct OidInput {
    host::OidRequestArgs args;
    std::uint8_t kind = 0;    // 0 query, 1 set, 2 method, 3 direct query
    std::size_t length = 0;   // the buffer length the input asked for, before a set or method took its bytes
};

// oid_of maps the input's OID byte to an OID the driver under test knows (or one nobody answers).
template <typename OidOf>
OidInput read_oid_request(Input& input, OidOf oid_of) {
    OidInput request;
    host::OidRequestArgs& args = request.args;
    request.kind = input.u8() % 4;
    args.oid = oid_of(input.u8());
    request.length = std::min<std::size_t>(input.u16(), kMaxOidBuffer);
    const std::size_t output = std::min<std::size_t>(input.u16(), kMaxOidBuffer);
    switch (request.kind) {
        case 0:
        case 3:
            args.type = NdisRequestQueryInformation;
            args.buffer_length = static_cast<ULONG>(request.length);
            args.direct = request.kind == 3;
            break;
        case 1:
            args.type = NdisRequestSetInformation;
            args.input = input.take(request.length);
            args.buffer_length = static_cast<ULONG>(args.input.size());
            break;
        default:
            args.type = NdisRequestMethod;
            args.input = input.take(request.length);
            args.output_length = static_cast<ULONG>(output);
            args.buffer_length = static_cast<ULONG>(std::max(args.input.size(), output));
            break;
    }
    return request;
}

// The seed form of one request, as read_oid_request reads it back; length 0 stands for the data's own length.
inline void write_oid_request(Bytes& seed, std::uint8_t kind, std::uint8_t choice, const Bytes& data,
                              std::uint16_t length = 0, std::uint16_t output = 0) {
    seed.push_back(kind);
    seed.push_back(choice);
    put16(seed, seed.size(), length != 0 ? length : static_cast<std::uint16_t>(data.size()));
    put16(seed, seed.size(), output);
    seed.insert(seed.end(), data.begin(), data.end());
}

}  // namespace fuzz
