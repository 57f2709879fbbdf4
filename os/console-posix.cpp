#include "os/console.h"

namespace sonquill {

void prepare_console() {}

void set_console_title(const std::string&) {}

}  // namespace sonquill
