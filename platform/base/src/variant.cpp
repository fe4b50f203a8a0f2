#include "platform/variant.h"

#include <cstring>
#include <new>

#include "platform/com.h"

void VariantInit(VARIANT* v)
{
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_INVALIDARG;
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal)
        v->punkVal->Release();
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, VARIANT const* source)
{
    if (!destination || !source)
        return E_INVALIDARG;
    if (destination == source)
        return S_OK;
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
        source->punkVal->AddRef();
    }
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

_variant_t::_variant_t() noexcept { VariantInit(this); }

_variant_t::_variant_t(_variant_t const& other) : _variant_t(static_cast<VARIANT const&>(other)) {}

_variant_t::_variant_t(VARIANT const& other)
{
    VariantInit(this);
    if (FAILED(VariantCopy(this, &other)))
        throw std::bad_alloc();
}

_variant_t::~_variant_t() { VariantClear(this); }

_variant_t& _variant_t::operator=(_variant_t const& other)
{
    if (FAILED(VariantCopy(this, &other)))
        throw std::bad_alloc();
    return *this;
}

_variant_t::_variant_t(double value, VARTYPE type)
{
    VariantInit(this);
    vt = type == VT_DATE ? VT_DATE : VT_R8;
    dblVal = value;
}

_variant_t::_variant_t(LONG value, VARTYPE type)
{
    VariantInit(this);
    vt = (type == VT_INT || type == VT_ERROR) ? type : static_cast<VARTYPE>(VT_I4);
    lVal = value;
}

_variant_t::_variant_t(ULONG value)
{
    VariantInit(this);
    vt = VT_UI4;
    ulVal = value;
}

_variant_t::_variant_t(LONGLONG value)
{
    VariantInit(this);
    vt = VT_I8;
    llVal = value;
}

_variant_t::_variant_t(bool value)
{
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(_bstr_t const& value)
{
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = value.copy();
}

_variant_t::_variant_t(wchar_t const* value) : _variant_t(_bstr_t(value)) {}

_variant_t::_variant_t(IUnknown* value, bool addRef)
{
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = value;
    if (value && addRef)
        value->AddRef();
}

void _variant_t::Clear() { VariantClear(this); }
