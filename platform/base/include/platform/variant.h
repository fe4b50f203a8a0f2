#pragma once
// VARIANT type codes and the small VARIANT the system passes around.

#include "platform/bstr.h"
#include "platform/types.h"

struct IUnknown;

using VARTYPE = std::uint16_t;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        SHORT iVal;
        BYTE bVal;
        double dblVal;
        float fltVal;
        DATE date;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        HRESULT scode;
    };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR, its reference) and empties it.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* destination, VARIANT const* source);

// Owns its VARIANT; copies are deep (a BSTR is copied, a reference added).
class _variant_t : public VARIANT {
public:
    _variant_t() noexcept;
    _variant_t(_variant_t const& other);
    _variant_t(VARIANT const& other);
    ~_variant_t();
    _variant_t& operator=(_variant_t const& other);

    _variant_t(double value, VARTYPE type = VT_R8); // VT_R8 or VT_DATE
    _variant_t(LONG value, VARTYPE type = VT_I4);   // VT_I4, VT_INT or VT_ERROR
    _variant_t(ULONG value);                        // VT_UI4
    _variant_t(LONGLONG value);                     // VT_I8
    _variant_t(bool value);                         // VT_BOOL
    _variant_t(_bstr_t const& value);               // VT_BSTR
    _variant_t(wchar_t const* value);               // VT_BSTR
    _variant_t(IUnknown* value, bool addRef = true); // VT_UNKNOWN

    void Clear();
};
