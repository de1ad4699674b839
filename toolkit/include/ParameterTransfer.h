// Upload and download of all parameters: the walk over the collection,
// progress throttling, the user's stop/continue answer after an error, the
// abort switch and the update bracket. Plain code over an owner interface;
// the parameter handler supplies the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxtransfer {

struct Parameter {
    uint32_t id = 0;
    uint32_t parClass = 0;  // 1: device parameter
    uint32_t flags = 0;     // 0x10 uploaded, 0x20 downloaded, 0x40 takes part
    std::wstring name;
};

inline bool IsUploaded(const Parameter& p) { return p.parClass == 1 && (p.flags & 0x50) == 0x50; }
inline bool IsDownloaded(const Parameter& p) { return p.parClass == 1 && (p.flags & 0x60) == 0x60; }

enum class Result { Ok, Aborted, NotOnline, Failed };

// Message-box answers of the error question.
inline constexpr long kAnswerYes = 6;  // stop
inline constexpr long kAnswerNo = 7;   // go on

class Owner {
public:
    virtual ~Owner() = default;
    virtual bool Online() = 0;  // DTM state 12
    virtual size_t Count() = 0;
    // The parameter at an index in ascending id order; false when it cannot be copied.
    virtual bool At(size_t index, Parameter& parameter) = 0;
    // The ids an entry stands for (itself without a group provider).
    virtual bool Expand(uint32_t id, bool upload, std::vector<uint32_t>& members) = 0;
    // Device value := value for each member, then the write. Done: the call
    // succeeded, reported done and the last transfer succeeded; Failed: the call itself failed.
    enum class Call { Done, NotDone, Failed };
    virtual Call WriteToDevice(uint32_t id, const std::vector<uint32_t>& members) = 0;
    virtual bool ReadFromDevice(uint32_t id) = 0;
    // Device value becomes the value (validated); false refuses the value.
    virtual bool ApplyUploaded(uint32_t member) = 0;
    virtual bool ClearModified(uint32_t member) = 0;
    virtual void Progress(std::wstring_view text, int percent, bool skippable) = 0;
    // The error question; kAnswerYes stops. Owners without a frame answer kAnswerNo.
    virtual long AskStop(bool download, const Parameter& failed) = 0;
    // The owner's list transfer: None without a list store, Failed when the
    // list could not be built, else the partner's answer.
    enum class List { None, Done, NotDone, Failed };
    virtual List DownloadList() { return List::None; }
    virtual List UploadList() { return List::None; }
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
    virtual void SetAllDataLoaded() {}
    // The transfer switch: set while the upload of all parameters runs.
    virtual void SetTransferSwitch(bool) {}
};

// Opens the owner's update bracket once and closes exactly what it opened.
class UpdateBracket {
public:
    explicit UpdateBracket(Owner& owner) : owner_(owner) { owner_.BeginUpdate(); }
    ~UpdateBracket() { owner_.EndUpdate(); }
    UpdateBracket(const UpdateBracket&) = delete;
    UpdateBracket& operator=(const UpdateBracket&) = delete;

private:
    Owner& owner_;
};

class ParameterTransfer {
public:
    static constexpr int kPercentStep = 5;

    // The abort switch: AbortTransfer sets it, the DTM's event 48 sets or
    // clears it; it may change from another thread while a walk runs.
    void Abort() { abort_ = true; }
    void SetAbort(bool on) { abort_ = on; }
    bool Aborting() const { return abort_; }
    // A transfer request was accepted: a cancel of an earlier one no longer counts.
    void Accept() { abort_ = false; }

    // DownloadParameters: refuses when aborting or offline; the list transfer
    // first when the owner has one, else (or when it did not succeed) the walk.
    Result Download(Owner& owner, bool& ok);
    // The DTM's upload of all parameters: refused while the switch is set
    // (only an accepted request clears it) or offline; the list transfer
    // first, else the walk, with the transfer switch and the update bracket.
    Result UploadAll(Owner& owner, bool& ok);

    Result RunDownloadProcedure(Owner& owner, bool& ok);
    Result RunUploadProcedure(Owner& owner, bool& ok);

    // Progress of both directions, throttled to one report per step.
    void ReportProgress(Owner& owner, uint32_t done, uint32_t count, std::wstring_view text);
    void ResetProgress() { lastPercent_ = 0; }

private:
    Result ApplyUploadedValues(Owner& owner, const std::vector<uint32_t>& ids);

    std::atomic<bool> abort_{false};
    int16_t lastPercent_ = 0;
};

// The group text: "%08X" per id, no separators.
std::wstring GroupText(const std::vector<uint32_t>& ids);
// Hex pairs into bytes; -1 for an odd length, a non-hex character or too little room.
int32_t HexTextToBytes(std::wstring_view text, uint8_t* buffer, uint32_t size);
// The ids of a group text (4 bytes per id, most significant first).
bool GroupIds(std::wstring_view text, std::vector<uint32_t>& ids);

}  // namespace qxtransfer
