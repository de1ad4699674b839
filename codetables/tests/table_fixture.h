// Table files and the folder value for the code-table tests.
#pragma once

#include <windows.h>

#include <string>

namespace codetables_test {

// Text of a long value in the English file, 2500 characters.
std::string LongValue();

// A fresh folder with HartTables_1033.ini and HartTables_1031.ini, written
// in the ANSI code page; removed with its files on destruction.
class TableFolder {
public:
    TableFolder();
    ~TableFolder();
    TableFolder(const TableFolder&) = delete;
    TableFolder& operator=(const TableFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring File(int language) const;
    // The bytes of a file as written.
    std::string Bytes(int language) const;

private:
    std::wstring path_;
};

// Sets (or, with a null folder, removes) the value HartTablesFilePath below
// HKLM "Software\Quellin system\viDuduTables" and puts the previous state
// back on destruction.
class FolderValue {
public:
    explicit FolderValue(const wchar_t* folder);
    ~FolderValue();
    FolderValue(const FolderValue&) = delete;
    FolderValue& operator=(const FolderValue&) = delete;
    // Removes the whole key for the time of the test.
    static void RemoveKey();

private:
    bool hadKey_ = false;
    bool hadValue_ = false;
    std::wstring previous_;
};

// The text in the ANSI code page, as the table files hold it.
std::string Ansi(const std::wstring& text);

// Full path of codetables.dll beside the test program.
std::wstring ServerPath();

}  // namespace codetables_test
