// The graphical folder picker shown when the program is started without paths.
#pragma once

#include <string>

namespace sonquill {

enum class folder_dialog_status {
    chosen,           // `path` holds the folder
    cancelled,        // the user closed the dialog without a folder
    toolkit_missing,  // the GUI toolkit is not installed; `message` says what was missing
    failed,           // anything else went wrong; `message` says why
};

struct folder_dialog_result {
    folder_dialog_status status = folder_dialog_status::failed;
    std::string path;  // the chosen folder exactly as the toolkit gave it (UTF-8 on Windows)
    std::string message;
};

// The toolkit's name as shown to the user in messages ("GTK 3" on Linux).
std::string get_folder_dialog_toolkit_name();

// Shows a modal folder-selection dialog with `title` and waits for the user. No other window
// shows, and the dialog is gone from the screen when this returns. Where the toolkit is a library
// loaded at run time (GTK 3 on Linux), `toolkit_library` names it; empty means the usual name.
// Windows' picker is part of the system and ignores it. Call at most once per process. Never
// throws.
folder_dialog_result select_folder(const std::string& title,
                                   const std::string& toolkit_library = "");

}  // namespace sonquill
