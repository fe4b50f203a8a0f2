// Password entries' text in locked memory, wiped on every change.

#include "secure_entry_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/secure_zero.h"

namespace wrenfold {
namespace {

// A page-aligned block locked into RAM. A refused lock (RLIMIT_MEMLOCK) still
// leaves a usable block; it is then only kept out of core dumps.
class LockedBlock {
public:
    LockedBlock() = default;
    explicit LockedBlock(std::size_t bytes)
    {
        std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        m_capacity = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
        void* p = mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<char*>(p);
        madvise(m_data, m_capacity, MADV_DONTDUMP);
        m_locked = mlock(m_data, m_capacity) == 0;
    }
    LockedBlock(LockedBlock const&) = delete;
    LockedBlock& operator=(LockedBlock const&) = delete;
    LockedBlock(LockedBlock&& other) noexcept { Swap(other); }
    LockedBlock& operator=(LockedBlock&& other) noexcept
    {
        LockedBlock gone(std::move(*this));
        Swap(other);
        return *this;
    }
    ~LockedBlock() { Release(); }

    char* Data() const noexcept { return m_data; }
    std::size_t Capacity() const noexcept { return m_capacity; }
    bool Locked() const noexcept { return m_locked; }

private:
    void Swap(LockedBlock& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_locked, other.m_locked);
    }
    void Release() noexcept
    {
        if (!m_data)
            return;
        SecureZeroMemory(m_data, m_capacity);
        if (m_locked)
            munlock(m_data, m_capacity);
        munmap(m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
        m_locked = false;
    }

    char* m_data = nullptr;
    std::size_t m_capacity = 0;
    bool m_locked = false;
};

// The byte offset of character index chars in valid UTF-8 text of bytes bytes.
std::size_t ByteOffset(char const* text, std::size_t bytes, guint chars)
{
    char const* end = g_utf8_offset_to_pointer(text, chars);
    return std::min<std::size_t>(static_cast<std::size_t>(end - text), bytes);
}

} // namespace
} // namespace wrenfold

struct WrenfoldSecureEntryBuffer {
    GtkEntryBuffer parent;
    // Placement-constructed in init and destroyed in finalize: GObject knows
    // nothing of C++ members.
    wrenfold::LockedBlock* block;
    std::size_t bytes;
    guint chars;
};

struct WrenfoldSecureEntryBufferClass {
    GtkEntryBufferClass parent_class;
};

G_DEFINE_TYPE(WrenfoldSecureEntryBuffer, wrenfold_secure_entry_buffer, GTK_TYPE_ENTRY_BUFFER)

namespace {

WrenfoldSecureEntryBuffer* Self(GtkEntryBuffer* buffer)
{
    return G_TYPE_CHECK_INSTANCE_CAST(buffer, wrenfold_secure_entry_buffer_get_type(), WrenfoldSecureEntryBuffer);
}

gchar const* SecureGetText(GtkEntryBuffer* buffer, gsize* n_bytes)
{
    WrenfoldSecureEntryBuffer* self = Self(buffer);
    if (n_bytes)
        *n_bytes = self->bytes;
    if (!self->block->Data())
        return "";
    return self->block->Data();
}

guint SecureGetLength(GtkEntryBuffer* buffer) { return Self(buffer)->chars; }

guint SecureInsertText(GtkEntryBuffer* buffer, guint position, gchar const* chars, guint n_chars)
{
    WrenfoldSecureEntryBuffer* self = Self(buffer);
    position = std::min(position, self->chars);
    std::size_t const added = static_cast<std::size_t>(g_utf8_offset_to_pointer(chars, n_chars) - chars);
    std::size_t const needed = self->bytes + added + 1;
    if (needed > self->block->Capacity()) {
        // Grown into a new block; the old one is wiped as it goes.
        wrenfold::LockedBlock bigger(needed * 2);
        if (self->bytes)
            std::memcpy(bigger.Data(), self->block->Data(), self->bytes);
        *self->block = std::move(bigger);
    }
    char* data = self->block->Data();
    std::size_t const at = wrenfold::ByteOffset(data, self->bytes, position);
    std::memmove(data + at + added, data + at, self->bytes - at);
    std::memcpy(data + at, chars, added);
    self->bytes += added;
    self->chars += n_chars;
    data[self->bytes] = '\0';
    gtk_entry_buffer_emit_inserted_text(buffer, position, chars, n_chars);
    return n_chars;
}

guint SecureDeleteText(GtkEntryBuffer* buffer, guint position, guint n_chars)
{
    WrenfoldSecureEntryBuffer* self = Self(buffer);
    if (position > self->chars)
        position = self->chars;
    n_chars = std::min(n_chars, self->chars - position);
    if (n_chars == 0)
        return 0;
    char* data = self->block->Data();
    std::size_t const from = wrenfold::ByteOffset(data, self->bytes, position);
    std::size_t const to = wrenfold::ByteOffset(data, self->bytes, position + n_chars);
    std::memmove(data + from, data + to, self->bytes - to);
    std::size_t const remaining = self->bytes - (to - from);
    // What moved down leaves its old copy behind the new end.
    SecureZeroMemory(data + remaining, self->bytes - remaining);
    self->bytes = remaining;
    self->chars -= n_chars;
    gtk_entry_buffer_emit_deleted_text(buffer, position, n_chars);
    return n_chars;
}

void SecureFinalize(GObject* object)
{
    WrenfoldSecureEntryBuffer* self = Self(GTK_ENTRY_BUFFER(object));
    self->block->~LockedBlock();
    g_free(self->block);
    self->block = nullptr;
    G_OBJECT_CLASS(wrenfold_secure_entry_buffer_parent_class)->finalize(object);
}

} // namespace

static void wrenfold_secure_entry_buffer_class_init(WrenfoldSecureEntryBufferClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = SecureFinalize;
    GtkEntryBufferClass* buffer = GTK_ENTRY_BUFFER_CLASS(klass);
    buffer->get_text = SecureGetText;
    buffer->get_length = SecureGetLength;
    buffer->insert_text = SecureInsertText;
    buffer->delete_text = SecureDeleteText;
}

static void wrenfold_secure_entry_buffer_init(WrenfoldSecureEntryBuffer* self)
{
    self->block = new (g_malloc(sizeof(wrenfold::LockedBlock))) wrenfold::LockedBlock();
    self->bytes = 0;
    self->chars = 0;
}

namespace wrenfold {

GtkEntryBuffer* NewSecureEntryBuffer()
{
    return GTK_ENTRY_BUFFER(g_object_new(wrenfold_secure_entry_buffer_get_type(), nullptr));
}

bool IsSecureEntryBuffer(GtkEntryBuffer* buffer)
{
    return buffer && G_TYPE_CHECK_INSTANCE_TYPE(buffer, wrenfold_secure_entry_buffer_get_type());
}

qe::SecureBuf<wchar_t> SecureEntryText(GtkEntryBuffer* buffer)
{
    WrenfoldSecureEntryBuffer* self = Self(buffer);
    if (self->bytes == 0)
        return {};
    // At most two UTF-16 units a character.
    LockedBlock scratch(static_cast<std::size_t>(self->chars) * 2 * sizeof(char16_t));
    auto* units = reinterpret_cast<char16_t*>(scratch.Data());
    std::size_t count = 0;
    char const* p = self->block->Data();
    char const* const end = p + self->bytes;
    while (p < end) {
        auto c = static_cast<std::uint32_t>(g_utf8_get_char(p));
        p = g_utf8_next_char(p);
        if (c > 0xFFFF) {
            c -= 0x10000;
            units[count++] = static_cast<char16_t>(0xD800 + (c >> 10));
            units[count++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            units[count++] = static_cast<char16_t>(c);
        }
    }
    // Takes the units and overwrites them; the block is wiped again as it goes.
    return qe::SecureBuf<wchar_t>(units, count);
}

SecureEntryStore SecureEntryStoreOf(GtkEntryBuffer* buffer)
{
    WrenfoldSecureEntryBuffer* self = Self(buffer);
    return {self->block->Data(), self->block->Capacity(), self->block->Locked()};
}

} // namespace wrenfold
