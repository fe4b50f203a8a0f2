// wrenfold: the credentials dialog of the management server, as a GTK 3
// window. Sets the database credentials in the server's configuration file
// and creates or updates the server's schema and database user.

#include <cstdio>
#include <exception>

#include "gtk_view.h"
#include "platform/catch_all.h"
#include "wrenfold/wrenfold_app.h"

#include <gtk/gtk.h>

int main(int argc, char** argv)
{
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "wrenfold: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    try {
        wrenfold::GtkDialogView view;
        CWrenfoldApp app(view);
        // The program ends when the dialog closes, whatever InitInstance answers.
        app.InitInstance();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "wrenfold: %s\n", e.what());
        return 1;
    } VELIX_CATCH_ALL {
        std::fprintf(stderr, "wrenfold: unknown exception\n");
        return 1;
    }
    return 0;
}
