#include "core/async/async.hpp"

#include <algorithm>
#include <thread>

namespace velmora {
namespace {
asio::thread_pool* g_pool = nullptr;
}

asio::thread_pool& worker_pool() {
  // Sized for waits as much as CPU work: tool children and dialogs hold a thread while they run.
  static asio::thread_pool pool(std::max(16u, std::thread::hardware_concurrency() * 2));
  g_pool = &pool;
  return pool;
}

void shutdown_worker_pool() {
  if (g_pool) {
    g_pool->stop();
    g_pool->join();
  }
}

}  // namespace velmora
