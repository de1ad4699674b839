// libFuzzer target: random messages through the device service's pipe message
// checks. An accepted message must be exactly what a client builds from its
// fields, and name a device number key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../pipe_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    svcmsg::ServiceMessage r;
    if (devsvc::ParsePipeMessage(data, size, r) != devsvc::PipeVerdict::Accepted) return 0;
    const auto rebuilt = svcmsg::BuildServiceMessage(r);
    if (!rebuilt || rebuilt->size() != size || !std::equal(rebuilt->begin(), rebuilt->end(), data)) std::abort();
    if (size > devsvc::kPipeMaxMessage) std::abort();
    if (r.command == svcmsg::Command::DeleteKey || r.command == svcmsg::Command::CreateKey ||
        r.command == svcmsg::Command::SetValue) {
        if (r.key.empty() || r.key.size() > 3 || std::atoi(r.key.c_str()) > 255) std::abort();
    }
    return 0;
}
