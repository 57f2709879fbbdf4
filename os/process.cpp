#include "os/process.h"

namespace sonquill {

process_output run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    fed_process process = start_process(argv, limit, process_streams{});
    return finish_fed_process(process);
}

fed_process start_fed_process(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit) {
    return start_process(argv, limit, process_streams{.input_fed = true});
}

}  // namespace sonquill
