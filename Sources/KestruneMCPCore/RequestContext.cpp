#include "RequestContext.hpp"

#include <utility>

namespace kestrune {

bool RequestContext::isCancelled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}

void RequestContext::cancel() {
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    handlers.swap(handlers_);
  }
  // Outside the lock: a handler may call back into this context.
  for (auto& handler : handlers) handler();
}

void RequestContext::onCancel(Handler handler) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!cancelled_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

}  // namespace kestrune
