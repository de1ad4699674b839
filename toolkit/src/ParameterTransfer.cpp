/*
 * Moves parameter values between an Owner and its device, and turns id lists into hex text and
 * back. Download and UploadAll both check for abort and connection, let the owner try the whole
 * list in one go, and otherwise fall back to a loop over single parameters. Upload works in two
 * phases: values are read from the device first and applied afterwards. The methods share abort_,
 * which is polled inside the device loops, and lastPercent_, which both entry points must reset
 * because ReportProgress stays silent up to that mark.
 */
#include "ParameterTransfer.h"

#include <cstdio>

namespace qxtransfer {

namespace {

constexpr wchar_t kDownload[] = L"Download";
constexpr wchar_t kUpload[] = L"Upload";

}  // namespace

void ParameterTransfer::ReportProgress(Owner& owner, uint32_t done, uint32_t count, std::wstring_view text) {
    // Zero is the reset signal: it goes out even after an abort and leaves lastPercent_ alone. The
    // callers use it with an empty text when a transfer ends.
    if (done == 0) {
        owner.Progress(text, 0, false);
        return;
    }
    if (count == 0) return;
    const auto percent = static_cast<int16_t>(static_cast<int32_t>(done) * 100 / static_cast<int32_t>(count));
    if (percent <= lastPercent_) return;
    // The mark rises by one step, not to the percentage reached. For example, done 1 of 4 gives
    // 25, which is reported only if the mark is still below 25.
    lastPercent_ = static_cast<int16_t>(lastPercent_ + kPercentStep);
    if (!abort_) owner.Progress(text, percent, true);
}

// The Result and ok answer different questions: Ok with ok false means the run came to its end or
// was stopped by the user, but some write did not succeed.
Result ParameterTransfer::Download(Owner& owner, bool& ok) {
    ok = false;
    lastPercent_ = 0;
    if (abort_) return Result::Aborted;
    if (!owner.Online()) return Result::NotOnline;
    const Owner::List listed = owner.DownloadList();
    if (listed == Owner::List::Failed) return Result::Failed;
    Result result = Result::Ok;
    if (listed == Owner::List::Done)
        ok = true;
    else
        result = RunDownloadProcedure(owner, ok);
    if (result != Result::Ok) return result;
    ReportProgress(owner, 0, 100, L"");
    owner.SetAllDataLoaded();
    return Result::Ok;
}

Result ParameterTransfer::RunDownloadProcedure(Owner& owner, bool& ok) {
    ok = false;
    const size_t count = owner.Count();
    const auto count32 = static_cast<uint32_t>(count);
    bool errorSeen = false;
    bool lastFailed = false;
    for (size_t i = 0; i < count; ++i) {
        const auto index = static_cast<uint32_t>(i);
        // Reset on each pass, so a failed write counts as Failed at the end only if it was the
        // last entry. With a later entry, even a skipped one, the run returns Ok with ok false.
        lastFailed = false;
        if (abort_) {
            ReportProgress(owner, 0, count32, L"");
            return Result::Aborted;
        }
        Parameter p;
        if (!owner.At(i, p)) return Result::Failed;
        if (!IsDownloaded(p)) {
            ReportProgress(owner, index, count32, kDownload);
            continue;
        }
        // Checked again before each write, since the connection can drop during the loop.
        if (!owner.Online()) {
            ReportProgress(owner, 0, count32, L"");
            return Result::NotOnline;
        }
        std::vector<uint32_t> members;
        if (!owner.Expand(p.id, false, members)) return Result::Failed;
        // An empty expansion means there is nothing to write for this entry, which is no error.
        if (members.empty()) continue;
        const Owner::Call call = owner.WriteToDevice(p.id, members);
        if (call == Owner::Call::Done) {
            // The modified marks go only after the write is done, and for the whole group, because
            // the members were written together.
            for (uint32_t m : members)
                if (!owner.ClearModified(m)) return Result::Failed;
            ReportProgress(owner, index, count32, kDownload);
            continue;
        }
        errorSeen = true;
        lastFailed = call == Owner::Call::Failed;
        // Stopping after a call that is neither Done nor Failed returns Ok, with ok still false.
        if (owner.AskStop(true, p) == kAnswerYes) return lastFailed ? Result::Failed : Result::Ok;
    }
    if (lastFailed) return Result::Failed;
    ok = !errorSeen;
    return Result::Ok;
}

Result ParameterTransfer::UploadAll(Owner& owner, bool& ok) {
    ok = false;
    lastPercent_ = 0;
    if (abort_) return Result::Aborted;
    if (!owner.Online()) return Result::NotOnline;
    {
        // Its destructor turns the switch off however the block is left. It is declared before the
        // bracket, so the bracket is destroyed first, while the switch is still on.
        struct Switch {
            Owner& owner;
            explicit Switch(Owner& o) : owner(o) { owner.SetTransferSwitch(true); }
            ~Switch() { owner.SetTransferSwitch(false); }
        } transferSwitch(owner);
        UpdateBracket bracket(owner);
        if (owner.UploadList() == Owner::List::Done)
            ok = true;
        else
            RunUploadProcedure(owner, ok);
    }
    ReportProgress(owner, 0, 100, L"");
    // The loop's own Result is not passed on; ok decides, so an abort inside the loop is returned
    // as Failed.
    return ok ? Result::Ok : Result::Failed;
}

Result ParameterTransfer::RunUploadProcedure(Owner& owner, bool& ok) {
    ok = false;
    const size_t count = owner.Count();
    const auto count32 = static_cast<uint32_t>(count);
    std::vector<uint32_t> read;
    bool errorSeen = false;
    for (size_t i = 0; i < count; ++i) {
        // Leaving here or at the other returns in this loop drops the ids collected so far, and
        // their values are not applied.
        if (abort_) return Result::Aborted;
        Parameter p;
        if (!owner.At(i, p)) return Result::Failed;
        if (IsUploaded(p)) {
            if (!owner.Online()) return Result::NotOnline;
            if (owner.ReadFromDevice(p.id)) {
                read.push_back(p.id);
            } else {
                // The id is not added to read, so a parameter that failed is left out of the apply
                // phase even if the user goes on.
                errorSeen = true;
                if (owner.AskStop(false, p) == kAnswerYes) return Result::Failed;
            }
        }
        ReportProgress(owner, static_cast<uint32_t>(i), count32, kUpload);
    }
    const Result applied = ApplyUploadedValues(owner, read);
    if (applied != Result::Ok) return applied;
    ok = !errorSeen;
    return Result::Ok;
}

// Expands each id that was read and applies its members one by one. The mark is cleared after the
// value is applied; a failure stops at once and leaves earlier members applied.
Result ParameterTransfer::ApplyUploadedValues(Owner& owner, const std::vector<uint32_t>& ids) {
    const auto count = static_cast<uint32_t>(ids.size());
    for (uint32_t k = 0; k < count; ++k) {
        std::vector<uint32_t> members;
        if (!owner.Expand(ids[k], true, members)) return Result::Failed;
        for (uint32_t m : members) {
            if (!owner.ApplyUploaded(m)) return Result::Failed;
            if (!owner.ClearModified(m)) return Result::Failed;
        }
        ReportProgress(owner, k, count, kUpload);
    }
    return Result::Ok;
}

std::wstring GroupText(const std::vector<uint32_t>& ids) {
    std::wstring text;
    // Eight digits and the terminator need 9 of the 16 places.
    wchar_t one[16];
    for (uint32_t id : ids) {
        std::swprintf(one, std::size(one), L"%08X", id);
        text += one;
    }
    return text;
}

// Returns the number of bytes written, or -1 for a null buffer, an odd length, too little room or
// a character that is not a hex digit. "1aF0" gives 0x1A, 0xF0 and returns 2. Bytes ahead of a bad
// digit have already been stored by then.
int32_t HexTextToBytes(std::wstring_view text, uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) return -1;
    if (text.empty()) return 0;
    if (text.size() % 2 != 0 || text.size() / 2 > size) return -1;
    auto nibble = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        buffer[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<int32_t>(text.size() / 2);
}

// Reverses GroupText. Characters beyond the last full group of 8 are ignored, so 19 characters
// yield two ids.
bool GroupIds(std::wstring_view text, std::vector<uint32_t>& ids) {
    ids.clear();
    const size_t n = text.size() / 8;
    std::vector<uint8_t> bytes(n * 4);
    // Must come before the conversion: an empty vector may hand out a null pointer, which
    // HexTextToBytes answers with -1.
    if (n == 0) return true;
    if (HexTextToBytes(text.substr(0, n * 8), bytes.data(), static_cast<uint32_t>(bytes.size())) < 0) return false;
    // The first byte is the highest: "0000012C" becomes the bytes 00 00 01 2C and the id 300.
    for (size_t i = 0; i < n; ++i)
        ids.push_back(uint32_t{bytes[i * 4]} << 24 | uint32_t{bytes[i * 4 + 1]} << 16 |
                      uint32_t{bytes[i * 4 + 2]} << 8 | bytes[i * 4 + 3]);
    return true;
}

}  // namespace qxtransfer
