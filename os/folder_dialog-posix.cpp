// The folder picker on Linux: GTK 3's file chooser, loaded at run time so that the program runs
// from the command line on machines without GTK. GTK's headers give the prototypes only; every
// call goes through a pointer from dlsym, and the program does not link against GTK.
#include "os/folder_dialog.h"

#include <dlfcn.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace sonquill {

namespace {

constexpr const char* default_toolkit_library = "libgtk-3.so.0";

// The GTK and GLib functions used here, looked up in the loaded library (which brings GLib and
// GDK with it, so dlsym on its handle finds theirs too).
struct gtk_functions {
    decltype(&g_set_prgname) set_prgname = nullptr;
    decltype(&g_log_set_writer_func) log_set_writer_func = nullptr;
    decltype(&g_log_writer_default) log_writer_default = nullptr;
    decltype(&g_free) free = nullptr;
    decltype(&gtk_disable_setlocale) disable_setlocale = nullptr;
    decltype(&gtk_init_check) init_check = nullptr;
    decltype(&gtk_file_chooser_dialog_new) file_chooser_dialog_new = nullptr;
    decltype(&gtk_dialog_run) dialog_run = nullptr;
    decltype(&gtk_file_chooser_get_filename) file_chooser_get_filename = nullptr;
    decltype(&gtk_widget_destroy) widget_destroy = nullptr;
    decltype(&gtk_events_pending) events_pending = nullptr;
    decltype(&gtk_main_iteration) main_iteration = nullptr;
    decltype(&gdk_display_get_default) display_get_default = nullptr;
    decltype(&gdk_display_sync) display_sync = nullptr;
};

// Looks `name` up in `library` into `function`; on failure records the symbol in `missing`.
template <typename Function>
void look_up(void* library, const char* name, Function& function, std::string& missing) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr && missing.empty()) {
        missing = name;
    }
}

// Returns the name of the first function that is missing, or an empty string.
std::string look_up_gtk_functions(void* library, gtk_functions& gtk) {
    std::string missing;
    look_up(library, "g_set_prgname", gtk.set_prgname, missing);
    look_up(library, "g_log_set_writer_func", gtk.log_set_writer_func, missing);
    look_up(library, "g_log_writer_default", gtk.log_writer_default, missing);
    look_up(library, "g_free", gtk.free, missing);
    look_up(library, "gtk_disable_setlocale", gtk.disable_setlocale, missing);
    look_up(library, "gtk_init_check", gtk.init_check, missing);
    look_up(library, "gtk_file_chooser_dialog_new", gtk.file_chooser_dialog_new, missing);
    look_up(library, "gtk_dialog_run", gtk.dialog_run, missing);
    look_up(library, "gtk_file_chooser_get_filename", gtk.file_chooser_get_filename, missing);
    look_up(library, "gtk_widget_destroy", gtk.widget_destroy, missing);
    look_up(library, "gtk_events_pending", gtk.events_pending, missing);
    look_up(library, "gtk_main_iteration", gtk.main_iteration, missing);
    look_up(library, "gdk_display_get_default", gtk.display_get_default, missing);
    look_up(library, "gdk_display_sync", gtk.display_sync, missing);
    return missing;
}

// GLib's log writer for the whole process. GTK and the libraries it loads (dconf, the
// accessibility bridge, input modules) report harmless set-up trouble as warnings and messages on
// standard error, which would clutter the console between our own lines. Criticals and errors are
// faults, not noise: they still go to GLib's default writer, which `user_data` points to.
GLogWriterOutput write_toolkit_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                                   gpointer user_data) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) == 0) {
        return G_LOG_WRITER_HANDLED;
    }
    const auto forward = reinterpret_cast<decltype(&g_log_writer_default)>(user_data);
    return forward(level, fields, count, nullptr);
}

std::string describe_missing_display() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return "cannot open display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    std::string names;
    if (display != nullptr && *display != '\0') {
        names = std::string("DISPLAY=") + display;
    }
    if (wayland != nullptr && *wayland != '\0') {
        names += (names.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland;
    }
    return "cannot open display (" + names + ")";
}

folder_dialog_result make_result(folder_dialog_status status, std::string message) {
    folder_dialog_result result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

folder_dialog_result run_gtk_dialog(const gtk_functions& gtk, const std::string& title) {
    gtk.set_prgname("sonquill");
    gtk.log_set_writer_func(write_toolkit_log, reinterpret_cast<gpointer>(gtk.log_writer_default),
                            nullptr);
    // GTK would otherwise switch the whole process to the user's locale, and with it the decimal
    // separator that the C library uses when it reads FFmpeg's numbers.
    gtk.disable_setlocale();
    const bool opened = gtk.init_check(nullptr, nullptr) != FALSE;
    if (!opened) {
        return make_result(folder_dialog_status::failed, describe_missing_display());
    }

    // No parent: GTK needs no main window, so none is ever created or shown.
    GtkWidget* dialog = gtk.file_chooser_dialog_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, static_cast<const char*>(nullptr));
    if (dialog == nullptr) {
        return make_result(folder_dialog_status::failed, "GTK could not create the file chooser");
    }
    const gint response = gtk.dialog_run(reinterpret_cast<GtkDialog*>(dialog));
    folder_dialog_result result;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* filename =
                gtk.file_chooser_get_filename(reinterpret_cast<GtkFileChooser*>(dialog))) {
            result.status = folder_dialog_status::chosen;
            result.path = filename;
            gtk.free(filename);
        } else {
            result = make_result(folder_dialog_status::failed,
                                 "the chosen location is not a folder on this computer");
        }
    } else {
        result.status = folder_dialog_status::cancelled;
    }

    // Take the window off the screen now rather than leave it on show, unresponsive, while the
    // measurement runs: destroy it, let GTK handle the resulting events and wait until the display
    // server has processed them.
    gtk.widget_destroy(dialog);
    while (gtk.events_pending() != FALSE) {
        gtk.main_iteration();
    }
    if (GdkDisplay* display = gtk.display_get_default()) {
        gtk.display_sync(display);
    }
    return result;
}

}  // namespace

std::string get_folder_dialog_toolkit_name() {
    return "GTK 3";
}

folder_dialog_result select_folder(const std::string& title, const std::string& toolkit_library) {
    const std::string library_name =
        toolkit_library.empty() ? default_toolkit_library : toolkit_library;
    // The library stays loaded for the rest of the process: GLib starts threads and registers
    // types and exit handlers that cannot be unloaded safely.
    void* library = ::dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        return make_result(folder_dialog_status::toolkit_missing,
                           reason != nullptr ? reason : "cannot load " + library_name);
    }
    gtk_functions gtk;
    if (const std::string missing = look_up_gtk_functions(library, gtk); !missing.empty()) {
        return make_result(folder_dialog_status::failed, library_name + " lacks " + missing);
    }
    return run_gtk_dialog(gtk, title);
}

}  // namespace sonquill
