#pragma once
// The one place that speaks to libldap and liblber. Its names and types are
// OpenLDAP's and clash with Windows' (LDAP, berval, ber_printf...), so the
// file that implements this is compiled on its own and everything crosses
// here in standard types; handles are opaque pointers. Codes come back in
// Windows' numbering (the client's failures 0x51 to 0x61).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wldap_bridge {

struct Control {
    std::string oid;
    std::optional<std::string> value; // none: the control carries no value
    bool critical = false;
};

struct Modification {
    int op = 0; // 0 add, 1 delete, 2 replace
    std::string type;
    std::vector<std::string> values;
};

// Seconds and microseconds; a negative second count means none.
struct Wait {
    long seconds = -1;
    long microseconds = 0;
    bool Given() const { return seconds >= 0; }
};

int FromOpenLdap(int code);

// Makes the handle and connects it (version 3, referrals never chased).
int Open(std::string const& url, Wait connectTimeout, void** ld);
void Close(void* ld);
bool TlsInPlace(void* ld);
int Descriptor(void* ld);
std::string Diagnostic(void* ld);

int SaslExternal(void* ld);
int SimpleBind(void* ld, std::string const& dn, std::string const* password);

// Sends the search and waits for its whole result (wait: the client's
// patience; serverLimit: the time limit sent). *res receives the result
// chain, also with a failing code when the server answered.
int Search(void* ld, std::string const* base, int scope, std::string const& filter,
           std::vector<std::string> const* attrs, bool attrsOnly, std::vector<Control> const& controls,
           Wait serverLimit, Wait wait, int sizeLimit, void** res);
// One page: the controls with the paged-results control of pageSize and
// cookie; cookie receives the server's next one (empty after the last page).
int SearchPage(void* ld, std::string const* base, int scope, std::string const& filter,
               std::vector<std::string> const* attrs, bool attrsOnly, std::vector<Control> const& controls,
               Wait serverLimit, Wait wait, int sizeLimit, int pageSize, std::string& cookie, int& estimate,
               void** res);

struct Result {
    int code = 0;
    std::string matched;
    std::string message;
    std::vector<std::string> referrals;
    std::vector<Control> controls;
};
int ParseResult(void* ld, void* res, Result& out);

int CountEntries(void* ld, void* res);
void* FirstEntry(void* ld, void* res);
void* NextEntry(void* ld, void* entry);
std::optional<std::string> EntryDn(void* ld, void* entry);
// Attribute names of an entry; ber is the iterator, freed with BerFree(ber, 0).
std::optional<std::string> FirstAttribute(void* ld, void* entry, void** ber);
std::optional<std::string> NextAttribute(void* ld, void* entry, void* ber);
// Null when the entry has no such attribute.
std::optional<std::vector<std::string>> Values(void* ld, void* entry, std::string const& name);
int MessageFree(void* res);

int Add(void* ld, std::string const& dn, std::vector<Modification> const& mods, std::vector<Control> const& controls);
int Modify(void* ld, std::string const& dn, std::vector<Modification> const& mods,
           std::vector<Control> const& controls);
int Delete(void* ld, std::string const& dn, std::vector<Control> const& controls);
int Rename(void* ld, std::string const& dn, std::string const& newRdn, std::string const* newParent,
           bool deleteOldRdn, std::vector<Control> const& controls);

// OpenLDAP's text of a code in Windows' numbering.
char const* ErrorText(int code);

// BER.
void* BerAllocDer();
void* BerInit(char const* data, std::size_t size);
void BerFree(void* ber, bool freeBuffer);
// One element: letter is one of "{}[]iebnos" ('s' and 'o' take data and
// size); tag, when not 0, is the tag it gets. 0, or -1 on failure.
int BerPut(void* ber, char letter, int number, char const* data, std::size_t size, unsigned long tag);
int BerFlatten(void* ber, std::string& out);
// One element read: letter one of "{}[]iebnxaOt". number receives 'i', 'e',
// 'b' and 't'; text receives 'a' and 'O'. false when the bytes do not hold it.
bool BerGet(void* ber, char letter, long long& number, std::string& text);

} // namespace wldap_bridge
