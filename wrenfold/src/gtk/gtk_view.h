#pragma once
// The credentials dialog drawn with GTK 3: the window of the dialog's layout
// (wrenfold_dialog.ui), its message boxes and its file-open dialog, as the
// surface the dialog's logic works on. Needs gtk_init first; everything runs
// on the thread that called it.

#include <map>
#include <optional>
#include <string>

#include "wrenfold/dialog_surface.h"

// GTK's types by name only, so that this header brings no GLib macros along.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;

namespace wrenfold {

class GtkDialogView final : public IDialogHost, public IDialogSurface {
public:
    GtkDialogView();
    ~GtkDialogView() override;

    GtkDialogView(GtkDialogView const&) = delete;
    GtkDialogView& operator=(GtkDialogView const&) = delete;

    // IDialogHost
    IDialogSurface& Surface() override { return *this; }
    void RunModal(IDialogEvents& events) override;

    // IDialogSurface
    bool HasControl(int controlId) const override;
    std::wstring GetText(int controlId) const override;
    void SetText(int controlId, std::wstring const& text) override;
    qe::SecureBuf<wchar_t> GetSecret(int controlId) const override;
    void ClearSecret(int controlId) override;
    void Enable(int controlId, bool enabled) override;
    int MessageBox(std::wstring const& text, unsigned style) override;
    std::optional<std::wstring> OpenFile(FileOpenRequest const& request) override;

    // What the GTK callbacks reach (they are C functions and see no
    // privates): a control and the event it raised (0 for the dialog's start).
    struct Binding;
    void Dispatch(int controlId, bool changed);
    // Ends the modal run (the window's close, Escape).
    void Close();

private:
    GtkWidget* Control(int controlId) const;

    GtkBuilder* m_builder = nullptr;
    GtkWidget* m_window = nullptr;
    std::map<int, GtkWidget*> m_controls;
    std::map<int, Binding*> m_bindings;
    IDialogEvents* m_events = nullptr;
    bool m_running = false;
};

} // namespace wrenfold
