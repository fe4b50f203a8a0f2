#pragma once
// Temporary file names and files, and the guard that deletes a file when it
// goes out of scope.

#include <cstdio>
#include <memory>
#include <string>

#include "ko/smart_ptr.h"
#include "qe/service.h"

namespace qe {

// The folder (with one backslash added unless it ends in one), a fresh GUID's
// 36-character text, "." and the extension. No file is touched.
std::wstring GetTempFileNameW(std::wstring const& folder, std::wstring const& extension);
// Creates that file empty (never reusing an existing one) and returns its name;
// a file that cannot be made raises the system error.
std::wstring CreateTempFile(std::wstring const& folder, std::wstring const& extension);
// Opens a file for writing and reading ("wb+"). A new file is made so that
// only the service's account may open it, whatever the folder grants: what
// arrives from peers or is spooled must not be readable by other accounts.
// An existing file is emptied and keeps its grant. Null when the file cannot
// be opened, with the thread's last error set.
std::FILE* OpenPrivateFile(std::wstring const& path);

class CScopedFile : public virtual SmartPtrObj, private noncopyable {
public:
    class CCustomDeleterBase {
    public:
        virtual ~CCustomDeleterBase() = default;
        virtual int Delete(wchar_t const* path) = 0;
    };

    template <class Function>
    class CCustomDeleter final : public CCustomDeleterBase {
    public:
        explicit CCustomDeleter(Function function) : m_function(function) {}
        int Delete(wchar_t const* path) override { return m_function(path); }

    private:
        Function m_function;
    };

    // A new empty file with the extension "tmp" in the folder of the running
    // program, guarded.
    CScopedFile();
    // Guards the path; no file is touched.
    explicit CScopedFile(std::wstring const& path);
    // Deletes the guarded file, if any; whether that works is not reported.
    ~CScopedFile() override;

    // Guards another path; the file guarded so far is let go, not deleted.
    void Attach(std::wstring const& path);
    // Lets the file go and returns its path.
    std::wstring Detach();
    std::wstring const& GetFileName() const { return m_path; }

private:
    std::wstring m_path;
    std::unique_ptr<CCustomDeleterBase> m_deleter;
};

} // namespace qe
