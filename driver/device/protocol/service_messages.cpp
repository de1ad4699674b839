/*
 * Turns registry and device commands into pipe messages and back. A message starts with its
 * command's name as NUL-terminated text, looked up in a table that building and parsing share,
 * followed by fields in a fixed order without tags or padding. PutText and PutU32 write those
 * fields and Reader takes them back, so a change of order on one side needs the same change on the
 * other. Parsing accepts a message only when its fields use up the bytes exactly.
 */
#include "service_messages.h"

#include <cstring>

namespace svcmsg {

namespace {

struct Name {
    Command command;
    const char* text;
};
constexpr Name kServiceNames[] = {
    {Command::DeleteKey, "qxVKT_DeleteKey"},   {Command::CreateKey, "qxVKT_CreateKey"},
    {Command::SetValue, "qxVKT_SetValue"},     {Command::Renumerate, "qxVKT_Renumerate"},
    {Command::Reinstall, "qxVKT_Reinstall"},   {Command::RemoveAll, "qxVKT_RemoveAll"},
};

struct CommonName {
    CommonCommand command;
    const char* text;
};
constexpr CommonName kCommonNames[] = {
    {CommonCommand::DeleteKey, "qxCommonRegDeleteKey"},
    {CommonCommand::CreateKey, "qxCommonRegCreateKey"},
    {CommonCommand::SetValue, "qxCommonRegSetValue"},
};

// Refuses text with a NUL inside, since the reader would end the field there and take the rest for
// the next one. Empty text is valid and becomes a lone NUL.
bool PutText(std::vector<uint8_t>& out, std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return true;
}

// Lowest byte first: 0x80000002 becomes 02 00 00 80.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads bytes in order; any read past the end fails the whole parse.
class Reader {
public:
    Reader(const uint8_t* b, std::size_t n) : b_(b), n_(n) {}
    bool text(std::string& out) {
        // A text field must have its NUL within the remaining bytes. The NUL is skipped but not
        // stored, and a failed read leaves pos_ where it was.
        const void* nul = pos_ < n_ ? std::memchr(b_ + pos_, 0, n_ - pos_) : nullptr;
        if (nul == nullptr) return false;
        const std::size_t end = static_cast<const uint8_t*>(nul) - b_;
        out.assign(reinterpret_cast<const char*>(b_ + pos_), end - pos_);
        pos_ = end + 1;
        return true;
    }
    bool u32(uint32_t& v) {
        // Cannot wrap below zero, because pos_ moves only after a read has been found to fit and
        // so stays at or below n_.
        if (n_ - pos_ < 4) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | b_[pos_ + i];
        pos_ += 4;
        return true;
    }
    bool bytes(std::size_t count, std::vector<uint8_t>& out) {
        // Compares with what is left instead of adding count to pos_, so a huge size taken from a
        // message cannot overflow the test.
        if (n_ - pos_ < count) return false;
        out.assign(b_ + pos_, b_ + pos_ + count);
        pos_ += count;
        return true;
    }
    bool atEnd() const { return pos_ == n_; }

private:
    const uint8_t* b_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<uint8_t>> BuildServiceMessage(const ServiceMessage& m) {
    std::vector<uint8_t> out;
    for (const Name& n : kServiceNames)
        if (n.command == m.command) PutText(out, n.text);
    switch (m.command) {
        case Command::DeleteKey:
        case Command::CreateKey:
            if (!PutText(out, m.key)) return std::nullopt;
            break;
        case Command::SetValue:
            if (!PutText(out, m.key) || !PutText(out, m.valueName)) return std::nullopt;
            // Oversized data is turned away before its size is narrowed to 32 bits and its bytes
            // are copied. The final check still covers the whole message, names and NULs included.
            if (m.data.size() > kMaxServiceMessage) return std::nullopt;
            PutU32(out, m.type);
            PutU32(out, static_cast<uint32_t>(m.data.size()));
            out.insert(out.end(), m.data.begin(), m.data.end());
            break;
        // The remaining commands consist of their name alone.
        default:
            break;
    }
    if (out.size() > kMaxServiceMessage) return std::nullopt;
    return out;
}

std::optional<ServiceMessage> ParseServiceMessage(const uint8_t* bytes, std::size_t count, ParseFault* fault) {
    ParseFault none = ParseFault::None;
    ParseFault& why = fault != nullptr ? *fault : none;
    // The reason is set ahead of each stage, so every early return below already reports the right
    // fault. When the caller passes no fault pointer, the writes go to the local variable.
    why = ParseFault::TooLong;
    if (count > kMaxServiceMessage) return std::nullopt;
    Reader r(bytes, count);
    std::string name;
    why = ParseFault::UnknownCommand;
    if (!r.text(name)) return std::nullopt;
    ServiceMessage m;
    bool known = false;
    for (const Name& n : kServiceNames)
        if (name == n.text) {
            m.command = n.command;
            known = true;
        }
    if (!known) return std::nullopt;
    why = ParseFault::WrongLength;
    switch (m.command) {
        case Command::DeleteKey:
        case Command::CreateKey:
            if (!r.text(m.key)) return std::nullopt;
            break;
        case Command::SetValue: {
            uint32_t size = 0;
            // The reads depend on left-to-right evaluation: the order is the wire order, and size
            // must be read before bytes uses it. Key "A", value name "B" and 4 data bytes make 15
            // + 2 + 2 + 4 + 4 + 4 = 31 bytes.
            if (!r.text(m.key) || !r.text(m.valueName) || !r.u32(m.type) || !r.u32(size) || !r.bytes(size, m.data))
                return std::nullopt;
            break;
        }
        default:
            break;
    }
    // Left-over bytes count as a wrong length, just as missing ones do.
    if (!r.atEnd()) return std::nullopt;
    why = ParseFault::None;
    return m;
}

std::optional<std::vector<uint8_t>> BuildCommonMessage(const CommonMessage& m) {
    std::vector<uint8_t> out;
    for (const CommonName& n : kCommonNames)
        if (n.command == m.command) PutText(out, n.text);
    // The root stands before the texts and has a fixed width, so its zero bytes are not mistaken
    // for text ends. Unlike service messages, these have no overall size limit here.
    PutU32(out, m.root);
    if (!PutText(out, m.path) || !PutText(out, m.name)) return std::nullopt;
    if (m.command == CommonCommand::SetValue) {
        PutU32(out, m.type);
        PutU32(out, static_cast<uint32_t>(m.data.size()));
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    return out;
}

std::optional<CommonMessage> ParseCommonMessage(const uint8_t* bytes, std::size_t count) {
    Reader r(bytes, count);
    std::string name;
    if (!r.text(name)) return std::nullopt;
    CommonMessage m;
    bool known = false;
    for (const CommonName& n : kCommonNames)
        if (name == n.text) {
            m.command = n.command;
            known = true;
        }
    // An unknown name stops the chain before any field is read; a known one continues in the order
    // BuildCommonMessage writes.
    if (!known || !r.u32(m.root) || !r.text(m.path) || !r.text(m.name)) return std::nullopt;
    if (m.command == CommonCommand::SetValue) {
        uint32_t size = 0;
        if (!r.u32(m.type) || !r.u32(size) || !r.bytes(size, m.data)) return std::nullopt;
    }
    if (!r.atEnd()) return std::nullopt;
    return m;
}

}  // namespace svcmsg
