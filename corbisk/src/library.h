#pragma once
// What every part of the library shares: the trace object, the export
// frame, and the fault-safe copies of what callers hand in.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "corbisk/corbisk.h"
#include "ko/vt_trace.h"
#include "platform/catch_all.h"
#include "platform/types.h"
#include "vtbase/rtl_translator.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"

namespace corbisk {

// Source units the error objects name.
inline constexpr wchar_t kUnitConfig[] = L"Client\\System\\FDE\\Tools\\Config";
inline constexpr wchar_t kUnitCrypto[] = L"Client\\System\\FDE\\Tools\\Crypto";
inline constexpr wchar_t kUnitDecoration[] = L"Client\\System\\FDE\\Tools\\Decoration";

inline constexpr unsigned kLevel = VtBase::TraceWarning;

// The trace object "Corbisk", made when the library is loaded.
VtBase::CVtTrace& Trace();
// One level-4 line: the routine's name, a blank, then the error's dump.
void TraceDump(wchar_t const* name, VtBase::IVtErrorW const& error) noexcept;
void TraceText(wchar_t const* name, wchar_t const* text) noexcept;

[[noreturn]] void Raise(DWORD code, wchar_t const* unit, int line, wchar_t const* function);

// Bytes that wipe themselves: prepared passwords and other secrets.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes();
    SecretBytes(SecretBytes const&) = delete;
    SecretBytes& operator=(SecretBytes const&) = delete;
    std::vector<unsigned char>& Bytes() { return m_bytes; }
    unsigned char const* Data() const { return m_bytes.data(); }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_bytes.size()); }

private:
    std::vector<unsigned char> m_bytes;
};

// Wide text that wipes itself.
class SecretText {
public:
    SecretText() = default;
    ~SecretText();
    SecretText(SecretText const&) = delete;
    SecretText& operator=(SecretText const&) = delete;
    std::vector<wchar_t>& Units() { return m_units; }
    // Zero-terminated.
    wchar_t const* Text() const { return m_units.data(); }

private:
    std::vector<wchar_t> m_units;
};

// Copies of caller memory through reads that cannot fault: memory that
// cannot be read raises 0xC0000005 in the name of the function.
template <class T>
T ReadValue(T const* pointer, wchar_t const* function)
{
    T value{};
    VtBase::CSehCatcher::CopyIn(&value, pointer, sizeof value, kUnitConfig, __LINE__, function);
    return value;
}
void ReadText(wchar_t const* text, SecretText& out, wchar_t const* function);
// The descriptor of a required block: a null pointer, null data, a zero
// size or one of 4 GiB or more raise 87.
VtftBlob ReadDescriptor(VtftBlob const* blob, wchar_t const* function);
// The block's bytes (its descriptor already checked).
std::vector<unsigned char> ReadBytes(VtftBlob const& descriptor, wchar_t const* function);

// The descriptor of a block that may be empty: a null pointer, null data or
// a size of 4 GiB or more raise 87.
VtftBlob ReadBlock(VtftBlob const* blob, wchar_t const* function);
// A caller's password, read without faulting and prepared; the failure's
// code is raised.
void ReadPassword(wchar_t const* password, SecretBytes& out, wchar_t const* function);
// Scheme 0 passes; 1 raises 50, any other 87.
void RequireScheme(std::uint32_t scheme, wchar_t const* function);
// 5, 6 and the callers' ids above 1024.
bool SignatureIdAccepted(std::uint32_t id);
// True when some id occurs twice.
bool HasDuplicate(std::uint32_t const* ids, std::size_t count);

// One item of a property container, as offsets into its block.
struct ContainerItem {
    std::uint32_t id;
    std::size_t offset; // of the data
    std::uint32_t size;
};
// The items of a valid container (version 1, at least one item, the walk
// ending exactly at the block's end); false for any other block.
bool ParseContainer(unsigned char const* block, std::size_t size, std::uint32_t& scheme,
                    std::vector<ContainerItem>& items);
// getAllContainerIds: the ids in item order; an invalid container or a
// repeated id raises 87.
std::vector<std::uint32_t> AllContainerIds(std::vector<unsigned char> const& container, wchar_t const* function);

// A LocalAlloc block freed unless released.
class LocalBlock {
public:
    LocalBlock() = default;
    explicit LocalBlock(void* block) : m_block(block) {}
    ~LocalBlock();
    LocalBlock(LocalBlock const&) = delete;
    LocalBlock& operator=(LocalBlock const&) = delete;
    void* Get() const { return m_block; }
    void* Release()
    {
        void* const block = m_block;
        m_block = nullptr;
        return block;
    }

private:
    void* m_block = nullptr;
};

// A malloc block of the crypto core, wiped over its size and freed.
struct CoreFree {
    std::size_t size;
    void operator()(unsigned char* p) const;
};

// preparePassword: the password's bytes in the process's current locale;
// 0, or 87 for a null or empty password or one the locale cannot convert.
std::uint32_t PreparePassword(wchar_t const* password, SecretBytes& out);

// The export frame: the structured-exception scope, the runtime-failure
// translator, and every exception turned into a code with one trace line.
// Sets up the crypto core's secure heap for the keys, once per process,
// and traces it when the heap could not be locked or made.
void SecureHeapOnce() noexcept;

template <class Body>
std::uint32_t Framed(wchar_t const* name, Body&& body)
{
    SecureHeapOnce();
    VtBase::CSehCatcher seh;
    try {
        VtBase::CRTLTranslator translator;
        return body();
    } catch (VtBase::CVtError const& e) {
        TraceDump(name, e);
        return e.GetCode();
    } catch (std::bad_alloc const&) {
        // Memory ran out while the error itself was being made.
        TraceText(name, L"Out of memory");
        return VTFT_E_OUTOFMEMORY;
    }
    VELIX_CATCH_ALL
    {
        TraceText(name, L"Unknown exception");
        return VTFT_E_FAIL;
    }
}

// The configuration image check; 0, 87, 0xE6280003 or 0xE6280004.
std::uint32_t VerifyConfig(unsigned char const* image, std::uint64_t size);
// The offset of the first active volume record of kind 1 or 2, or 0 for none.
std::size_t SelectVolume(std::vector<unsigned char> const& image);
// The verified image of a required configuration block; its check's code
// is raised.
std::vector<unsigned char> ReadConfig(VtftBlob const& descriptor, wchar_t const* function);

// The library's exports by ordinal; ordinals without a function are absent.
// Ends with a null name.
struct VtftOrdinal {
    std::uint32_t ordinal;
    char const* name;
};
VtftOrdinal const* OrdinalTable();

std::uint32_t Le32(unsigned char const* at);
std::uint64_t Le64(unsigned char const* at);

} // namespace corbisk
