#pragma once
// An owning buffer of characters, scratch space for system calls that write text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "platform/types.h"

namespace VtBase {

namespace detail {
// Raises the allocation failure (code 14) in the name of Resize.
[[noreturn]] void ThrowBufferAllocationFailure(wchar_t const* function, wchar_t const* file, int line);

template <class T>
inline constexpr wchar_t const* kBufferResizeName = nullptr;
template <>
inline constexpr wchar_t const* kBufferResizeName<wchar_t> = L"VtBase::CBuffer<wchar_t>::Resize";
template <>
inline constexpr wchar_t const* kBufferResizeName<char> = L"VtBase::CBuffer<char>::Resize";
template <>
inline constexpr wchar_t const* kBufferResizeName<unsigned char> = L"VtBase::CBuffer<unsigned char>::Resize";
} // namespace detail

template <class T>
class CBuffer {
    static_assert(std::is_trivial_v<T> && detail::kBufferResizeName<T> != nullptr, "a buffer of characters");

public:
    CBuffer() = default;
    explicit CBuffer(std::uint64_t length) { Resize(length); }
    virtual ~CBuffer() { Free(); }
    CBuffer(CBuffer const&) = delete;
    CBuffer& operator=(CBuffer const&) = delete;

    // Frees the old array; a non-zero length gets a new one of zeros. Throws
    // CVtError 14 when there is no memory for it, also for a count beyond the
    // address space (the buffer is then empty).
    void Resize(std::uint64_t length)
    {
        Free();
        if (length == 0)
            return;
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
            detail::ThrowBufferAllocationFailure(detail::kBufferResizeName<T>, L"" __FILE__, __LINE__);
        m_data = static_cast<T*>(std::calloc(static_cast<std::size_t>(length), sizeof(T)));
        if (!m_data)
            detail::ThrowBufferAllocationFailure(detail::kBufferResizeName<T>, L"" __FILE__, __LINE__);
        m_length = length;
    }

    void Free() noexcept
    {
        std::free(m_data);
        m_data = nullptr;
        m_length = 0;
    }

    std::uint64_t GetSize() const { return m_length; }
    DWORD Length() const { return static_cast<DWORD>(m_length); }
    T* Data() const { return m_data; }
    T& operator[](std::uint64_t index) const { return m_data[index]; }

private:
    std::uint64_t m_length = 0;
    T* m_data = nullptr;
};

} // namespace VtBase
