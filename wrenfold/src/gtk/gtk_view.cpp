// The credentials dialog's GTK 3 window.

// The platform's headers before GLib's: GLib makes TRUE and FALSE macros,
// which would rewrite the platform's constants of those names.
#include "gtk_view.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/windows_path.h"
#include "wrenfold/control_ids.h"
#include "secure_entry_buffer.h"

#include <gtk/gtk.h>

namespace wrenfold {

namespace {

// The window's layout, built into the program.
char const kLayout[] =
#include "wrenfold_dialog_ui.inc"
    ;

char const kTitle[] = "Wrenfold";

// Every control of the layout that the logic addresses, by its id.
constexpr int kControls[] = {IDC_STATIC_HEADER,     IDC_BUTTON_SAVE,      IDC_EDIT_CONFIG_PATH, IDC_BUTTON_BROWSE,
                             IDC_EDIT_USER,         IDC_EDIT_PASSWORD,    IDC_EDIT_CONFIRM,     IDC_EDIT_DATA_SOURCE,
                             IDC_EDIT_ADMIN_LOGIN,  IDC_EDIT_ADMIN_PASSWORD, IDC_BUTTON_CREATE, IDC_EDIT_SCHEMA};

std::string Utf8(std::wstring const& text) { return as_string(text, CP_UTF8); }
std::wstring Wide(char const* text) { return as_wstring(text ? text : "", CP_UTF8); }

// The window's icon: a database drum on a blue ground, drawn here since the
// program carries no image files.
GdkPixbuf* MakeIcon(int size)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double const s = size;
    double const r = s * 0.18;
    cairo_new_sub_path(cr);
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.12, 0.35, 0.66);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.06);
    double const left = s * 0.25, right = s * 0.75, top = s * 0.28, bottom = s * 0.72, ry = s * 0.08;
    for (double y : {top, (top + bottom) / 2, bottom}) {
        cairo_save(cr);
        cairo_translate(cr, s / 2, y);
        cairo_scale(cr, (right - left) / 2, ry);
        // The top is a whole ellipse, the rings below it its front halves.
        cairo_arc(cr, 0, 0, 1, 0, y == top ? 2 * M_PI : M_PI);
        cairo_restore(cr);
        cairo_stroke(cr);
    }
    cairo_move_to(cr, left, top);
    cairo_line_to(cr, left, bottom);
    cairo_move_to(cr, right, top);
    cairo_line_to(cr, right, bottom);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return icon;
}

void SetIcons(GtkWindow* window)
{
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64})
        icons = g_list_append(icons, MakeIcon(size));
    gtk_window_set_icon_list(window, icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

// Patterns of a filter as the logic gives them, ';'-separated ("*.xml;*.XML").
std::vector<std::string> Patterns(std::wstring const& list)
{
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        if (end > start)
            patterns.push_back(Utf8(list.substr(start, end - start)));
        start = end + 1;
    }
    return patterns;
}

bool Exists(std::string const& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A name typed without an extension names the file with the default one, as
// on Windows, unless a file of exactly that name is there.
std::string WithDefaultExtension(std::string path, std::wstring const& extension)
{
    if (extension.empty() || Exists(path))
        return path;
    std::size_t const slash = path.rfind('/');
    std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.find('.') == std::string::npos)
        path += "." + Utf8(extension);
    return path;
}

// GTK 3 message boxes draw no icon of their own any more: the box's kind is
// shown as the theme's icon left of the text, named for screen readers.
void AddIcon(GtkWidget* box, GtkMessageType type)
{
    char const* icon = nullptr;
    char const* name = nullptr;
    switch (type) {
    case GTK_MESSAGE_INFO: icon = "dialog-information"; name = "Information"; break;
    case GTK_MESSAGE_WARNING: icon = "dialog-warning"; name = "Warning"; break;
    case GTK_MESSAGE_ERROR: icon = "dialog-error"; name = "Error"; break;
    case GTK_MESSAGE_QUESTION: icon = "dialog-question"; name = "Question"; break;
    default: return;
    }
    GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
    if (!GTK_IS_BOX(row))
        return;
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    atk_object_set_name(gtk_widget_get_accessible(image), name);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
}

} // namespace

struct GtkDialogView::Binding {
    GtkDialogView* view;
    int controlId;
};

namespace {

void OnClicked(GtkButton*, gpointer data)
{
    auto* binding = static_cast<GtkDialogView::Binding*>(data);
    binding->view->Dispatch(binding->controlId, false);
}

void OnChanged(GtkEditable*, gpointer data)
{
    auto* binding = static_cast<GtkDialogView::Binding*>(data);
    binding->view->Dispatch(binding->controlId, true);
}

} // namespace

GtkDialogView::GtkDialogView()
{
    GError* error = nullptr;
    m_builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(m_builder, kLayout, -1, &error)) {
        std::string const why = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(m_builder);
        throw std::runtime_error("the dialog's layout cannot be read: " + why);
    }
    m_window = GTK_WIDGET(gtk_builder_get_object(m_builder, std::to_string(IDD_WRENFOLD_DIALOG).c_str()));
    for (int id : kControls) {
        GObject* object = gtk_builder_get_object(m_builder, std::to_string(id).c_str());
        if (!object || !GTK_IS_WIDGET(object))
            continue;
        GtkWidget* widget = GTK_WIDGET(object);
        m_controls[id] = widget;
        // Screen readers (and the window's tests) find a control by its id.
        atk_object_set_accessible_id(gtk_widget_get_accessible(widget), std::to_string(id).c_str());
        auto* binding = new Binding{this, id};
        m_bindings[id] = binding;
        if (GTK_IS_ENTRY(widget)) {
            if (IsSecretControl(id)) {
                GtkEntryBuffer* secure = NewSecureEntryBuffer();
                gtk_entry_set_buffer(GTK_ENTRY(widget), secure);
                g_object_unref(secure);
            }
            g_signal_connect(widget, "changed", G_CALLBACK(OnChanged), binding);
        } else if (GTK_IS_BUTTON(widget)) {
            g_signal_connect(widget, "clicked", G_CALLBACK(OnClicked), binding);
        }
    }
    SetIcons(GTK_WINDOW(m_window));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<GtkDialogView*>(data)->Close();
                         return TRUE; // hidden, not destroyed: the view owns the window
                     }),
                     this);
    // Escape closes the dialog, as it cancels a Windows dialog.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                         if (key->keyval != GDK_KEY_Escape)
                             return FALSE;
                         static_cast<GtkDialogView*>(data)->Close();
                         return TRUE;
                     }),
                     this);
}

void GtkDialogView::Close()
{
    if (m_running) {
        m_running = false;
        gtk_main_quit();
    }
}

GtkDialogView::~GtkDialogView()
{
    if (m_window)
        gtk_widget_destroy(m_window);
    for (auto& entry : m_bindings)
        delete entry.second;
    g_object_unref(m_builder);
}

void GtkDialogView::RunModal(IDialogEvents& events)
{
    m_events = &events;
    // The dialog sets its controls up before it is shown, as a Windows dialog
    // does before its first paint.
    Dispatch(0, false);
    gtk_widget_show(m_window);
    m_running = true;
    gtk_main();
    m_running = false;
    gtk_widget_hide(m_window);
    m_events = nullptr;
}

// Exceptions stop here: they must not unwind through GTK's C frames. The
// logic shows the errors it expects itself; anything else is reported and
// the dialog goes on.
void GtkDialogView::Dispatch(int controlId, bool changed)
{
    if (!m_events)
        return;
    std::string failure;
    try {
        if (controlId == 0)
            m_events->OnInitDialog();
        else if (changed)
            m_events->OnEnChange(controlId);
        else if (controlId == IDC_BUTTON_BROWSE)
            m_events->OnBnClickedBrowse();
        else if (controlId == IDC_BUTTON_SAVE)
            m_events->OnBnClickedSave();
        else if (controlId == IDC_BUTTON_CREATE)
            m_events->OnBnClickedCreate();
        return;
    } catch (std::exception const& e) {
        failure = e.what();
    } VELIX_CATCH_ALL {
        failure = "unknown exception";
    }
    std::fprintf(stderr, "wrenfold: %s\n", failure.c_str());
    MessageBox(Wide(failure.c_str()), MB_OK | MB_ICONERROR);
}

GtkWidget* GtkDialogView::Control(int controlId) const
{
    auto const found = m_controls.find(controlId);
    return found == m_controls.end() ? nullptr : found->second;
}

bool GtkDialogView::HasControl(int controlId) const { return Control(controlId) != nullptr; }

std::wstring GtkDialogView::GetText(int controlId) const
{
    GtkWidget* widget = Control(controlId);
    if (!widget || IsSecretControl(controlId))
        return {};
    if (GTK_IS_ENTRY(widget))
        return Wide(gtk_entry_get_text(GTK_ENTRY(widget)));
    if (GTK_IS_LABEL(widget))
        return Wide(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_BUTTON(widget))
        return Wide(gtk_button_get_label(GTK_BUTTON(widget)));
    return {};
}

void GtkDialogView::SetText(int controlId, std::wstring const& text)
{
    GtkWidget* widget = Control(controlId);
    // A secret control is only ever emptied.
    if (!widget || IsSecretControl(controlId))
        return;
    std::string const utf8 = Utf8(text);
    if (GTK_IS_ENTRY(widget))
        gtk_entry_set_text(GTK_ENTRY(widget), utf8.c_str());
    else if (GTK_IS_LABEL(widget))
        gtk_label_set_text(GTK_LABEL(widget), utf8.c_str());
    else if (GTK_IS_BUTTON(widget))
        gtk_button_set_label(GTK_BUTTON(widget), utf8.c_str());
}

qe::SecureBuf<wchar_t> GtkDialogView::GetSecret(int controlId) const
{
    GtkWidget* widget = Control(controlId);
    if (!widget || !IsSecretControl(controlId) || !GTK_IS_ENTRY(widget))
        return {};
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(widget));
    if (!IsSecureEntryBuffer(buffer))
        return {};
    return SecureEntryText(buffer);
}

void GtkDialogView::ClearSecret(int controlId)
{
    GtkWidget* widget = Control(controlId);
    if (!widget || !IsSecretControl(controlId) || !GTK_IS_ENTRY(widget))
        return;
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(widget));
    if (gtk_entry_buffer_get_length(buffer) > 0)
        gtk_entry_buffer_delete_text(buffer, 0, -1);
}

void GtkDialogView::Enable(int controlId, bool enabled)
{
    if (GtkWidget* widget = Control(controlId))
        gtk_widget_set_sensitive(widget, enabled ? TRUE : FALSE);
}

int GtkDialogView::MessageBox(std::wstring const& text, unsigned style)
{
    GtkMessageType type = GTK_MESSAGE_OTHER;
    switch (style & MB_ICONMASK) {
    case MB_ICONERROR: type = GTK_MESSAGE_ERROR; break;
    case MB_ICONQUESTION: type = GTK_MESSAGE_QUESTION; break;
    case MB_ICONEXCLAMATION: type = GTK_MESSAGE_WARNING; break;
    case MB_ICONINFORMATION: type = GTK_MESSAGE_INFO; break;
    default: break;
    }
    bool const okCancel = (style & MB_TYPEMASK) == MB_OKCANCEL;
    std::string const utf8 = Utf8(text);
    GtkWidget* box = gtk_message_dialog_new(m_window && gtk_widget_get_visible(m_window) ? GTK_WINDOW(m_window) : nullptr,
                                            GTK_DIALOG_MODAL, type, okCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                            "%s", utf8.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    AddIcon(box, type);
    int const response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // A box closed without a button answers Cancel when it has one.
    if (!okCancel)
        return IDOK;
    return response == GTK_RESPONSE_OK ? IDOK : IDCANCEL;
}

std::optional<std::wstring> GtkDialogView::OpenFile(FileOpenRequest const& request)
{
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "Open", m_window && gtk_widget_get_visible(m_window) ? GTK_WINDOW(m_window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    for (auto const& [name, patterns] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, Utf8(name).c_str());
        for (std::string const& pattern : Patterns(patterns))
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter); // takes the filter
    }
    // Files live on the machine's drives: the chooser opens on drive C.
    std::string const drive = platform::HostPathFromWindows(L"C:\\");
    if (!drive.empty() && Exists(drive))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), drive.c_str());

    std::optional<std::wstring> chosen;
    std::string outside;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            std::string const host = WithDefaultExtension(file, request.defaultExtension);
            g_free(file);
            std::wstring windows = platform::WindowsPathFromHost(host);
            if (windows.empty())
                outside = host;
            else
                chosen = std::move(windows);
        }
    }
    gtk_widget_destroy(chooser);
    // Only what lies on one of the machine's drives has a path the dialog can use.
    if (!outside.empty())
        MessageBox(L"The file " + Wide(outside.c_str()) + L" is not on one of this machine's drives (below " +
                       Wide(platform::MachineRoot().c_str()) + L").",
                   MB_OK | MB_ICONERROR);
    return chosen;
}

} // namespace wrenfold
