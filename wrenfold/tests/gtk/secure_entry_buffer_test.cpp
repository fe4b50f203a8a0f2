// The password entries' text store: edits as GTK makes them, every byte
// outside the current text zero after each of them, the text handed over as
// a protected buffer equal to one made from the same characters.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qe/secure_buf.h"
#include "../../src/gtk/secure_entry_buffer.h"

namespace {

// One call to the buffer as data. Delete ignores the text, and Set ignores the position because it
// replaces everything.
struct Edit {
    enum Kind { Insert, Delete, Set } kind;
    guint position;
    char const* text; // Insert, Set
    gint count;       // characters to insert (-1 all) or delete (-1 to the end)
};

// A maxLength of 0 means that no limit is set. The expected text is UTF-8, from which the test
// derives both the byte count and the character count.
struct EditCase {
    char const* name;
    guint maxLength;
    std::vector<Edit> edits;
    char const* expected;
};

// Goes through GTK's public functions, as an entry widget does, so the buffer class's own
// implementation is reached the same way as in the program. The returned counts are dropped, since
// the cases judge the resulting text.
void Apply(GtkEntryBuffer* buffer, Edit const& edit)
{
    switch (edit.kind) {
    case Edit::Insert: gtk_entry_buffer_insert_text(buffer, edit.position, edit.text, edit.count); break;
    case Edit::Delete: gtk_entry_buffer_delete_text(buffer, edit.position, edit.count); break;
    case Edit::Set: gtk_entry_buffer_set_text(buffer, edit.text, edit.count); break;
    }
}

// Every byte of the block from the text's terminator on is zero.
bool TailWiped(GtkEntryBuffer* buffer)
{
    // Taken anew on each call, because an edit that outgrows the block moves the text and leaves
    // an earlier description out of date.
    wrenfold::SecureEntryStore const store = wrenfold::SecureEntryStoreOf(buffer);
    // The byte count leaves out the terminator, so the scan begins on it. For "pass" it is 4, and
    // block[4] up to the last byte of the capacity must be zero.
    std::size_t const used = gtk_entry_buffer_get_bytes(buffer);
    for (std::size_t i = used; i < store.capacity; ++i)
        if (store.block[i] != 0)
            return false;
    return true;
}

// A GtkEntryBuffer is a reference-counted GObject, so the smart pointer has to give back its
// reference and must not call delete.
struct Unref {
    void operator()(GtkEntryBuffer* b) const { g_object_unref(b); }
};
using BufferPtr = std::unique_ptr<GtkEntryBuffer, Unref>;

TEST(SecureEntryBufferTest, EditsKeepTheTextAndWipeWhatLeftIt)
{
    // "\xc3\xa9" is e-acute (two bytes), "\xe2\x82\xac" the euro sign (three),
    // "\xf0\x9f\x94\x91" a key (four): positions count characters, not bytes.
    std::vector<EditCase> const cases = {
        {"typed at the end", 0, {{Edit::Insert, 0, "pa", -1}, {Edit::Insert, 2, "ss", -1}}, "pass"},
        {"typed in the middle", 0, {{Edit::Insert, 0, "pss", -1}, {Edit::Insert, 1, "a", -1}}, "pass"},
        {"position past the end appends", 0, {{Edit::Insert, 0, "ab", -1}, {Edit::Insert, 99, "c", -1}}, "abc"},
        {"part of the given text", 0, {{Edit::Insert, 0, "abcdef", 3}}, "abc"},
        {"backspace in the middle", 0, {{Edit::Insert, 0, "secret", -1}, {Edit::Delete, 2, "", 1}}, "seret"},
        {"delete to the end", 0, {{Edit::Insert, 0, "secret", -1}, {Edit::Delete, 3, "", -1}}, "sec"},
        {"delete past the end", 0, {{Edit::Insert, 0, "ab", -1}, {Edit::Delete, 5, "", 2}}, "ab"},
        {"multibyte characters",
         0,
         {{Edit::Insert, 0, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91z", -1}, {Edit::Delete, 1, "", 2}},
         "a\xf0\x9f\x94\x91z"},
        {"inserted between multibyte characters",
         0,
         {{Edit::Insert, 0, "\xc3\xa9\xe2\x82\xac", -1}, {Edit::Insert, 1, "x\xf0\x9f\x94\x91", -1}},
         "\xc3\xa9x\xf0\x9f\x94\x91\xe2\x82\xac"},
        {"set replaces", 0, {{Edit::Insert, 0, "a long first password", -1}, {Edit::Set, 0, "short", -1}}, "short"},
        {"set empty", 0, {{Edit::Insert, 0, "gone", -1}, {Edit::Set, 0, "", -1}}, ""},
        {"maximum length cuts typing", 4, {{Edit::Insert, 0, "abc", -1}, {Edit::Insert, 3, "\xc3\xa9z", -1}}, "abc\xc3\xa9"},
    };
    for (EditCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with a new buffer, so bytes left by one case can neither hide nor
        // cause a failure in another.
        BufferPtr buffer(wrenfold::NewSecureEntryBuffer());
        ASSERT_TRUE(wrenfold::IsSecureEntryBuffer(buffer.get()));
        // The limit counts characters. With 4, adding e-acute and "z" to "abc" keeps the e-acute
        // and drops the "z": four characters in five bytes.
        if (c.maxLength)
            gtk_entry_buffer_set_max_length(buffer.get(), static_cast<gint>(c.maxLength));
        for (Edit const& edit : c.edits) {
            Apply(buffer.get(), edit);
            // Checked after every edit and not just at the end, since a later edit could cover
            // what an earlier one left behind. Deleting one character from "secret" gives "seret",
            // and the sixth byte, which held the last "t", must now be zero.
            EXPECT_TRUE(TailWiped(buffer.get()));
        }
        EXPECT_STREQ(gtk_entry_buffer_get_text(buffer.get()), c.expected);
        // Bytes and characters are checked separately because they differ for multibyte text: an
        // "a", the key and a "z" make six bytes but three characters.
        EXPECT_EQ(gtk_entry_buffer_get_bytes(buffer.get()), std::string(c.expected).size());
        EXPECT_EQ(gtk_entry_buffer_get_length(buffer.get()),
                  static_cast<guint>(g_utf8_strlen(c.expected, -1)));
    }
}

// An entry redraws from the buffer's signals: they carry what changed.
TEST(SecureEntryBufferTest, SignalsNameWhatChanged)
{
    BufferPtr buffer(wrenfold::NewSecureEntryBuffer());
    std::vector<std::string> seen;
    // Insertions are noted as "+position:text" and deletions as "-position:count". The unary plus
    // turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
    g_signal_connect(buffer.get(), "inserted-text",
                     G_CALLBACK(+[](GtkEntryBuffer*, guint position, gchar* chars, guint n, gpointer data) {
                         // The signal's count is in characters, so the end of the text has to be
                         // found by walking the UTF-8. Treating the count as bytes would cut the
                         // e-acute of the first insertion in half.
                         static_cast<std::vector<std::string>*>(data)->push_back(
                             "+" + std::to_string(position) + ":" + std::string(chars, g_utf8_offset_to_pointer(chars, n)));
                     }),
                     &seen);
    g_signal_connect(buffer.get(), "deleted-text", G_CALLBACK(+[](GtkEntryBuffer*, guint position, guint n, gpointer data) {
                         static_cast<std::vector<std::string>*>(data)->push_back("-" + std::to_string(position) + ":" +
                                                                                 std::to_string(n));
                     }),
                     &seen);
    gtk_entry_buffer_insert_text(buffer.get(), 0, "ab\xc3\xa9", -1);
    // Only "XY" goes in, giving "aXYb" and the e-acute. The deletion below then removes the three
    // characters from position 2 on, and its signal must carry that real count of 3, not the -1
    // that was passed.
    gtk_entry_buffer_insert_text(buffer.get(), 1, "XYZ", 2);
    gtk_entry_buffer_delete_text(buffer.get(), 2, -1);
    gtk_entry_buffer_delete_text(buffer.get(), 7, 1); // nothing there: no signal
    EXPECT_EQ(seen, (std::vector<std::string>{"+0:ab\xc3\xa9", "+1:XY", "-2:3"}));
    EXPECT_STREQ(gtk_entry_buffer_get_text(buffer.get()), "aX");
}

// A long text moves into a bigger block; the old one goes wiped and the new
// one is locked as well.
TEST(SecureEntryBufferTest, GrowsIntoLockedMemory)
{
    BufferPtr buffer(wrenfold::NewSecureEntryBuffer());
    // A short text first, so that there is a block whose capacity the test can read and then
    // exceed.
    gtk_entry_buffer_insert_text(buffer.get(), 0, "x", -1);
    wrenfold::SecureEntryStore const first = wrenfold::SecureEntryStoreOf(buffer.get());
    EXPECT_TRUE(first.locked);
    // Three times the first capacity cannot fit into the old block, whatever size the buffer
    // starts with. Only the capacity of the earlier description is used from here on; its block
    // pointer may no longer be valid after the growth.
    std::string const longText(3 * first.capacity, 'q');
    gtk_entry_buffer_insert_text(buffer.get(), 1, longText.c_str(), -1);
    wrenfold::SecureEntryStore const grown = wrenfold::SecureEntryStoreOf(buffer.get());
    EXPECT_GT(grown.capacity, longText.size());
    EXPECT_TRUE(grown.locked);
    // The "x" in front shows that the old content was carried into the new block.
    EXPECT_EQ(std::string(gtk_entry_buffer_get_text(buffer.get())), "x" + longText);
    EXPECT_TRUE(TailWiped(buffer.get()));
}

TEST(SecureEntryBufferTest, HandsTheTextOverProtected)
{
    struct TextCase {
        char const* utf8;
        std::wstring wide;
    };
    // Covers the empty text, plain ASCII, Cyrillic with two bytes per letter, and a character
    // outside the basic plane, which takes one or two wide characters depending on the size of
    // wchar_t.
    std::vector<TextCase> const cases = {
        {"", L""},
        {"P@ssw0rd", L"P@ssw0rd"},
        {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", L"\x043f\x0430\x0440\x043e\x043b\x044c"},
        {"k\xf0\x9f\x94\x91y", L"k\U0001F511y"}, // two UTF-16 units for the key
    };
    for (TextCase const& c : cases) {
        SCOPED_TRACE(c.utf8);
        BufferPtr buffer(wrenfold::NewSecureEntryBuffer());
        gtk_entry_buffer_set_text(buffer.get(), c.utf8, -1);
        qe::SecureBuf<wchar_t> const secret = wrenfold::SecureEntryText(buffer.get());
        // The protected buffer is made from a copy, so c.wide stays available for the comparison
        // below.
        std::wstring copy = c.wide;
        qe::SecureBuf<wchar_t> const expected(copy);
        // Comparing the sizes with a buffer built the usual way catches a stray terminator or a
        // length counted in UTF-8 bytes, which the text comparison alone might describe less
        // clearly.
        EXPECT_EQ(secret.PlainSize(), expected.PlainSize());
        // Kept in a local so that the plain text lives until the string has been built from both
        // its pointer and its length.
        auto plain = secret.GetPlainText();
        EXPECT_EQ(std::wstring(plain.Data(), plain.Length()), c.wide);
        // Handing over leaves the entry's text in place.
        EXPECT_STREQ(gtk_entry_buffer_get_text(buffer.get()), c.utf8);
    }
}

} // namespace
