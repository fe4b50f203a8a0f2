#pragma once
// The text store of the dialog's password entries: a GtkEntryBuffer whose
// characters live in memory locked into RAM (never swapped, left out of core
// dumps). Every change writes the new text into place and overwrites with
// zeros every byte that no longer belongs to it, and a store that has to grow
// wipes its old block before giving it back; so no earlier state of a
// password lingers anywhere the buffer had it. The text leaves only as a
// protected buffer.

#include <cstddef>

// The platform's headers before GLib's: GLib makes TRUE and FALSE macros,
// which would rewrite the platform's constants of those names.
#include "qe/secure_buf.h"

#include <gtk/gtk.h>

namespace wrenfold {

// A new, empty buffer (one reference, owned by the caller).
GtkEntryBuffer* NewSecureEntryBuffer();

// Whether the buffer is one of ours.
bool IsSecureEntryBuffer(GtkEntryBuffer* buffer);

// The buffer's text as a protected buffer of wide text; the UTF-16 copy made
// on the way is locked as well and wiped by the protected buffer.
qe::SecureBuf<wchar_t> SecureEntryText(GtkEntryBuffer* buffer);

// What the buffer holds in its locked block: the block's size and whether it
// is locked. Zero and false while it holds nothing.
struct SecureEntryStore {
    char const* block = nullptr;
    std::size_t capacity = 0;
    bool locked = false;
};
SecureEntryStore SecureEntryStoreOf(GtkEntryBuffer* buffer);

} // namespace wrenfold
