#pragma once
// The install context: the callback object the installer main library gets
// for one task. It learns from it the locale, the distributive folders
// Source and SourceRoot, whether to run silently, the response file, the
// patch folders, the task and where its messages go. The library calls the
// virtual operations by their place in the table, so their order below is
// part of the interface; the subclasses only construct differently.
//
// Source and SourceRoot each live in two places kept in step by the setters:
// the member and the response file's "Source" and "SourceRoot" of section
// "Common". A getter fills an empty member from the response file. No locks:
// one thread at a time.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"

class CCommonInstallTask;

struct ContextMessage {
    std::int32_t number = 0;
    std::wstring text;
};

// Drops every message.
class CEmptyErrorWriter : public IMsgWriter {
public:
    void Msg(CMsgData message) override;
};

class CInstallContext {
public:
    CInstallContext();
    virtual ~CInstallContext();
    CInstallContext(CInstallContext const&) = delete;
    CInstallContext& operator=(CInstallContext const&) = delete;

    // The external writer when one is set, else the own discarding one;
    // never null.
    virtual IMsgWriter* GetErrorWriter();
    // Not owned; null returns to the own writer.
    virtual void SetErrorWriter(IMsgWriter* writer);
    virtual void* GetUserData();
    virtual void SetUserData(void* data);
    virtual std::wstring GetLocale();
    virtual void SetLocale(wchar_t const* locale);
    virtual std::wstring GetSource();
    virtual void SetSource(wchar_t const* source);
    // GetSource and "\failed", one backslash at the seam.
    virtual std::wstring GetFailedFolder();
    virtual std::wstring GetSourceRoot();
    virtual void SetSourceRoot(wchar_t const* sourceRoot);
    // Made on the first call (every component reset); the same object
    // afterwards.
    virtual std::shared_ptr<VtInstall::IResponseFile> GetResponseFile();
    virtual bool IsSilent();
    virtual void SetSilent(bool silent);
    // The response file's patch folders.
    virtual std::list<std::wstring> GetPatches();
    virtual void SetTask(std::shared_ptr<CCommonInstallTask> task);
    virtual std::shared_ptr<CCommonInstallTask> GetTask();
    // The context's own list, valid as long as the context.
    virtual std::list<ContextMessage>* GetMessages();
    virtual void AddMessage(ContextMessage const& message);

private:
    std::list<ContextMessage> m_messages;
    std::shared_ptr<CCommonInstallTask> m_task;
    std::unique_ptr<IMsgWriter> m_ownWriter;
    IMsgWriter* m_externalWriter = nullptr;
    std::shared_ptr<VtInstall::IResponseFile> m_responseFile;
    void* m_userData = nullptr;
    std::wstring m_locale;
    std::wstring m_source;
    std::wstring m_sourceRoot;
    bool m_silent = false;
};

// The locale set and the response file made, with automatic saving off.
class CBaseContext : public CInstallContext {
public:
    explicit CBaseContext(std::wstring locale);
};

class CSilentContext : public CBaseContext {
public:
    explicit CSilentContext(std::wstring locale);
};

// Described by "VtInst.rsp" of the folder; its Source becomes the context's.
// Raises what loading the file raises (CVtInstError 2 without the file).
class CRspContext : public CSilentContext {
public:
    CRspContext(std::wstring locale, std::wstring folder);
};

// For an install: SourceRoot starts as the Source of the response file. An
// install needs a distributive: a response file without "Source" raises
// VtBase::CVtError 87 and no context is made.
class CSrvInstallContext : public CRspContext {
public:
    CSrvInstallContext(std::wstring locale, std::wstring folder, IMsgWriter* writer);
};

// For repair, uninstall, components, patches and queries: every component
// gets the operation (codes outside 1 to 4 give "none").
class CApiInstallContext : public CSilentContext {
public:
    CApiInstallContext(std::wstring locale, std::uint32_t operation);
};

// For an upgrade: every component "upgrade", with both folders given.
class CUpgradeInstallContext : public CApiInstallContext {
public:
    CUpgradeInstallContext(std::wstring locale, std::wstring source, std::wstring sourceRoot);
};
