// The service log: every line goes to the debugger output and is appended
// to "<application data>\Quellin system\qxVKT Service.log".
#pragma once

#include <string>

namespace devsvc {

constexpr const char* kSourceName = "qxVKT Service";

enum LogLevel { kLogFailure = 1, kLogTrace = 3, kLogInfo = 4 };

struct LogRecord {
    int level;
    const char* function;  // null: no function name in the line
    int line;
};

void LogMessage(const LogRecord& record, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one finished line (already ending in CR LF) with a UTC time stamp.
void WriteLogFile(const char* line);

// Full path of the log file; empty when the application-data folder is unknown.
std::string LogFilePath();

// Writes ">> name" now and "<< name" when the scope is left.
class LogScopeExit {
public:
    explicit LogScopeExit(const char* name);
    ~LogScopeExit();
    LogScopeExit(const LogScopeExit&) = delete;
    LogScopeExit& operator=(const LogScopeExit&) = delete;

private:
    const char* name_;
};

}  // namespace devsvc

#define SVC_LOG(level, ...) ::devsvc::LogMessage(::devsvc::LogRecord{(level), __func__, __LINE__}, __VA_ARGS__)
#define SVC_TRACE_SCOPE(name) ::devsvc::LogScopeExit svcTraceScope_(name)
