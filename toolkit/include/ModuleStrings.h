// Strings of the string table of the module that holds the toolkit code.
#pragma once

#include <windows.h>

#include <string>

HMODULE ToolkitModule();
// The ANSI string with that id, at most 255 characters; empty when missing.
std::string LoadModuleStringA(UINT id);
