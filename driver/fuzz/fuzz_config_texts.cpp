// libFuzzer target: descriptor texts, gateway configuration texts and
// messages, and the service pipe messages. What parses builds back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../device/protocol/descriptor.h"
#include "../device/protocol/gateway_protocol.h"
#include "../device/protocol/service_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const DescribedModem m = ParseHartDeviceName(text);
    // The two parsers must agree: a name taken as a gateway has to carry a configuration with a
    // module other than 0.
    if (m.kind == DescribedKind::Gateway && gw::ParseGatewayConfig(m.gatewayConfig).module == 0) std::abort();
    gw::ParseGatewayConfig(text);
    gw::ClassifyIdent(text);
    ParseDigitsAsHex(text);

    // The comparison covers the whole input, so a parser that ignored trailing bytes would abort
    // here.
    if (const auto id = gw::ParseIdentRequest(data, size)) {
        if (gw::BuildIdentRequest(*id) != std::vector<uint8_t>(data, data + size)) std::abort();
    }
    gw::ParsePortRequest(data, size);
    gw::RequestLength(data, size);
    // The first byte also supplies two arguments from 0 to 9: 123 gives 3 and 2.
    if (size >= 1) gw::CheckIdentAnswer(data, size, data[0] % 10, data[0] / 10 % 10);
    // The call gets no length, so the size is checked here.
    if (size >= 9) gw::HandshakeAnswer(data, gw::kDefaultHandshakeKey);

    if (const auto s = svcmsg::ParseServiceMessage(data, size)) {
        // A refusal to build what has just parsed counts as a failure, like differing bytes.
        const auto back = svcmsg::BuildServiceMessage(*s);
        if (!back || *back != std::vector<uint8_t>(data, data + size)) std::abort();
    }
    if (const auto c = svcmsg::ParseCommonMessage(data, size)) {
        const auto back = svcmsg::BuildCommonMessage(*c);
        if (!back || *back != std::vector<uint8_t>(data, data + size)) std::abort();
    }
    return 0;
}
