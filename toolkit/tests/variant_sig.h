// Renders a VARIANT as a compact signature of types and values:
// S'text' (VT_BSTR; null and empty alike), B-1 (VT_BOOL), I5 (VT_I4),
// U5 (VT_UI4), R (VT_R8), [..] (VT_ARRAY|VT_VARIANT).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

// A tag and its text (built by appending: GCC 12 at -O3 warns wrongly
// about operator+ of a literal and a string).
inline std::string Tagged(const char* tag, const std::string& text) {
    std::string s = tag;
    s += text;
    return s;
}

inline std::string VariantSig(const VARIANT& v) {
    switch (v.vt) {
    case VT_BSTR: {
        std::string s = "S'";
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
        return s + "'";
    }
    case VT_BOOL: return Tagged("B", std::to_string(v.boolVal));
    case VT_I4: return Tagged("I", std::to_string(v.lVal));
    case VT_UI4: return Tagged("U", std::to_string(v.ulVal));
    case VT_R8: return "R";
    case VT_EMPTY: return "E";
    case VT_ARRAY | VT_VARIANT: {
        std::string s = "[";
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            VARIANT e;
            VariantInit(&e);
            SafeArrayGetElement(v.parray, &i, &e);
            if (i != lower) s += ",";
            s += VariantSig(e);
            VariantClear(&e);
        }
        return s + "]";
    }
    default: return Tagged("?", std::to_string(v.vt));
    }
}
