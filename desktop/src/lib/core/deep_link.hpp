// velmora: deep links and the in-app route they carry.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// The in-app route of a deep link, or none. Pure.
std::optional<std::string> deep_link_route(std::string_view url);
// The first link of a list that gives a route.
std::optional<std::string> first_route(const std::vector<std::string>& urls);
// The hand-over rule: exactly one argument after the program, parsing as a URL of one of
// the schemes, is the launch's deep link.
std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& schemes);

// The route kept until the interface takes it. Held only for the replacement or the take.
class PendingNavigationState {
 public:
  void store(std::string route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    auto r = std::move(route_);
    route_.reset();
    return r;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> route_;
};

}  // namespace velmora::desktop
