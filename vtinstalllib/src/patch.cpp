#include "vtinstalllib/patch.h"

#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/msxml.h"
#include "platform/wait.h"
#include "vtbase/guid.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_process.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/lib_trace.h"

namespace {

constexpr int kDescriptionResource = 270;

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::int32_t PacketKind(std::wstring const& packet)
{
    std::wstring const name = Lower(packet);
    if (name == L"securityserver" || name == L"authserver")
        return 1;
    if (name == L"controlcenter")
        return 2;
    return 0;
}

std::int32_t Decimal(std::wstring const& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        if (value <= 0x80000000LL)
            value = value * 10 + (text[i] - L'0');
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFLL)
        value = 0x7FFFFFFFLL;
    if (value < -0x80000000LL)
        value = -0x80000000LL;
    return static_cast<std::int32_t>(value);
}

// The description as a small element tree, filled by the SAX reader: only
// elements with their attributes and text are kept.
struct Element {
    std::wstring name;
    std::map<std::wstring, std::wstring> attributes;
    // Text pieces and child elements in document order; a null child is a
    // piece of text.
    std::vector<std::pair<std::wstring, std::unique_ptr<Element>>> content;

    Element const* Child(wchar_t const* childName) const
    {
        for (auto const& [text, child] : content)
            if (child && child->name == childName)
                return child.get();
        return nullptr;
    }
    void AppendText(std::wstring& out) const
    {
        for (auto const& [text, child] : content)
            if (child)
                child->AppendText(out);
            else
                out += text;
    }
    // The element's text as the document gives it, without the white space
    // around it.
    std::wstring Text() const
    {
        std::wstring text;
        AppendText(text);
        std::size_t const first = text.find_first_not_of(L" \t\r\n");
        if (first == std::wstring::npos)
            return {};
        return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
    }
};

class TreeBuilder : public MSXML2_VELIX::ISAXContentHandler {
public:
    std::unique_ptr<Element> root;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == MSXML2_VELIX::IID_ISAXContentHandler) {
            *object = static_cast<MSXML2_VELIX::ISAXContentHandler*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack, longer than the reader's reference.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    HRESULT putDocumentLocator(MSXML2_VELIX::ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT endPrefixMapping(wchar_t const*, int) override { return S_OK; }
    HRESULT startElement(wchar_t const*, int, wchar_t const*, int, wchar_t const* qName, int qNameLength,
                         MSXML2_VELIX::ISAXAttributes* attributes) override
    {
        auto element = std::make_unique<Element>();
        element->name.assign(qName, static_cast<std::size_t>(qNameLength));
        int count = 0;
        if (attributes && SUCCEEDED(attributes->getLength(&count)))
            for (int i = 0; i < count; ++i) {
                wchar_t const* name = nullptr;
                wchar_t const* value = nullptr;
                int nameLength = 0;
                int valueLength = 0;
                if (SUCCEEDED(attributes->getQName(i, &name, &nameLength)) &&
                    SUCCEEDED(attributes->getValue(i, &value, &valueLength)))
                    element->attributes.emplace(std::wstring(name, static_cast<std::size_t>(nameLength)),
                                                std::wstring(value, static_cast<std::size_t>(valueLength)));
            }
        Element* const raw = element.get();
        if (m_open.empty())
            root = std::move(element);
        else
            m_open.back()->content.emplace_back(std::wstring(), std::move(element));
        m_open.push_back(raw);
        return S_OK;
    }
    HRESULT endElement(wchar_t const*, int, wchar_t const*, int, wchar_t const*, int) override
    {
        if (!m_open.empty())
            m_open.pop_back();
        return S_OK;
    }
    HRESULT characters(wchar_t const* chars, int length) override
    {
        if (!m_open.empty() && length > 0) {
            auto& content = m_open.back()->content;
            if (content.empty() || content.back().second)
                content.emplace_back(std::wstring(), nullptr);
            content.back().first.append(chars, static_cast<std::size_t>(length));
        }
        return S_OK;
    }
    HRESULT ignorableWhitespace(wchar_t const*, int) override { return S_OK; }
    HRESULT processingInstruction(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT skippedEntity(wchar_t const*, int) override { return S_OK; }

private:
    std::vector<Element*> m_open;
};

// COM for the thread while the description is read.
class ComForThread {
public:
    ComForThread() : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComForThread()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComForThread(ComForThread const&) = delete;
    ComForThread& operator=(ComForThread const&) = delete;

private:
    HRESULT m_result;
};

void ThrowHResult(HRESULT hr, int line, wchar_t const* function)
{
    VtBase::ThrowError(static_cast<DWORD>(hr), L"" __FILE__, line, function);
}

// A folder of its own in the temporary folder, made here and so not shared
// with anyone, for the description a patch program carries; removed with what
// it holds when the object goes.
class FreshFolder {
public:
    FreshFolder()
    {
        std::wstring const temporary = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"");
        CreateFolderTree(temporary.c_str(), false);
        for (int attempt = 0; attempt < 8 && m_path.empty(); ++attempt) {
            std::wstring const candidate =
                VtBase::JoinPath(temporary.c_str(), (L"VtPatch" + VtBase::CGuid().ToString()).c_str(), L'\\');
            if (CreateDirectoryW(candidate.c_str(), nullptr))
                m_path = candidate;
            else if (GetLastError() != ERROR_ALREADY_EXISTS)
                VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CPatch::CPatch");
        }
        if (m_path.empty())
            VtBase::ThrowError(ERROR_ALREADY_EXISTS, L"" __FILE__, __LINE__, L"CPatch::CPatch");
    }
    ~FreshFolder()
    {
        DeleteFileW(VtBase::JoinPath(m_path.c_str(), L"Info.xml", L'\\').c_str());
        RemoveDirectoryW(m_path.c_str());
    }
    FreshFolder(FreshFolder const&) = delete;
    FreshFolder& operator=(FreshFolder const&) = delete;

    std::wstring const& Path() const { return m_path; }

private:
    std::wstring m_path;
};

// Writes the module's description resource into a file that must not exist
// yet.
void WriteDescription(HMODULE module, std::wstring const& file)
{
    auto fail = [](DWORD code, int line) {
        VtBase::ThrowError(code ? code : ERROR_GEN_FAILURE, L"" __FILE__, line, L"CPatch::CPatch");
    };
    HRSRC const resource = FindResourceW(module, MAKEINTRESOURCEW(kDescriptionResource), L"BINARY");
    if (!resource)
        fail(GetLastError(), __LINE__);
    DWORD const size = SizeofResource(module, resource);
    HGLOBAL const loaded = LoadResource(module, resource);
    void const* const bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        fail(GetLastError(), __LINE__);
    HANDLE const handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail(GetLastError(), __LINE__);
    DWORD written = 0;
    BOOL const ok = WriteFile(handle, bytes, size, &written, nullptr);
    DWORD const code = ok ? 0 : GetLastError();
    CloseHandle(handle);
    if (!ok || written != size)
        fail(code, __LINE__);
}

} // namespace

bool IsPatchProgram(std::wstring const& path)
{
    std::wstring::size_type const slash = path.find_last_of(L'\\');
    std::wstring const name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return Lower(name) == L"patch.exe";
}

std::int32_t ParseSeverity(std::wstring const& text) { return !text.empty() && Lower(text) == L"critical" ? 1 : 0; }

CPatch::CPatch(std::wstring const& path)
{
    if (IsPatchProgram(path)) {
        m_sourcePath = path;
        LoadFromProgram(path);
    } else {
        m_sourcePath = path.empty() ? std::wstring() : VtBase::JoinPath(path.c_str(), L"", L'\\');
        LoadFromXml(m_sourcePath);
    }
    SetCurrentFolder(m_sourcePath);
    VtInstallLib::TraceLine(VtBase::TraceInformation, L"Version:%s Packet:%s Source:%s Severity:%s Embedded:%d",
                            IsVersionSet(m_version) ? m_version.text.c_str() : L"unknown", m_packet.c_str(),
                            m_sourcePath.c_str(), GetSeverityText().c_str(), m_embedded ? 1 : 0);
}

void CPatch::LoadFromProgram(std::wstring const& program)
{
    try {
        FreshFolder const folder;
        HMODULE const module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!module)
            VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CPatch::CPatch");
        try {
            WriteDescription(module, VtBase::JoinPath(folder.Path().c_str(), L"Info.xml", L'\\'));
        } catch (...) {
            FreeLibrary(module);
            throw;
        }
        FreeLibrary(module);
        LoadFromXml(folder.Path());
    } catch (VtBase::CVtError const& error) {
        VtInstallLib::TraceLine(VtBase::TraceWarning, L"%s", error.GetDump());
    }
}

void CPatch::LoadFromXml(std::wstring const& folder)
{
    VtInstallLib::CLibScopeLine scope(L"CPatch::LoadFromXml");
    scope.Params() << L"Loading patch info from " << folder;
    ComForThread const com;
    std::unique_ptr<Element> root;
    try {
        MSXML2_VELIX::ISAXXMLReader* reader = nullptr;
        HRESULT hr = platform::CreateMsxmlInstance(MSXML2_VELIX::CLSID_SAXXMLReader60, nullptr, 0x17,
                                                   MSXML2_VELIX::IID_ISAXXMLReader, reinterpret_cast<void**>(&reader));
        if (FAILED(hr) || !reader)
            ThrowHResult(FAILED(hr) ? hr : E_POINTER, __LINE__, L"CPatch::LoadFromXml");
        TreeBuilder builder;
        hr = reader->putContentHandler(&builder);
        if (SUCCEEDED(hr))
            hr = reader->parseURL(VtBase::JoinPath(folder.c_str(), L"Info.xml", L'\\').c_str());
        reader->putContentHandler(nullptr);
        reader->Release();
        if (FAILED(hr) || !builder.root)
            ThrowHResult(E_UNEXPECTED, __LINE__, L"CPatch::LoadFromXml");
        root = std::move(builder.root);
    } catch (VtBase::CVtError const& error) {
        VtInstallLib::TraceLine(VtBase::TraceWarning, L"%s", error.GetDump());
        return;
    }

    Element const* const item = root->Child(L"SoftItem");
    if (!item)
        _com_issue_error(E_POINTER);
    Element const* const description = item->Child(L"Description");
    if (!description)
        _com_issue_error(E_POINTER);
    m_description = description->Text();
    Element const* severity = item->Child(L"Severity");
    if (!severity)
        severity = item->Child(L"severity");
    if (severity)
        m_severity = ParseSeverity(severity->Text());
    if (Element const* const embedded = item->Child(L"Embedded"))
        m_embedded = embedded->Text() == L"yes";
    Element const* const version = item->Child(L"Version");
    if (!version)
        _com_issue_error(E_POINTER);
    // A missing attribute reads as 0.
    auto const part = [version](wchar_t const* name) {
        auto const found = version->attributes.find(name);
        return found == version->attributes.end() ? 0 : Decimal(found->second);
    };
    m_version = ModuleVersion(part(L"Major"), part(L"Minor"), part(L"BuildMajor"), part(L"BuildMinor"));
    if (Element const* const order = item->Child(L"Order"))
        m_order = Decimal(order->Text());
    else
        m_order = IsVersionSet(m_version) ? static_cast<std::int32_t>(static_cast<std::uint32_t>(m_version.revision) * 100u)
                                          : 0;
    if (Element const* const packet = item->Child(L"Packet")) {
        m_packet = packet->Text();
        m_packetKind = PacketKind(m_packet);
    }
}

void CPatch::SetCurrentFolder(std::wstring const& path)
{
    VtInstallLib::CLibScopeLine scope(L"CPatch::SetCurrentFolder");
    scope.Params() << path;
    m_currentFolder = path;
    m_programPath = IsPatchProgram(path) ? path : VtBase::JoinPath(m_currentFolder.c_str(), L"x64\\patch.exe", L'\\');
}

DWORD CPatch::Execute(std::wstring const& switchText)
{
    ClibFuncTraceContext context(L"CPatch::Execute", L"" __FILE__, __LINE__);
    try {
        context.Trace(VtBase::TraceInformation, L"Running [%s] [%s]", m_programPath.c_str(), switchText.c_str());
        VtBase::CWin32Process process;
        // The program gets none of our handles.
        process.Create_Ex(m_programPath.c_str(), switchText.c_str(), false, 0, FALSE, nullptr);
        process.WaitFor_Ex(INFINITE);
        DWORD const code = process.GetExitCode();
        context.Trace(VtBase::TraceInformation, L"%s: 0x%x", m_programPath.c_str(), code);
        if (code != 0)
            VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPatch::Execute");
        return 0;
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        return error.Code();
    }
}

void CPatch::LoadState()
{
    VtInstallLib::CLibScopeLine scope(L"CPatch::LoadState");
    DWORD const code = Execute(L"/IsApplicable");
    scope.Params() << code;
    if (code == 0)
        m_state = kStateNotApplicable;
    else if (code == 1)
        m_state = kStateApplicable;
    else if (code == 2)
        m_state = kStateInstalled;
}

bool CPatch::IsApplicable()
{
    if (m_state == kStateUnknown)
        LoadState();
    return m_state == kStateApplicable;
}

bool CPatch::IsInstalled()
{
    if (m_state == kStateUnknown)
        LoadState();
    return m_state == kStateInstalled;
}

void CPatch::Install()
{
    if (DWORD const code = Execute(L"/ApplyPatch"))
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPatch::Install");
}

void CPatch::Uninstall()
{
    if (DWORD const code = Execute(L"/RemovePatch"))
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPatch::Uninstall");
}

void CPatch::CopyTo(std::wstring const& destination)
{
    VtInstallLib::CLibScopeLine scope(L"CPatch::CopyTo");
    std::wstring const target = VtBase::JoinPath(destination.c_str(), m_version.text.c_str(), L'\\');
    if (DWORD const code = CreateFolderTree(target.c_str(), false))
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPatch::CopyTo");
    std::wstring const source = GetSourceFolder();
    if (!CopyFileW(VtBase::JoinPath(source.c_str(), L"Info.xml", L'\\').c_str(),
                   VtBase::JoinPath(target.c_str(), L"Info.xml", L'\\').c_str(), FALSE))
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CPatch::CopyTo");
    std::wstring const programFolder = VtBase::JoinPath(target.c_str(), L"x64", L'\\');
    if (DWORD const code = CreateFolderTree(programFolder.c_str(), false))
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPatch::CopyTo");
    std::wstring const program = VtBase::JoinPath(programFolder.c_str(), L"patch.exe", L'\\');
    if (!CopyFileW(m_programPath.c_str(), program.c_str(), FALSE))
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CPatch::CopyTo");
    SetCurrentFolder(target);
    scope.Params() << m_programPath;
}

std::wstring CPatch::GetSeverityText() const { return m_severity == 1 ? L"critical" : L"normal"; }

std::wstring CPatch::GetSourceFolder() const { return m_currentFolder.empty() ? m_sourcePath : m_currentFolder; }
