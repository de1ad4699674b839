// libFuzzer target: random messages through the pipe message checks. An
// accepted message must be exactly what a client builds from its fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../pipe_message.h"

using namespace devsvc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    PipeRequest r;
    if (ParsePipeMessage(data, size, r) != PipeVerdict::Accepted) return 0;
    std::vector<uint8_t> rebuilt;
    switch (r.command) {
    case PipeCommand::DeleteKey:
    case PipeCommand::CreateKey: rebuilt = BuildKeyMessage(r.command, r.key); break;
    case PipeCommand::SetValue:
        rebuilt = BuildSetValueMessage(r.key, r.valueName, r.valueType, r.data.data(),
                                       static_cast<uint32_t>(r.data.size()));
        break;
    default: rebuilt = BuildPlainMessage(r.command); break;
    }
    if (rebuilt.size() != size || !std::equal(rebuilt.begin(), rebuilt.end(), data)) std::abort();
    if (size > kPipeMaxMessage) std::abort();
    if (r.command == PipeCommand::DeleteKey || r.command == PipeCommand::CreateKey ||
        r.command == PipeCommand::SetValue) {
        if (r.key.empty() || r.key.size() > 3 || std::atoi(r.key.c_str()) > 255) std::abort();
    }
    return 0;
}
