#include "run/folder_selection.h"

namespace sonquill {

std::vector<std::string> get_folder_dialog_messages(const folder_dialog_result& result) {
    const std::string toolkit = get_folder_dialog_toolkit_name();
    switch (result.status) {
        case folder_dialog_status::chosen:
            return {};
        case folder_dialog_status::cancelled:
            return {"No folder selected."};
        case folder_dialog_status::toolkit_missing:
            return {"ERROR: " + toolkit + " is required for GUI folder selection.",
                    "Please install " + toolkit + " or use command line with folder path."};
        case folder_dialog_status::failed:
            break;
    }
    return {"ERROR: Failed to open folder selection dialog: " + result.message};
}

}  // namespace sonquill
