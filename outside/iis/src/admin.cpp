// The administration objects over one libxml2 document per manager.

#include "iis/admin.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_path.h"
#include "platform/utf16.h"
#include "platform/utf8_encode.h"

namespace {

// Serves the IIS administration interfaces from a libxml2 tree of the configuration file, and
// answers ADSI lookups of SSL flags from a fresh read of it. IisCoCreateInstance makes a manager
// whose GetAdminSection loads the tree once and returns an element; collections, children and
// properties are reached from there. Each of these objects holds the shared Document beside its
// raw node pointer, so nodes outlive the manager that loaded them. DeleteElement changes that
// shared tree and CommitChanges writes it out. ADsGetObject loads a tree of its own and drops it
// again, so it does not see uncommitted deletions.
struct Document {
    xmlDocPtr doc = nullptr;
    // Nodes that DeleteElement has unlinked. xmlFreeDoc frees just what is still linked, so this
    // list owns them.
    std::vector<xmlNodePtr> removed;
    ~Document()
    {
        // The removed nodes go first, because xmlFreeNode consults the node's document for its
        // string dictionary. After a failed parse doc is null, which xmlFreeDoc accepts.
        for (xmlNodePtr node : removed)
            xmlFreeNode(node);
        xmlFreeDoc(doc);
    }
};
using DocumentPtr = std::shared_ptr<Document>;

// Decodes into one wchar_t per code point. Null gives the empty text, which is how an absent
// attribute comes to read as empty.
std::wstring Wide(xmlChar const* text)
{
    // libxml2 texts are UTF-8.
    std::wstring out;
    if (!text)
        return out;
    auto const* s = reinterpret_cast<unsigned char const*>(text);
    while (*s) {
        unsigned c = *s;
        // The lead byte tells how many bytes follow and which of its own bits count. E2 82 AC
        // gives extra 2 and a start value of 2, then 0x82, then 0x20AC.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        ++s;
        // Testing *s ends a sequence that is cut short by the terminator, so the loop does not run
        // past the text.
        for (int k = 0; k < extra && *s; ++k, ++s)
            cp = (cp << 6) | (*s & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

// The length comes from the BSTR itself, not from a terminator; a null BSTR counts as empty.
std::wstring WideOf(BSTR text)
{
    return text ? platform::FromUtf16(text, SysStringLen(text)) : std::wstring();
}

// The caller owns the result and frees it with SysFreeString. The length is in UTF-16 units, so a
// character above U+FFFF counts as two.
BSTR NewBstr(std::wstring const& text)
{
    std::u16string const units = platform::ToUtf16(text);
    return SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
}

// Used for paths, property names and flag names. Element names are compared exactly instead, so
// their case matters.
bool SameNoCase(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

std::wstring NameOf(xmlNodePtr node)
{
    return Wide(node->name);
}

// The name of the elements a collection holds, for the elements that have one.
std::wstring ItemName(std::wstring const& element)
{
    // A site is both an item of "sites" and itself a collection of applications; its bindings form
    // a separate collection one level down.
    if (element == L"sites")
        return L"site";
    if (element == L"bindings")
        return L"binding";
    if (element == L"site")
        return L"application";
    if (element == L"application")
        return L"virtualDirectory";
    return {};
}

// Returns a snapshot in document order, leaving out text and comment nodes. A null parent gives an
// empty list, so the result of a failed lookup can be passed straight in.
std::vector<xmlNodePtr> Elements(xmlNodePtr parent)
{
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    return out;
}

// Leaves *index untouched on refusal. A negative VT_I4 is refused because the cast would turn -1
// into 4294967295.
bool IndexOf(VARIANT const& v, DWORD* index)
{
    if (v.vt == VT_UI4) {
        *index = v.ulVal;
        return true;
    }
    if (v.vt == VT_I4 && v.lVal >= 0) {
        *index = static_cast<DWORD>(v.lVal);
        return true;
    }
    return false;
}

// Reference counting and QueryInterface for the objects below. The count starts at 1, so a pointer
// from new already carries the reference its receiver must release.
template <class Interface>
class Object : public Interface {
public:
    // Release deletes through this class, so the destructor must be virtual for derived members
    // such as the shared document to be destroyed.
    virtual ~Object() = default;
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == OwnIid()) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        // The result is kept in a local because the member no longer exists once the object has
        // deleted itself.
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    // A class that does not override this answers for IID_IUnknown alone. The manager and the
    // virtual directory override it; elements, collections and properties do not.
    virtual IID OwnIid() const { return IID_IUnknown; }

private:
    std::atomic<ULONG> m_references{1};
};

// Names an attribute without looking it up. The value is read from the element at each call, and
// setting or clearing it is not implemented.
class Property final : public Object<IAppHostProperty> {
public:
    Property(DocumentPtr doc, xmlNodePtr element, std::wstring name)
        : m_doc(std::move(doc)), m_element(element), m_name(std::move(name))
    {
    }
    HRESULT get_Name(BSTR* name) override
    {
        if (!name)
            return E_POINTER;
        *name = NewBstr(m_name);
        return S_OK;
    }
    HRESULT get_StringValue(BSTR* value) override
    {
        if (!value)
            return E_POINTER;
        // xmlGetProp returns a copy that has to be freed, or null when the attribute is absent.
        xmlChar* text = xmlGetProp(m_element, reinterpret_cast<xmlChar const*>(platform::Utf8Of(m_name).c_str()));
        *value = NewBstr(Wide(text));
        xmlFree(text);
        return S_OK;
    }
    HRESULT get_Value(VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        // The string is written straight into the variant, so the caller's VariantClear frees it.
        value->vt = VT_BSTR;
        return get_StringValue(&value->bstrVal);
    }
    HRESULT put_Value(VARIANT) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }

private:
    DocumentPtr m_doc;
    xmlNodePtr m_element;
    std::wstring m_name;
};

// Declared ahead because the collections create elements, while Element in turn creates
// collections.
IAppHostElement* NewElement(DocumentPtr doc, xmlNodePtr node);

// The children that ItemName assigns to this element. The list is rebuilt at each call, so indexes
// shift as soon as something is deleted: after item 1 of 4 goes, the old item 2 is item 1. A
// caller deleting several items by index should go from the last to the first.
class ElementCollection final : public Object<IAppHostElementCollection> {
public:
    ElementCollection(DocumentPtr doc, xmlNodePtr parent) : m_doc(std::move(doc)), m_parent(parent) {}
    HRESULT get_Count(DWORD* count) override
    {
        if (!count)
            return E_POINTER;
        *count = static_cast<DWORD>(Items().size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, IAppHostElement** element) override
    {
        if (!element)
            return E_POINTER;
        *element = nullptr;
        DWORD i = 0;
        if (!IndexOf(index, &i))
            return E_INVALIDARG;
        auto const items = Items();
        if (i >= items.size())
            return HRESULT_INDEX_NOT_FOUND;
        *element = NewElement(m_doc, items[i]);
        return S_OK;
    }
    HRESULT DeleteElement(VARIANT index) override
    {
        DWORD i = 0;
        if (!IndexOf(index, &i))
            return E_INVALIDARG;
        auto const items = Items();
        if (i >= items.size())
            return HRESULT_INDEX_NOT_FOUND;
        // Elements handed out earlier may still point at it: it stays with the
        // document, unlinked, until the document goes.
        xmlUnlinkNode(items[i]);
        // Items sees linked children only, so a node cannot enter this list twice and is freed
        // once.
        m_doc->removed.push_back(items[i]);
        return S_OK;
    }
    HRESULT AddElement(IAppHostElement*, int) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }
    HRESULT CreateNewElement(BSTR, IAppHostElement**) override { return E_NOTIMPL; }

private:
    std::vector<xmlNodePtr> Items() const
    {
        // An element without an item name gives the empty text here, which no XML element name
        // equals, so its collection is empty.
        std::wstring const item = ItemName(NameOf(m_parent));
        std::vector<xmlNodePtr> out;
        for (xmlNodePtr c : Elements(m_parent))
            if (NameOf(c) == item)
                out.push_back(c);
        return out;
    }

    DocumentPtr m_doc;
    xmlNodePtr m_parent;
};

// The complement of ElementCollection: under a site, "bindings" is listed and "application" is
// not. An element without an item name lists all its child elements.
class ChildCollection final : public Object<IAppHostChildElementCollection> {
public:
    ChildCollection(DocumentPtr doc, xmlNodePtr parent) : m_doc(std::move(doc)), m_parent(parent) {}
    HRESULT get_Count(DWORD* count) override
    {
        if (!count)
            return E_POINTER;
        *count = static_cast<DWORD>(Children().size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, IAppHostElement** element) override
    {
        if (!element)
            return E_POINTER;
        *element = nullptr;
        auto const children = Children();
        if (index.vt == VT_BSTR) {
            std::wstring const wanted = WideOf(index.bstrVal);
            for (xmlNodePtr c : children) {
                // The first child of that name wins. An unknown name gives E_INVALIDARG, while an
                // index past the end gives HRESULT_INDEX_NOT_FOUND.
                if (NameOf(c) == wanted) {
                    *element = NewElement(m_doc, c);
                    return S_OK;
                }
            }
            return E_INVALIDARG;
        }
        DWORD i = 0;
        if (!IndexOf(index, &i))
            return E_INVALIDARG;
        if (i >= children.size())
            return HRESULT_INDEX_NOT_FOUND;
        *element = NewElement(m_doc, children[i]);
        return S_OK;
    }

private:
    std::vector<xmlNodePtr> Children() const
    {
        std::wstring const item = ItemName(NameOf(m_parent));
        std::vector<xmlNodePtr> out;
        for (xmlNodePtr c : Elements(m_parent))
            if (item.empty() || NameOf(c) != item)
                out.push_back(c);
        return out;
    }

    DocumentPtr m_doc;
    xmlNodePtr m_parent;
};

// A handle on one node. Looking the same node up twice gives two objects that see the same data.
class Element final : public Object<IAppHostElement> {
public:
    Element(DocumentPtr doc, xmlNodePtr node) : m_doc(std::move(doc)), m_node(node) {}
    HRESULT get_Name(BSTR* name) override
    {
        if (!name)
            return E_POINTER;
        *name = NewBstr(NameOf(m_node));
        return S_OK;
    }
    HRESULT get_Collection(IAppHostElementCollection** collection) override
    {
        if (!collection)
            return E_POINTER;
        *collection = new ElementCollection(m_doc, m_node);
        return S_OK;
    }
    HRESULT get_ChildElements(IAppHostChildElementCollection** children) override
    {
        if (!children)
            return E_POINTER;
        *children = new ChildCollection(m_doc, m_node);
        return S_OK;
    }
    HRESULT GetElementByName(BSTR name, IAppHostElement** element) override
    {
        if (!element)
            return E_POINTER;
        *element = nullptr;
        std::wstring const wanted = WideOf(name);
        // Searches all child elements, collection items included, so it can find an "application"
        // that get_ChildElements leaves out.
        for (xmlNodePtr c : Elements(m_node)) {
            if (NameOf(c) == wanted) {
                *element = NewElement(m_doc, c);
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT GetPropertyByName(BSTR name, IAppHostProperty** property) override
    {
        if (!property)
            return E_POINTER;
        std::wstring const wanted = WideOf(name);
        // Only an empty name is refused. Whether the attribute exists is not checked, so an
        // unknown name still yields a property.
        if (wanted.empty()) {
            *property = nullptr;
            return E_INVALIDARG;
        }
        *property = new Property(m_doc, m_node, wanted);
        return S_OK;
    }
    HRESULT Clear() override { return E_NOTIMPL; }

private:
    DocumentPtr m_doc;
    xmlNodePtr m_node;
};

IAppHostElement* NewElement(DocumentPtr doc, xmlNodePtr node)
{
    return new Element(std::move(doc), node);
}

// Assigns *out on success alone, so a manager whose load failed still has no document and tries
// again at its next call.
HRESULT Load(DocumentPtr* out)
{
    std::string const path = iis::ConfigurationPath();
    if (::access(path.c_str(), F_OK) != 0)
        return HRESULT_FILE_NOT_FOUND;
    auto doc = std::make_shared<Document>();
    doc->doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A file that exists but cannot be opened also ends here, since xmlReadFile returns null for
    // it too.
    if (!doc->doc || !xmlDocGetRootElement(doc->doc))
        return HRESULT_INVALID_DATA;
    *out = std::move(doc);
    return S_OK;
}

// "a/b/c" below <configuration>.
xmlNodePtr Section(xmlDocPtr doc, std::wstring const& name)
{
    xmlNodePtr node = xmlDocGetRootElement(doc);
    if (!node || NameOf(node) != L"configuration")
        return nullptr;
    std::size_t at = 0;
    while (node && at <= name.size()) {
        // Goes down one level per part. In "system.applicationHost/sites" the slash is at 22, so
        // the first part is characters 0 to 21 and the next search starts at 23.
        std::size_t const slash = name.find(L'/', at);
        std::wstring const part = name.substr(at, slash == std::wstring::npos ? std::wstring::npos : slash - at);
        // Stays null when no child matches, which ends the walk with null. An empty name or a
        // trailing slash gives an empty part and so fails the same way. Among children of the same
        // name the last is taken.
        xmlNodePtr next = nullptr;
        for (xmlNodePtr c : Elements(node))
            if (NameOf(c) == part)
                next = c;
        node = next;
        if (slash == std::wstring::npos)
            break;
        at = slash + 1;
    }
    return node;
}

class AdminManager final : public Object<IAppHostWritableAdminManager> {
public:
    HRESULT GetAdminSection(BSTR sectionName, BSTR path, IAppHostElement** section) override
    {
        if (!section)
            return E_POINTER;
        *section = nullptr;
        // Checked before the file is read, so a wrong path gives E_INVALIDARG even when there is
        // no file.
        if (!SameNoCase(WideOf(path), L"MACHINE/WEBROOT/APPHOST"))
            return E_INVALIDARG;
        if (!m_doc) {
            if (HRESULT const hr = Load(&m_doc); FAILED(hr))
                return hr;
        }
        xmlNodePtr const node = Section(m_doc->doc, WideOf(sectionName));
        if (!node)
            return E_INVALIDARG;
        *section = NewElement(m_doc, node);
        return S_OK;
    }

    HRESULT CommitChanges() override
    {
        // Nothing has been loaded, so there can be no changes to write.
        if (!m_doc)
            return S_OK;
        xmlChar* text = nullptr;
        int size = 0;
        // Deleted nodes are no longer linked into the tree, so the dump leaves them out.
        xmlDocDumpMemoryEnc(m_doc->doc, &text, &size, "UTF-8");
        if (!text)
            return E_OUTOFMEMORY;
        std::string const path = iis::ConfigurationPath();
        // In the same directory because rename can replace a file in one step only within a single
        // file system.
        std::string const temporary = path + ".new";
        HRESULT hr = S_OK;
        int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED_CODE);
        } else {
            bool ok = true;
            // write may take fewer bytes than asked, so the loop resumes at done; a result of 0 or
            // below ends it as a failure.
            for (int done = 0; ok && done < size;) {
                ssize_t const w = ::write(fd, text + done, static_cast<std::size_t>(size - done));
                ok = w > 0;
                done += ok ? static_cast<int>(w) : 0;
            }
            // Flushed before the rename, so that after a crash the final name does not stand for
            // data that never reached the disk.
            ok = ::fsync(fd) == 0 && ok;
            ::close(fd);
            // On failure the old configuration stays in place. The deletions stay in m_doc too, so
            // the commit can be tried again.
            if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
                ::unlink(temporary.c_str());
                hr = E_FAIL;
            }
        }
        xmlFree(text);
        return hr;
    }

protected:
    IID OwnIid() const override { return IID_IAppHostWritableAdminManager; }

private:
    static constexpr DWORD ERROR_ACCESS_DENIED_CODE = 5;
    DocumentPtr m_doc;
};


// One value per thread, changed only by ADsSetLastError; ADsGetObject neither sets nor clears it.
thread_local DWORD t_adsError = 0;

// An absent attribute and an empty one both give the empty text.
std::wstring AttributeOf(xmlNodePtr node, char const* name)
{
    xmlChar* text = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
    std::wstring value = Wide(text);
    xmlFree(text);
    return value;
}

// The metabase numbers of the sslFlags names.
LONG SslFlagsOf(std::wstring const& text)
{
    struct Name {
        wchar_t const* name;
        LONG bit;
    };
    static Name const names[] = {{L"Ssl", 0x8}, {L"SslNegotiateCert", 0x20}, {L"SslRequireCert", 0x40},
                                 {L"SslMapCert", 0x80}, {L"Ssl128", 0x100}};
    LONG flags = 0;
    std::size_t at = 0;
    // "Ssl, SslNegotiateCert" splits at the comma, loses the blank and gives 0x8 | 0x20 = 0x28.
    // Unknown names add nothing, and empty text gives 0.
    while (at <= text.size()) {
        std::size_t const comma = text.find(L',', at);
        std::wstring part = text.substr(at, comma == std::wstring::npos ? std::wstring::npos : comma - at);
        part.erase(0, part.find_first_not_of(L' '));
        // For a part of blanks only, the line above has emptied it; find_last_not_of then gives
        // npos, and npos + 1 wraps to 0, a valid position.
        part.erase(part.find_last_not_of(L' ') + 1);
        for (Name const& n : names)
            if (SameNoCase(part, n.name))
                flags |= n.bit;
        if (comma == std::wstring::npos)
            break;
        at = comma + 1;
    }
    return flags;
}

// Keeps the number found at creation, so later changes to the file do not show in an existing
// object.
class VirtualDirectory final : public Object<IADs> {
public:
    explicit VirtualDirectory(LONG sslFlags) : m_sslFlags(sslFlags) {}
    HRESULT Get(BSTR name, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        if (!SameNoCase(WideOf(name), L"AccessSSLFlags"))
            return E_ADS_PROPERTY_NOT_FOUND;
        VariantInit(value);
        value->vt = VT_I4;
        value->lVal = m_sslFlags;
        return S_OK;
    }

protected:
    IID OwnIid() const override { return IID_IADs; }

private:
    LONG m_sslFlags;
};

// Checks the form of the path before reading the file, then looks for the site, the directory and
// the flags in that order.
HRESULT FindVirtualDirectory(std::wstring const& path, LONG* sslFlags)
{
    std::wstring const prefix = L"IIS://localhost/W3SVC/";
    if (path.size() <= prefix.size() || !SameNoCase(path.substr(0, prefix.size()), prefix))
        return HRESULT_PATH_NOT_FOUND;
    std::wstring rest = path.substr(prefix.size());
    std::size_t const slash = rest.find(L'/');
    // For "1/Root/vt5zem" the id is "1" and rest becomes "Root/vt5zem". Without a slash, npos
    // makes the whole text the id and rest empty, which the Root check refuses.
    std::wstring const id = rest.substr(0, slash);
    rest = slash == std::wstring::npos ? std::wstring() : rest.substr(slash + 1);
    if (id.empty() || id.find_first_not_of(L"0123456789") != std::wstring::npos)
        return HRESULT_PATH_NOT_FOUND;
    std::wstring vdir;
    // The character after "Root" must be a slash, so "Rooted" is refused. "Root/" has 5 characters
    // and means the same as "Root".
    if (SameNoCase(rest.substr(0, 4), L"Root") && (rest.size() == 4 || rest[4] == L'/'))
        vdir = rest.size() > 5 ? rest.substr(5) : std::wstring();
    else
        return HRESULT_PATH_NOT_FOUND;
    DocumentPtr doc;
    if (HRESULT const hr = Load(&doc); FAILED(hr))
        return hr;
    xmlNodePtr sites = Section(doc->doc, L"system.applicationHost/sites");
    xmlNodePtr site = nullptr;
    // The id is compared as text, so "01" does not find site 1. If there is no sites section, the
    // list is empty and no site is found.
    for (xmlNodePtr c : Elements(sites))
        if (NameOf(c) == L"site" && AttributeOf(c, "id") == id)
            site = c;
    if (!site)
        return HRESULT_PATH_NOT_FOUND;
    // The root itself needs only its site to exist; a named directory must match below.
    bool found = vdir.empty();
    std::wstring const wanted = L"/" + vdir;
    for (xmlNodePtr application : Elements(site)) {
        if (NameOf(application) != L"application")
            continue;
        // The name may belong to an application or to a virtual directory inside one; both carry
        // their path with a leading slash.
        found = found || SameNoCase(AttributeOf(application, "path"), wanted);
        for (xmlNodePtr directory : Elements(application))
            found = found || (NameOf(directory) == L"virtualDirectory" &&
                              SameNoCase(AttributeOf(directory, "path"), wanted));
    }
    if (!found)
        return HRESULT_PATH_NOT_FOUND;
    std::wstring const location = AttributeOf(site, "name") + (vdir.empty() ? L"" : L"/" + vdir);
    *sslFlags = 0;
    // A site "Main" with directory "vt5zem" looks for location "Main/vt5zem". If there is none, or
    // it has no access element, the flags stay 0 and the call still succeeds.
    for (xmlNodePtr c : Elements(xmlDocGetRootElement(doc->doc))) {
        if (NameOf(c) != L"location" || !SameNoCase(AttributeOf(c, "path"), location))
            continue;
        for (xmlNodePtr web : Elements(c))
            if (NameOf(web) == L"system.webServer")
                for (xmlNodePtr security : Elements(web))
                    if (NameOf(security) == L"security")
                        for (xmlNodePtr a : Elements(security))
                            if (NameOf(a) == L"access")
                                *sslFlags = SslFlagsOf(AttributeOf(a, "sslFlags"));
    }
    return S_OK;
}

} // namespace

std::string iis::ConfigurationPath()
{
    return platform::HostPathFromWindows(L"C:\\Windows\\System32\\inetsrv\\config\\applicationHost.config");
}

HRESULT IisCoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    // The context is a bit mask, so a request that allows other contexts besides in-process is
    // served here as well.
    if (clsid == CLSID_AppHostWritableAdminManager && (context & CLSCTX_INPROC_SERVER)) {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* manager = new AdminManager;
        HRESULT const hr = manager->QueryInterface(iid, object);
        // Gives up the reference from new. After a successful QueryInterface the caller's remains;
        // after a failed one this deletes the manager.
        manager->Release();
        return hr;
    }
    return CoCreateInstance(clsid, outer, context, iid, object);
}

HRESULT ADsGetObject(wchar_t const* path, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    LONG flags = 0;
    HRESULT hr = FindVirtualDirectory(path ? std::wstring(path) : std::wstring(), &flags);
    if (FAILED(hr))
        return hr;
    auto* directory = new VirtualDirectory(flags);
    hr = directory->QueryInterface(iid, object);
    directory->Release();
    return hr;
}

HRESULT ADsGetLastError(DWORD* error, wchar_t* errorText, DWORD errorLength, wchar_t* providerName,
                        DWORD providerLength)
{
    if (!error)
        return E_POINTER;
    *error = t_adsError;
    // Either buffer may be null or of length 0 and is then skipped; otherwise it receives an empty
    // text.
    if (errorText && errorLength)
        errorText[0] = L'\0';
    if (providerName && providerLength)
        providerName[0] = L'\0';
    return S_OK;
}

HRESULT ADsSetLastError(DWORD error, wchar_t const*, wchar_t const*)
{
    t_adsError = error;
    return S_OK;
}
