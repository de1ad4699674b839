/*
 * Formats log records into single lines and sends each to the debugger and to a file in the
 * application-data folder of the running account. LogMessage drops records above the level limit,
 * builds the line and hands it to WriteLogFile, which adds the time stamp. The file is opened and
 * closed for each line, so no state is kept between calls and a deleted file is simply created
 * again.
 */
#include "service_log.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../platform/win/handles.h"

namespace devsvc {
namespace {

constexpr size_t kLineBuffer = 1024;
constexpr int kMaxLevel = 5;

// vsnprintf that leaves a cut, terminated text when the buffer is too small.
void FormatCut(char* buffer, size_t size, const char* format, va_list args) {
    // A result of size or more only means the text was cut at size - 1 characters; a negative one
    // is a formatting error and leaves an empty string.
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) buffer[0] = '\0';
}

void FormatCutV(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatCut(buffer, size, format, args);
    va_end(args);
}

}  // namespace

std::string LogFilePath() {
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return {};
    size_t len = std::strlen(folder);
    if (len > 0 && (folder[len - 1] == '\\' || folder[len - 1] == '/')) folder[--len] = '\0';
    std::string path = std::string(folder) + "\\Quellin system";
    if (path.size() > MAX_PATH - 1) return {};
    // The result is ignored: the folder usually exists already, and a real failure shows when the
    // file is opened.
    CreateDirectoryA(path.c_str(), nullptr);
    path += "\\";
    path += kSourceName;
    path += ".log";
    return path;
}

void WriteLogFile(const char* line) {
    if (line == nullptr || line[0] == '\0') return;
    std::string path = LogFilePath();
    if (path.empty()) return;
    const win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    SetFilePointer(file.get(), 0, nullptr, FILE_END);
    SYSTEMTIME t;
    GetSystemTime(&t);
    // The stamp takes 26 characters, so a line longer than 997 loses its end, including the CR LF.
    char text[kLineBuffer];
    FormatCutV(text, sizeof text, "[%04d-%02d-%02d|%02d:%02d:%02d.%03d] %s", t.wYear, t.wMonth, t.wDay, t.wHour,
               t.wMinute, t.wSecond, t.wMilliseconds, line);
    DWORD written = 0;
    WriteFile(file.get(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void LogMessage(const LogRecord& record, const char* format, ...) {
    if (record.level > kMaxLevel) return;
    char message[kLineBuffer];
    va_list args;
    va_start(args, format);
    FormatCut(message, sizeof message, format, args);
    va_end(args);
    char line[kLineBuffer];
    if (record.function != nullptr)
        FormatCutV(line, sizeof line, "%s-%s(%d)): %s\r\n", kSourceName, record.function, record.line, message);
    else
        FormatCutV(line, sizeof line, "%s: %s\r\n", kSourceName, message);
    OutputDebugStringA(line);
    WriteLogFile(line);
}

// Only the pointer is kept for the destructor, so name must outlive the scope, as a string literal
// does.
LogScopeExit::LogScopeExit(const char* name) : name_(name) {
    LogMessage(LogRecord{kLogTrace, nullptr, 0}, ">> %s", name_);
}

LogScopeExit::~LogScopeExit() { LogMessage(LogRecord{kLogTrace, nullptr, 0}, "<< %s", name_); }

}  // namespace devsvc
