// Checks that a system library is taken from the system folder only: a decoy
// copy beside the test program, and the path of the module that was loaded.
#pragma once

#include <windows.h>

#include <cctype>
#include <string>

namespace systemlib {

inline std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string SystemFolder() {
    char path[MAX_PATH] = {};
    GetSystemDirectoryA(path, MAX_PATH);
    return path;
}

inline std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\'));
}

// The folder of the loaded module of that name; empty when none is loaded.
inline std::string LoadedFrom(const char* name) {
    HMODULE m = GetModuleHandleA(name);
    if (m == nullptr) return {};
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(m, path, MAX_PATH) == 0) return {};
    std::string s = path;
    return Lower(s.substr(0, s.find_last_of('\\')));
}

inline bool LoadedFromSystemFolder(const char* name) { return LoadedFrom(name) == Lower(SystemFolder()); }

// A copy of the system folder's library beside the test program while it
// lives: a loader that searches the application's folder would take it.
class Decoy {
public:
    explicit Decoy(const char* name) : path_(ProgramFolder() + "\\" + name) {
        made_ = CopyFileA((SystemFolder() + "\\" + name).c_str(), path_.c_str(), FALSE) != FALSE;
    }
    ~Decoy() {
        if (made_) DeleteFileA(path_.c_str());
    }
    Decoy(const Decoy&) = delete;
    Decoy& operator=(const Decoy&) = delete;
    bool made() const { return made_; }

private:
    std::string path_;
    bool made_ = false;
};

}  // namespace systemlib
