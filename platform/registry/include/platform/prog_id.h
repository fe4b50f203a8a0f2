#pragma once
// A COM class by its ProgID, as registered below HKEY_CLASSES_ROOT:
// <ProgID>\CLSID holds the class's "{...}" text as its default value.

#include "platform/com.h"

// CO_E_CLASSSTRING when the ProgID is not registered or its CLSID text is not
// a GUID; E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(wchar_t const* progId, CLSID* clsid);
