#include "os/worker_process.h"

#include <utility>

namespace sonquill {

worker_endpoint::worker_endpoint(worker_endpoint&& other) noexcept
    : tasks(std::exchange(other.tasks, -1)), outcomes(std::exchange(other.outcomes, -1)) {}

worker_endpoint& worker_endpoint::operator=(worker_endpoint&& other) noexcept {
    if (this != &other) {
        close_worker_endpoint(*this);
        tasks = std::exchange(other.tasks, -1);
        outcomes = std::exchange(other.outcomes, -1);
    }
    return *this;
}

worker_endpoint::~worker_endpoint() {
    close_worker_endpoint(*this);
}

}  // namespace sonquill
